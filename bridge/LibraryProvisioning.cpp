// Admission of a library: download its signed configuration, check the
// signature and the calling extension, make the install folder match the
// configuration (downloading and unpacking the package when it does not),
// then load the library.
#include <memory>

#include "bridge/FunctionCaller.h"
#include "bridge/LibraryAdmission.h"
#include "bridge/LibraryConfig.h"
#include "bridge/LibraryFiles.h"
#include "bridge/SignedConfig.h"
#include "host/HostException.h"
#include "host/HostGlobals.h"
#include "host/Logger.h"
#include "host/Receiver.h"
#include "host/Security.h"
#include "host/TextUtils.h"

namespace ORVBRENMARHOST_NAMESPACE {

// Does nothing for a library that is already loaded or that the host provides itself. Otherwise
// the order matters. The container is split and its signature checked before its signed bytes
// replace the downloaded file in config, and only those bytes are parsed. The files are then
// checked on disk, the package is fetched and unpacked only when they differ, and they are checked
// again before loading.
void FunctionCaller::AddLibrary(const std::string& name, const std::string& configURL) {
    if (libraryManager.IsLoaded(name) || IsHostLibrary(name)) return;

    const std::wstring url = NarrowToWide(configURL, "UTF-8");
    LibraryConfig config;
    config.DownloadConfigFile(url);
    SignedConfig signedConfig;
    logger->DebugF(L"AddLibrary: config data length: %i", static_cast<int>(config.data.size()));

    // A nonzero ParseFile reason (1 not a container, 2 no memory) is reported inside error 10031.
    if (int reason = signedConfig.ParseFile(config.data))
        ThrowHostException(10031, "AddLibrary: Unable to parse the signed config. Reason no: " +
                                      std::to_string(reason));
    VerifyConfigSignature(signedConfig, *logger);

    config.SetData(signedConfig.GetData(), signedConfig.GetDataLength());
    if (int code = config.ParseConfig())
        ThrowHostException(code, "AddLibrary: Unable to parse data from config");

    // Without a receiver, the reported extension ID is empty.
    const std::string reportedId = g_receiver ? g_receiver->GetExtensionID() : std::string();
    CheckCallingExtension(config, reportedId, Security::VerifiedCallerOrigin(), *logger);

    if (config.CheckLibraryFiles()) {
        logger->Info(
            L"AddLibrary(): files on the disk correspond to the files in config. No download "
            L"needed.");
    } else {
        logger->Info(
            L"AddLibrary(): files on the disk do not correspond to the files in config. "
            L"Downloading zip with libraries.");
        config.DownloadLibraryZip(config.libraryURL, url);
        int code;
        try {
            // Any exception from extraction is treated like a failed extraction, so both surface
            // as 10039.
            code = config.ExtractLibrary();
        } catch (...) {
            code = 10039;
        }
        if (code != 0) ThrowHostException(10039, "AddLibrary: Unable to extract library files");
        // Entries skipped for a hash mismatch are caught here and reported as 10037.
        if (!config.CheckLibraryFiles())
            ThrowHostException(10037, "AddLibrary: Invalid library files detected.");
    }

    const std::string mainFilePath = ToDiskPath(config.installFolder + config.mainFileName);
    const std::string folder = ToDiskPath(config.installFolder);
    int appOk, moreData;
    // appOk and moreData are filled from config and passed on to the library manager.
    GetReturnCodes(config, appOk, moreData);
    libraryManager.Load(name, configURL, folder, mainFilePath, appOk, moreData);
}

}  // namespace ORVBRENMARHOST_NAMESPACE
