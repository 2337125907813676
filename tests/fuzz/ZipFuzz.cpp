// Library packages: any bytes are unpacked, as provisioning does, into an
// install folder below a private data root. Every entry is listed in the
// configuration with its real hash, so whatever the archive holds is written
// if the reader lets it through; afterwards nothing may exist outside the
// install folder and nothing inside may be a link.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "bridge/LibraryConfig.h"
#include "bridge/LibraryFiles.h"
#include "fuzz/FuzzSupport.h"
#include "host/TextUtils.h"
#include "platform/ZipArchive.h"

using namespace ORVBRENMARHOST_NAMESPACE;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kEntryCap = 1 << 20;
std::string g_dataRoot;
std::string g_installFolder;  // below g_dataRoot, with a trailing '/'

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// An entry-name check result must be a plain relative path.
void CheckSafeName(std::string_view name) {
    auto safe = orv::platform::SafeRelativePath(name);
    if (!safe) return;
    const std::string& s = *safe;
    if (s.empty() || s.front() == '/' || s.back() == '/' || s.find('\\') != std::string::npos)
        orv::fuzz::Fail("safe path is not relative");
    if (s == ".." || StartsWith(s, "../") || s.find("/../") != std::string::npos ||
        s.compare(s.size() >= 3 ? s.size() - 3 : 0, 3, "/..") == 0)
        orv::fuzz::Fail("safe path climbs out");
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) orv::fuzz::Fail("safe path holds a control character");
}

// Everything below the sandbox lies on the way to or inside the install
// folder, and no link exists anywhere below it.
void CheckSandbox() {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(orv::fuzz::Sandbox(), error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string path = it->path().string();
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) orv::fuzz::Fail("a link was created");
        const std::string asFolder = path + "/";
        if (StartsWith(path, g_installFolder)) continue;
        if (S_ISDIR(st.st_mode) && StartsWith(g_installFolder, asFolder)) continue;
        std::fprintf(stderr, "outside the install folder: %s\n", path.c_str());
        orv::fuzz::Fail("something was written outside the install folder");
    }
}

void EmptyInstallFolder() {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(g_installFolder, ignored))
        fs::remove_all(entry.path(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orv::fuzz::InstallDiscardingLog();
    g_dataRoot = orv::fuzz::UseSandboxDataRoot();
    g_installFolder = g_dataRoot + "/Orv BrenmarHost/lib/Fuzz/1.0/";
    fs::create_directories(g_installFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    CheckSafeName(std::string_view(reinterpret_cast<const char*>(bytes), size));

    LibraryConfig config;
    config.zipData.assign(bytes, bytes + size);
    config.installFolder = NarrowToWide(g_installFolder, "UTF-8");
    config.maxEntrySize = kEntryCap;
    config.maxPackageSize = 4 * kEntryCap;
    try {
        orv::platform::ZipArchive archive(bytes, size);
        for (size_t i = 0; i < archive.EntryCount(); ++i) {
            orv::platform::ZipEntryInfo entry = archive.Entry(i);
            CheckSafeName(entry.name);
            if (entry.isDirectory) continue;
            LibraryFile file;
            file.name = NarrowToWide(entry.name, "UTF-8");
            try {
                std::vector<char> content = archive.Extract(i, kEntryCap);
                HashDataSha256(content.data(), content.size(), file.hash);
            } catch (const orv::platform::ZipError&) {
                file.hash.assign(64, 'A');  // a damaged entry: listed, never matching
            }
            config.files.push_back(std::move(file));
        }
    } catch (const orv::platform::ZipError&) {
        // Not an archive: ExtractLibrary must refuse it too.
    }

    int code = config.ExtractLibrary();
    if (code != 0 && code != 10033 && code != 10034 && code != 10039)
        orv::fuzz::Fail("unexpected extraction result");
    CheckSandbox();
    if (code == 0) config.CheckLibraryFiles();
    EmptyInstallFolder();
    return 0;
}
