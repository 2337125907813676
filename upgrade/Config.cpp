// Config: each accepted value sets its bit; the record is loaded once all ten
// bits are set.
#include "upgrade/Config.h"

namespace {

// One bit per required value; kAllBits is those ten bits together. The log filename, the execute
// filename and RunAsAdmin carry no bit, so isLoaded does not wait for them.
enum : unsigned int {
    kClientAppBit = 0x001,
    kDistroIdBit = 0x002,
    kAddressBit = 0x004,
    kAgentNameBit = 0x008,
    kProgramPathBit = 0x010,
    kVersionBit = 0x020,
    kDownloadPathBit = 0x040,
    kDllPathBit = 0x080,
    kLangBit = 0x100,
    kRelaxNGPathBit = 0x200,
    kAllBits = 0x3FF,
};

// Counted in bytes of the narrow string, not in letters.
constexpr size_t kMaxNameBytes = 32;

// Folders end in the separator, so file names can be appended directly.
template <typename Text>
Text WithSeparator(Text path) {
    // Needs a non-empty path, because back() on an empty one is undefined; every caller refuses
    // empty values first. Example: "/opt/orv" becomes "/opt/orv/", and "/opt/orv/" stays as it is.
    if (path.back() != '/') path.push_back('/');
    return path;
}

}  // namespace

// Lang and RunAsAdmin start at 0, as the library's own record does; an unset
// language still keeps the record unloaded.
Config::Config() : loadedMask(0), lang(Cestina), runAsAdmin(0) {}

// Bits are never cleared, so a loaded record stays loaded even when a later set call is refused.
int Config::isLoaded() { return loadedMask == kAllBits ? 1 : 0; }

int Config::setClientApp(std::string value) {
    // Example: a 33-byte name returns 0 and leaves the earlier name and its bit as they were.
    if (value.empty() || value.size() > kMaxNameBytes) return 0;
    clientApp = std::move(value);
    loadedMask |= kClientAppBit;
    return 1;
}

int Config::setDistroID(std::string value) {
    if (value.empty() || value.size() > kMaxNameBytes) return 0;
    distroId = std::move(value);
    loadedMask |= kDistroIdBit;
    return 1;
}

int Config::setAddress(std::string value) {
    if (value.empty()) return 0;
    address = std::move(value);
    loadedMask |= kAddressBit;
    return 1;
}

int Config::setAgentName(std::wstring value) {
    if (value.empty()) return 0;
    agentName = std::move(value);
    loadedMask |= kAgentNameBit;
    return 1;
}

int Config::setAgentName(const wchar_t* value) {
    // A null pointer is refused with 0 instead of building a wstring from it.
    return value ? setAgentName(std::wstring(value)) : 0;
}

int Config::setProgramPath(std::wstring value) {
    if (value.empty()) return 0;
    programPath = WithSeparator(std::move(value));
    loadedMask |= kProgramPathBit;
    return 1;
}

int Config::setProgramPath(const wchar_t* value) {
    return value ? setProgramPath(std::wstring(value)) : 0;
}

// Only emptiness is checked; the components themselves may hold any value.
int Config::setVersion(std::vector<unsigned int> value) {
    if (value.empty()) return 0;
    version = std::move(value);
    loadedMask |= kVersionBit;
    return 1;
}

int Config::setDownloadPath(std::wstring value) {
    if (value.empty()) return 0;
    downloadPath = WithSeparator(std::move(value));
    loadedMask |= kDownloadPathBit;
    return 1;
}

int Config::setDownloadPath(const wchar_t* value) {
    return value ? setDownloadPath(std::wstring(value)) : 0;
}

int Config::setDllPath(std::wstring value) {
    if (value.empty()) return 0;
    dllPath = WithSeparator(std::move(value));
    loadedMask |= kDllPathBit;
    return 1;
}

int Config::setDllPath(const wchar_t* value) { return value ? setDllPath(std::wstring(value)) : 0; }

int Config::setLang(Jazyk value) {
    // Only the enum's three values, 0 to 2, are accepted; a cast 3 or -1 is refused and leaves the
    // bit unset.
    if (value < Cestina || value > Jiny) return 0;
    lang = value;
    loadedMask |= kLangBit;
    return 1;
}

int Config::setRelaxNGPath(std::string value) {
    if (value.empty()) return 0;
    relaxNGPath = WithSeparator(std::move(value));
    loadedMask |= kRelaxNGPathBit;
    return 1;
}

// A file name, not a folder, so no separator is appended, and no bit is set.
int Config::setLogFilename(std::wstring value) {
    if (value.empty()) return 0;
    logFilename = std::move(value);
    return 1;
}

int Config::setLogFilename(const wchar_t* value) {
    return value ? setLogFilename(std::wstring(value)) : 0;
}

int Config::setExecuteFilename(std::wstring value) {
    if (value.empty()) return 0;
    executeFilename = std::move(value);
    return 1;
}

int Config::setExecuteFilename(const wchar_t* value) {
    return value ? setExecuteFilename(std::wstring(value)) : 0;
}

// Any int is stored unchecked, and RunAsAdmin has no bit.
void Config::setRunAsAdmin(int value) { runAsAdmin = value; }

// The string getters return copies; the P variants return pointers into the record, valid until
// that value is set again or the Config is assigned or destroyed.
std::string Config::getClientApp() { return clientApp; }
std::string Config::getDistroID() { return distroId; }
std::string Config::getAddress() { return address; }
const char* Config::getAddressP() { return address.c_str(); }
std::wstring Config::getAgentName() { return agentName; }
const wchar_t* Config::getAgentNameP() { return agentName.c_str(); }
std::wstring Config::getProgramPath() { return programPath; }
const wchar_t* Config::getProgramPathP() { return programPath.c_str(); }
std::wstring Config::getDllPath() { return dllPath; }
const wchar_t* Config::getDllPathP() { return dllPath.c_str(); }
std::wstring Config::getDownloadPath() { return downloadPath; }
const wchar_t* Config::getDownloadPathP() { return downloadPath.c_str(); }
std::wstring Config::getLogFilename() { return logFilename; }
const wchar_t* Config::getLogFilenameP() { return logFilename.c_str(); }
std::wstring Config::getExecuteFilename() { return executeFilename; }
const wchar_t* Config::getExecuteFilenameP() { return executeFilename.c_str(); }
std::string Config::getRelaxNGPath() { return relaxNGPath; }
std::vector<unsigned int>* Config::getVersion() { return &version; }
Jazyk Config::getLang() { return lang; }
int Config::getRunAsAdmin() { return runAsAdmin; }
