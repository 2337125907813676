// The library configuration XML: any document is either refused with one of
// the reader's codes or read into a record whose install folder and file
// names all stay below the host's library folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bridge/LibraryConfig.h"
#include "bridge/LibraryFiles.h"
#include "fuzz/FuzzSupport.h"
#include "host/TextUtils.h"
#include "platform/ZipArchive.h"

using namespace ORVBRENMARHOST_NAMESPACE;

namespace {
// The library folder below the sandbox's data root, ending in a slash, so the expected install
// folder is built by plain concatenation.
std::string g_libraryRoot;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orv::fuzz::InstallDiscardingLog();
    // The data root is pointed at the sandbox before any document is read, so every install folder
    // the reader builds falls under this root.
    g_libraryRoot = orv::fuzz::UseSandboxDataRoot() + "/Orv BrenmarHost/lib/";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    LibraryConfig config;
    config.SetData(bytes, static_cast<unsigned>(size));
    int code = config.ParseConfig();
    // Both origin checks run whatever the parse gave, refused documents included; their answers
    // are ignored, and only a crash counts.
    config.IsExtensionAllowed("");
    config.IsExtensionAllowed("chrome-extension://fuzz/");
    // These three codes are the refusals this target accepts; any other nonzero code stops the
    // run.
    if (code == 10027 || code == 10028 || code == 10029) return 0;
    if (code != 0) orv::fuzz::Fail("unexpected result code");

    const std::string name = WideToNarrow(config.libraryName.c_str(), "UTF-8");
    const std::string version = WideToNarrow(config.libraryVersion.c_str(), "UTF-8");
    if (!orv::platform::IsSafeFolderName(name) || !orv::platform::IsSafeFolderName(version))
        orv::fuzz::Fail("library name or version is no single folder name");
    // For name "Lib" and version "1.0" the folder must equal g_libraryRoot + "Lib/1.0/".
    if (ToDiskPath(config.installFolder) != g_libraryRoot + name + "/" + version + "/")
        orv::fuzz::Fail("install folder outside the library folder");
    for (const LibraryFile& file : config.files)
        if (!orv::platform::SafeRelativePath(WideToNarrow(file.name.c_str(), "UTF-8")))
            orv::fuzz::Fail("a listed file would leave the install folder");
    // An empty main file name is allowed and is not checked.
    if (!config.mainFileName.empty() &&
        !orv::platform::SafeRelativePath(WideToNarrow(config.mainFileName.c_str(), "UTF-8")))
        orv::fuzz::Fail("the main file would leave the install folder");
    return 0;
}
