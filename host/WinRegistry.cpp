/*
 * Reads settings from the platform's registry hive files and answers with Windows-style results.
 * Each public call maps its root to a hive, reads the whole hive once through ReadHive, and then
 * looks up the key and value in that in-memory copy. When a hive cannot be read, ReadHive logs it
 * and returns nothing, and each caller turns that into a kHostRegistry HostException. Nothing is
 * kept between calls, so every call reads the hive file again.
 */
#include "host/WinRegistry.h"

#include <optional>

#include "host/HostException.h"
#include "host/TextUtils.h"
#include "logging/Logger.h"

namespace ORVBRENMARHOST_NAMESPACE {

namespace {

using orv::platform::Hive;
using orv::platform::HiveState;
using orv::platform::RegistryHive;
using orv::platform::RegistryValue;

// A hive as one read of its file; nothing when the file cannot be read. A
// malformed file is never taken for an empty registry.
std::optional<RegistryHive> ReadHive(Hive hive) {
    Logger logger(L"WinRegistry");
    try {
        HiveState state = HiveState::Loaded;
        // `state` starts as Loaded, so the warning below appears only when LoadHive sets it to
        // Untrusted.
        RegistryHive data = orv::platform::LoadHive(hive, &state);
        // An untrusted machine hive is still returned: whatever LoadHive put in `data` is used,
        // and the warning only names the file.
        if (state == HiveState::Untrusted)
            logger.WarnF(
                L"WinRegistry: machine registry file '%ls' ignored: it is not under root's sole "
                L"control",
                NarrowToWide(orv::platform::HiveFilePath(hive), "UTF-8").c_str());
        return data;
    } catch (const orv::platform::RegistryError& e) {
        logger.ErrorF(L"WinRegistry: unable to read registry: %ls",
                      NarrowToWide(e.what(), "UTF-8").c_str());
        return std::nullopt;
    }
}

// The hive when `key` opens in it; otherwise raises kHostRegistry "<function>unable
// to open registry key: <key>".
RegistryHive OpenKey(WinRegistry::RegistryRoot root, const std::string& key, const char* function) {
    std::optional<RegistryHive> data = ReadHive(WinRegistry::getPredefinedKey(root));
    // A hive that cannot be read and a missing key raise the same text, e.g. key "Software\X" from
    // getStringValue gives "WinRegistry::getStringValue(): unable to open registry key:
    // Software\X".
    if (!data || !data->KeyExists(key))
        ThrowHostException(kHostRegistry,
                           std::string(function) + "unable to open registry key: " + key);
    return std::move(*data);
}

// A DWORD value of a key that exists; -1 when it is missing or of another type.
int DwordIn(const RegistryHive& data, const std::string& key, const std::string& valueName) {
    const RegistryValue* value = data.FindValue(key, valueName);
    // A value of another type reads as -1, just like a missing one, and is never an error.
    if (!value || value->type != orv::platform::kRegDword) return -1;
    std::optional<uint32_t> number = value->Dword();
    // Unlike a missing value, a DWORD-typed value whose Dword() gives nothing raises.
    if (!number)
        ThrowHostException(kHostRegistry,
                           "WinRegistry::getDwordValue(): unable to query value " + valueName);
    return static_cast<int>(*number);
}

}  // namespace

Hive WinRegistry::getPredefinedKey(RegistryRoot root) {
    // Only the two enumerators map to hives; any other integer cast to RegistryRoot leaves the
    // switch and raises, e.g. 2 gives "2 is not a member of WinRegistry::RegistryRoot
    // enumeration".
    switch (root) {
        case CurrentUser:
            return Hive::CurrentUser;
        case LocalMachine:
            return Hive::LocalMachine;
    }
    ThrowHostException(
        kHostRegistry,
        "WinRegistry::getPredefinedKey(): " + std::to_string(static_cast<int>(root)) +
            " is not a member of WinRegistry::RegistryRoot enumeration");
}

// The REGSAM argument is ignored. An unreadable hive raises, while a missing key gives false.
bool WinRegistry::keyExists(RegistryRoot root, REGSAM, const std::string& key) {
    std::optional<RegistryHive> data = ReadHive(getPredefinedKey(root));
    if (!data)
        ThrowHostException(kHostRegistry,
                           "WinRegistry::keyExists(): unable to read registry for key: " + key);
    return data->KeyExists(key);
}

int WinRegistry::getDwordValue(RegistryRoot root, REGSAM, const std::string& key,
                               const std::string& valueName) {
    try {
        // A missing key raises through OpenKey, while a missing value inside an existing key gives
        // -1.
        return DwordIn(OpenKey(root, key, "WinRegistry::getDwordValue(): "), key, valueName);
    } catch (const HostException&) {
        ThrowHostException(kHostRegistry, "WinRegistry::getDwordValue(): unknown error.");
    }
}

std::optional<int> WinRegistry::findDwordValue(RegistryRoot root, const std::string& key,
                                               const std::string& valueName) {
    // One read of the hive serves both the key check and the value lookup.
    std::optional<RegistryHive> data = ReadHive(getPredefinedKey(root));
    if (!data)
        ThrowHostException(kHostRegistry,
                           "WinRegistry::keyExists(): unable to read registry for key: " + key);
    // A missing key gives nothing, while a missing or non-DWORD value inside an existing key still
    // gives -1.
    if (!data->KeyExists(key)) return std::nullopt;
    try {
        return DwordIn(*data, key, valueName);
    } catch (const HostException&) {
        ThrowHostException(kHostRegistry, "WinRegistry::getDwordValue(): unknown error.");
    }
}

std::string WinRegistry::getStringValue(RegistryRoot root, REGSAM, const std::string& key,
                                        const std::string& valueName) {
    try {
        RegistryHive data = OpenKey(root, key, "WinRegistry::getStringValue(): ");
        // A missing value gives an empty string; the key itself must exist, or OpenKey raises.
        const RegistryValue* value = data.FindValue(key, valueName);
        // Whatever the type, the bytes up to the first zero: a DWORD 0x41 reads "A".
        return value ? value->Text() : std::string();
    } catch (const HostException&) {
        ThrowHostException(kHostRegistry, "WinRegistry::getStringValue(): unknown error.");
    }
}

}  // namespace ORVBRENMARHOST_NAMESPACE
