#include "host/HostSettings.h"

#include <cstdint>

#include "host/HostException.h"
#include "host/HostGlobals.h"
#include "host/TextUtils.h"
#include "host/WinRegistry.h"
#include "logging/Logger.h"

namespace ORVBRENMARHOST_NAMESPACE {

namespace {

// Used when the machine settings name no update server.
const char* const kDefaultUpdateServer = "https://upgrade.orvbrenmar.cz";
const char* const kDefaultTestUpdateServer = "http://127.0.0.1:8080";

// The product key's value from the user's key when that key exists, else
// from the machine's; false when the key exists in neither.
bool ReadProductString(const std::string& valueName, std::string& text) {
    for (WinRegistry::RegistryRoot root : {WinRegistry::CurrentUser, WinRegistry::LocalMachine}) {
        if (WinRegistry::keyExists(root, 0, g_hostRegistryKey)) {
            text = WinRegistry::getStringValue(root, 0, g_hostRegistryKey, valueName);
            return true;
        }
    }
    return false;
}

// A machine switch of the product key: off only for a DWORD 0.
bool ReadMachineSwitch(Logger& logger, const char* valueName, const wchar_t* checking,
                       const wchar_t* valueFormat, const wchar_t* resultFormat) {
    logger.Info(checking);
    bool disabled = false;
    if (const std::optional<int> value =
            WinRegistry::findDwordValue(WinRegistry::LocalMachine, g_hostRegistryKey, valueName)) {
        logger.InfoF(valueFormat, *value);
        disabled = *value == 0;
    }
    logger.InfoF(resultFormat, disabled ? 0 : 1);
    return !disabled;
}

// A string of the machine's product key; `fallback` when it is missing,
// empty or unreadable.
std::string ReadMachineString(const char* valueName, const std::string& fallback) {
    std::string text;
    try {
        if (WinRegistry::keyExists(WinRegistry::LocalMachine, 0, g_hostRegistryKey))
            text = WinRegistry::getStringValue(WinRegistry::LocalMachine, 0, g_hostRegistryKey,
                                               valueName);
    } catch (const HostException&) {
        // Already logged; the built-in value holds.
    }
    return text.empty() ? fallback : text;
}

}  // namespace

std::string GetUpdateServer() { return ReadMachineString("UpdateServer", kDefaultUpdateServer); }

std::string GetTestUpdateServer() {
    return ReadMachineString("TestUpdateServer", kDefaultTestUpdateServer);
}

std::string GetCaFile() { return ReadMachineString("CaFile", ""); }

std::string GetHostDistribution() {
    Logger logger(L"HostSettings");
    std::string result;
    try {
        logger.Info(L"GetHostDistribution: trying to find ORVBrenmarHost registry key");
        if (!ReadProductString("Distrib", result))
            logger.WarnF(L"GetHostDistribution: unable to find host registry key: '%ls'",
                         Wide(g_hostRegistryKey).c_str());
        if (result.empty()) {
            logger.Info(L"GetHostDistribution: trying to find Tallowbox registry key");
            if (WinRegistry::keyExists(WinRegistry::LocalMachine, KEY_WOW64_64KEY,
                                       g_tallowboxRegistryKey))
                result = WinRegistry::getStringValue(WinRegistry::LocalMachine, KEY_WOW64_64KEY,
                                                     g_tallowboxRegistryKey, "ORV_DIST");
            else
                logger.WarnF(L"GetHostDistribution: unable to find Tallowbox registry key: '%ls'",
                             Wide(g_tallowboxRegistryKey).c_str());
        }
    } catch (const HostException&) {
        // Already logged by the exception; the search ends with what it found.
    }
    if (result.empty()) result = g_defaultDistribution;
    return result;
}

HostEnvironment GetHostEnvironment() {
    Logger logger(L"HostSettings");
    std::string text = "product";
    try {
        if (!ReadProductString("Environment", text))
            logger.WarnF(L"GetHostEnvironment: unable to find registry key: '%ls'",
                         Wide(g_hostRegistryKey).c_str());
    } catch (const HostException&) {
        // Already logged; the text keeps its value.
    }
    if (text == "noupgrade") return kHostEnvNoUpgrade;
    if (text == "test") return kHostEnvTest;
    if (text == "development") return kHostEnvDevelopment;
    return kHostEnvProduct;
}

bool IsUpdateEnabled() {
    Logger logger(L"HostSettings");
    return ReadMachineSwitch(
        logger, "UpdateEnabled", L"IsUpdateEnabled: checking if update enabled in registry",
        L"IsUpdateEnabled: registry value is: '%i'", L"IsUpdateEnabled: update enabled: '%i'");
}

bool IsVerifyHostCertEnabled() {
    Logger logger(L"HostSettings");
    bool enabled = ReadMachineSwitch(
        logger, "VerifyHostCertEnabled",
        L"IsVerifyHostCertEnabled: checking if host certificate verification enabled in registry",
        L"IsVerifyHostCertEnabled: registry value is: '%i'",
        L"IsVerifyHostCertEnabled: verification enabled: '%i'");
    if (!enabled)
        logger.Warn(
            L"IsVerifyHostCertEnabled: host certificate verification of downloads is switched off");
    return enabled;
}

unsigned long GetMachineLimit(const char* valueName, unsigned long fallback) {
    try {
        // A missing DWORD reads as -1; every other value is unsigned.
        const std::optional<int> value =
            WinRegistry::findDwordValue(WinRegistry::LocalMachine, g_hostRegistryKey, valueName);
        if (!value || *value == -1 || *value == 0) return fallback;
        return static_cast<uint32_t>(*value);
    } catch (const HostException&) {
        // Already logged; a setting that cannot be read keeps the default.
        return fallback;
    }
}

}  // namespace ORVBRENMARHOST_NAMESPACE
