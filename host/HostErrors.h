// The host's error codes and the text each one shows the page. One list
// holds name, code and text; the enumeration and HostErrorText are both
// made from it, so a code cannot lose its text. Names are kHost followed by
// what the text says. Values and texts never change, typos included: pages,
// logs and tests rely on them as they are.
#pragma once

#include "logging/HostNamespace.h"

// X(name, code, text)
#define ORV_HOST_ERROR_MAP(X)                                                                      \
    X(kHostNoError, 0, "No error.")                                                                \
    X(kHostOutOfMemory, 10001, "Memory not allocated. Out of Memory.")                             \
    X(kHostMoreData, 10002, "More allocated memory neeeded copy data.")                            \
    X(kHostUnknown, 10003, "Unknown error.")                                                       \
    X(kHostStdinRead, 10004, "Error when reading from STDIN.")                                     \
    X(kHostUnknownMessageType, 10005, "Unknown message type occured.")                             \
    X(kHostDllLoad, 10006, "Error when loading DLL.")                                              \
    X(kHostAppFunctionLoad, 10007, "Error when loading function from the application.")            \
    X(kHostLibraryFunctionLoad, 10008, "Error when loading function from the library.")            \
    X(kHostBadParameter, 10009, "Error bad parameter occured.")                                    \
    X(kHostInternal, 10010, "Internal error occured.")                                             \
    X(kHostFileLoad, 10011, "Error when loading file.")                                            \
    X(kHostJsonParse, 10012, "Error when parsing JSON")                                            \
    X(kHostUnknownAtomicType, 10013, "Unknown atomic type occured.")                               \
    X(kHostUnexpectedConfirm, 10014, "Unexpected confirm message.")                                \
    X(kHostLibraryNotLoaded, 10015, "Unable to load library from the given URL.")                  \
    X(kHostLibraryUninit, 10016, "Error occured when uninitializing library.")                     \
    X(kHostRegistry, 10017, "Error when accessing registry content.")                              \
    X(kHostManifestDelete, 10018, "Error when deleting manifest before upgrade.")                  \
    X(kHostDownload, 10019, "Unable to download the file from the server.")                        \
    X(kHostDownloadUrl, 10020, "Wrong download URL of the file.")                                  \
    X(kHostDownloadTimeout, 10021, "Timeout when downloading the file.")                           \
    X(kHostDownloadAborted, 10022, "Downloading of the file aborted.")                             \
    X(kHostDownloadConnect, 10023, "Unable to connect to server with the file.")                   \
    X(kHostDownloadUnavailable, 10024, "URL with the file unavailable.")                           \
    X(kHostDownloadResponse, 10025, "Invalid response from the server when downloading the file.") \
    X(kHostDownloadRedirect, 10026, "Error when processing redirection to another URL.")           \
    X(kHostConfigParse, 10027, "Unable to parse the library config file.")                         \
    X(kHostConfigFormat, 10028, "Invalid format of the library config file.")                      \
    X(kHostConfigPlatform, 10029,                                                                  \
      "Unable to get corresponding platform configuration from the library config file.")          \
    X(kHostExtensionId, 10030, "Error when verifying the calling extension ID.")                   \
    X(kHostSignedConfigParse, 10031, "Unable to parse signed config file of the library.")         \
    X(kHostConfigSignature, 10032,                                                                 \
      "Unable to verify signature of the config file for the library.")                            \
    X(kHostFolderCreate, 10033,                                                                    \
      "Unable to create demanded folder structure when downloading library.")                      \
    X(kHostFileCreate, 10034, "Unable to create demanded file when downloading library.")          \
    X(kHostFolderDelete, 10035, "Unable to delete directory.")                                     \
    X(kHostPathCreate, 10036, "Error when creating path.")                                         \
    X(kHostLibraryFiles, 10037, "Library files does not correspond to the expected.")              \
    X(kHostFileHash, 10038, "Unable to compute library file hash.")                                \
    X(kHostPackageExtract, 10039, "Error when extraction zib package of library files.")           \
    X(kHostCinvContextCreate, 10040, "Unable to create CInvoke context structure.")                \
    X(kHostCinvContextDelete, 10041, "Unable to delete CInvoke context structure.")                \
    X(kHostCinvLibraryCreate, 10042, "Unable to create CInvoke library structure.")                \
    X(kHostCinvLibraryDelete, 10043, "Unable to delete CInvoke library structure.")                \
    X(kHostCinvEntrypoint, 10044, "Unable to create CInvoke function entrypoint structure.")       \
    X(kHostCinvFunctionCreate, 10045, "Unable to create CInvoke function structure.")              \
    X(kHostCinvInvoke, 10046, "Unable to invoke function through CInvoke.")                        \
    X(kHostUnknownBaseType, 10047,                                                                 \
      "Unknown base data type when parsing function parameters to CInvoke call.")                  \
    X(kHostTypeParse, 10048,                                                                       \
      "Unable to parse data type when parsing function parameters to CInvoke call.")               \
    X(kHostArrayLength, 10049,                                                                     \
      "Unable to get array length when parsign function parametesrs to CInvoke call.")             \
    X(kHostArrayExpected, 10050,                                                                   \
      "Expected array value according the parameter definition, but it is not. When "              \
      "trying to initialize values to CInvoke call.")                                              \
    X(kHostEmptyValue, 10051,                                                                      \
      "Parameter value is empty when trying to initialize values to CInvoke call.")                \
    X(kHostStringExpected, 10052,                                                                  \
      "Expected string value according the parameter definition, but it is not. When "             \
      "trying to initialize values to CInvoke call.")                                              \
    X(kHostOutputTypeParse, 10053,                                                                 \
      "Unable to parse output type of the function which shoud be call through CInvoke.")          \
    X(kHostLibraryPath, 10054, "Unable to add libraries directory path to the PATH variable.")     \
    X(kHostAddressParse, 10055, "Unable to retype string to address in memory.")                   \
    X(kHostStructureParse, 10056,                                                                  \
      "Error when parsing definition of a structure from JSON string.")                            \
    X(kHostCinvStructure, 10057, "Error working with CInvoke structure.")                          \
    X(kHostCoInitialize, 10058, "Error when calling CoInitializeEx.")                              \
    X(kHostAppConfigPath, 10059, "Unable to construct app config file path.")                      \
    X(kHostAppConfigLoad, 10060, "nable to load app config file.")                                 \
    X(kHostAppConfigNode, 10061, "Unable to get specified node from the app config file.")         \
    X(kHostSetLog, 10062, "Unable to set log.")                                                    \
    X(kHostUpgradeConfig, 10063, "Unable to load upgrade config.")                                 \
    X(kHostUpgradeInit, 10064, "Unable to init upgrade library.")                                  \
    X(kHostUpgradeCallback, 10065, "Unable to set upgrade callback function.")                     \
    X(kHostUpgradeCheck, 10066, "Unable to check new upgrade version on the server.")              \
    X(kHostUpgradeDownload, 10067, "Unable to download new upgrade.")                              \
    X(kHostUpgradeApply, 10068, "Unable to change application files when upgrading.")              \
    X(kHostBackup, 10069, "Unable to create backup or copy binaries")                              \
    X(kHostPipeList, 10070, "Error when trying to list named pipes")                               \
    X(kHostPipeServerPid, 10071, "Cannot obtain process ID using GetNamedPipeServerProcessId")     \
    X(kHostSecurity, 10072, "Error when checking security")

namespace ORVBRENMARHOST_NAMESPACE {

// Each table row becomes one named value, so the enumeration holds exactly the codes HostErrorText
// knows, plus the one value added after the table.
enum HostError : int {
// Uses only the name and the code from each row. The text is read by the switch in HostErrorText.
#define ORV_HOST_ERROR_ENUM(name, code, text) name = code,
    ORV_HOST_ERROR_MAP(ORV_HOST_ERROR_ENUM)
#undef ORV_HOST_ERROR_ENUM
    // Raised when base64 cannot be decoded. It has no row above, so its
    // text reads "Unspecified error".
    kHostBase64Decode = 10081,
};

}  // namespace ORVBRENMARHOST_NAMESPACE
