#include "host/HostException.h"

#include <cstring>

#include "host/Logger.h"
#include "host/TextUtils.h"

namespace ORVBRENMARHOST_NAMESPACE {

const char* HostErrorText(int code) {
    // These texts go to the page as they are, typos included.
    switch (code) {
        case 0:
            return "No error.";
        case 10001:
            return "Memory not allocated. Out of Memory.";
        case 10002:
            return "More allocated memory neeeded copy data.";
        case 10003:
            return "Unknown error.";
        case 10004:
            return "Error when reading from STDIN.";
        case 10005:
            return "Unknown message type occured.";
        case 10006:
            return "Error when loading DLL.";
        case 10007:
            return "Error when loading function from the application.";
        case 10008:
            return "Error when loading function from the library.";
        case 10009:
            return "Error bad parameter occured.";
        case 10010:
            return "Internal error occured.";
        case 10011:
            return "Error when loading file.";
        case 10012:
            return "Error when parsing JSON";
        case 10013:
            return "Unknown atomic type occured.";
        case 10014:
            return "Unexpected confirm message.";
        case 10015:
            return "Unable to load library from the given URL.";
        case 10016:
            return "Error occured when uninitializing library.";
        case 10017:
            return "Error when accessing registry content.";
        case 10018:
            return "Error when deleting manifest before upgrade.";
        case 10019:
            return "Unable to download the file from the server.";
        case 10020:
            return "Wrong download URL of the file.";
        case 10021:
            return "Timeout when downloading the file.";
        case 10022:
            return "Downloading of the file aborted.";
        case 10023:
            return "Unable to connect to server with the file.";
        case 10024:
            return "URL with the file unavailable.";
        case 10025:
            return "Invalid response from the server when downloading the file.";
        case 10026:
            return "Error when processing redirection to another URL.";
        case 10027:
            return "Unable to parse the library config file.";
        case 10028:
            return "Invalid format of the library config file.";
        case 10029:
            return "Unable to get corresponding platform configuration from the library config "
                   "file.";
        case 10030:
            return "Error when verifying the calling extension ID.";
        case 10031:
            return "Unable to parse signed config file of the library.";
        case 10032:
            return "Unable to verify signature of the config file for the library.";
        case 10033:
            return "Unable to create demanded folder structure when downloading library.";
        case 10034:
            return "Unable to create demanded file when downloading library.";
        case 10035:
            return "Unable to delete directory.";
        case 10036:
            return "Error when creating path.";
        case 10037:
            return "Library files does not correspond to the expected.";
        case 10038:
            return "Unable to compute library file hash.";
        case 10039:
            return "Error when extraction zib package of library files.";
        case 10040:
            return "Unable to create CInvoke context structure.";
        case 10041:
            return "Unable to delete CInvoke context structure.";
        case 10042:
            return "Unable to create CInvoke library structure.";
        case 10043:
            return "Unable to delete CInvoke library structure.";
        case 10044:
            return "Unable to create CInvoke function entrypoint structure.";
        case 10045:
            return "Unable to create CInvoke function structure.";
        case 10046:
            return "Unable to invoke function through CInvoke.";
        case 10047:
            return "Unknown base data type when parsing function parameters to CInvoke call.";
        case 10048:
            return "Unable to parse data type when parsing function parameters to CInvoke call.";
        case 10049:
            return "Unable to get array length when parsign function parametesrs to CInvoke call.";
        case 10050:
            return "Expected array value according the parameter definition, but it is not. When "
                   "trying to initialize values to CInvoke call.";
        case 10051:
            return "Parameter value is empty when trying to initialize values to CInvoke call.";
        case 10052:
            return "Expected string value according the parameter definition, but it is not. When "
                   "trying to initialize values to CInvoke call.";
        case 10053:
            return "Unable to parse output type of the function which shoud be call through "
                   "CInvoke.";
        case 10054:
            return "Unable to add libraries directory path to the PATH variable.";
        case 10055:
            return "Unable to retype string to address in memory.";
        case 10056:
            return "Error when parsing definition of a structure from JSON string.";
        case 10057:
            return "Error working with CInvoke structure.";
        case 10058:
            return "Error when calling CoInitializeEx.";
        case 10059:
            return "Unable to construct app config file path.";
        case 10060:
            return "nable to load app config file.";
        case 10061:
            return "Unable to get specified node from the app config file.";
        case 10062:
            return "Unable to set log.";
        case 10063:
            return "Unable to load upgrade config.";
        case 10064:
            return "Unable to init upgrade library.";
        case 10065:
            return "Unable to set upgrade callback function.";
        case 10066:
            return "Unable to check new upgrade version on the server.";
        case 10067:
            return "Unable to download new upgrade.";
        case 10068:
            return "Unable to change application files when upgrading.";
        case 10069:
            return "Unable to create backup or copy binaries";
        case 10070:
            return "Error when trying to list named pipes";
        case 10071:
            return "Cannot obtain process ID using GetNamedPipeServerProcessId";
        case 10072:
            return "Error when checking security";
        default:
            return "Unspecified error";
    }
}

char* GetErrorDescription(int code) {
    const char* text = HostErrorText(code);
    size_t size = std::strlen(text) + 1;
    char* copy = new char[size];
    std::memcpy(copy, text, size);
    return copy;
}

namespace {

// An error message travels in one frame, and a browser ends a host whose
// frame is over 1 MB: a message this long is cut.
constexpr std::size_t kMaxMessageBytes = 16 << 10;

}  // namespace

HostException::HostException(int errorCode, const char* text)
    : code(errorCode),
      message(CutPageText(text ? text : "", kMaxMessageBytes)),
      description(HostErrorText(errorCode)),
      logger(std::make_unique<Logger>(L"HostException")) {
    std::string line = "Description: " + description + ". Message: " + this->message;
    logger->Error(NarrowToWide(line, "UTF-8").c_str());
}

HostException::HostException(const HostException& other)
    : code(other.code),
      message(other.message),
      description(other.description),
      logger(std::make_unique<Logger>(L"HostException")) {}

HostException& HostException::operator=(const HostException& other) {
    code = other.code;
    message = other.message;
    description = other.description;
    return *this;
}

HostException::~HostException() = default;

std::string HostException::GetText() const {
    std::string text;
    if (!description.empty()) text += "Description: " + description;
    if (!text.empty()) text += "   ";
    if (!message.empty()) text += "Message: " + message;
    return text;
}

std::string HostException::GetTextBase64() const {
    std::string text = GetText();
    return Base64Encode(reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<unsigned>(text.size()));
}

void ThrowHostException(int code, const char* message) { throw HostException(code, message); }

void ThrowHostException(int code, std::string message) {
    throw HostException(code, message.c_str());
}

}  // namespace ORVBRENMARHOST_NAMESPACE
