// The update server's file answer: the input's first byte chooses how the
// download goes, the rest is the archive the server sends (Base64 inside
// the answer, as the server frames it). The file list before it names the
// archive's entries with their real digests and sizes, so whatever the
// archive holds is staged if the readers let it through. Afterwards nothing
// outside the staging has changed, no link exists, and every staged
// file has the digest the list gave for it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz/UpdateFuzzSupport.h"
#include "platform/ZipArchive.h"
#include "support/TestEncoding.h"
#include "support/UpdateTestServer.h"
#include "upgrade/UpdateFileList.h"
#include "upgrade/UpgradeCodes.h"
#include "upgrade/UpgradeFileUtils.h"

namespace {

using orv::fuzz::Fail;
using orvtest::UpdateTestServer;

orv::fuzz::UpdateSandbox* g_sandbox = nullptr;

// How a download goes: the input's first byte.
enum Flags : uint8_t {
    kWrongDigest = 1,   // the list gives the first file another digest
    kZeroSizes = 2,     // the list gives every file the size 0
    kModeMask = 12,     // 0, 4: one archive; 8: one archive a file; 12: each file bare
    kBase64Lines = 16,  // Base64 in lines of 76
};

struct Listed {
    std::string location, path, digest, size;
    bool folder = false;
};

std::string ListAnswer(const std::vector<Listed>& entries) {
    std::string dirs, files;
    for (const Listed& e : entries) {
        std::string common = "<Location>" + e.location +
                             "</Location><DontTouch>no</DontTouch><Path>" +
                             UpdateTestServer::EscapeXml(e.path) + "</Path>";
        if (e.folder)
            dirs += "<Dir>" + common + "</Dir>\n";
        else
            files += "<File>" + common + "<Hash>" + e.digest + "</Hash><FileSize>" + e.size +
                     "</FileSize></File>\n";
    }
    return UpdateTestServer::OkAnswer("getfilelist", "<Version>3.1.1.2</Version><DirList>" + dirs +
                                                         "</DirList><FileList>" + files +
                                                         "</FileList>\n");
}

// The entries of the archive as the server would list them; one made-up
// file when the bytes are no archive.
std::vector<Listed> ListOf(const std::string& archive, uint8_t flags) {
    std::vector<Listed> entries;
    try {
        orv::platform::ZipArchive zip(archive.data(), archive.size());
        for (size_t i = 0; i < zip.EntryCount() && i < 64; ++i) {
            orv::platform::ZipEntryInfo info = zip.Entry(i);
            Listed e{"program_folder", info.name, std::string(40, '0'), "0", info.isDirectory};
            for (auto [prefix, location] :
                 {std::pair{"_ORV_UPGRADE_SYSTEM_COM/", "system_folder_com"},
                  std::pair{"_ORV_UPGRADE_SYSTEM/", "system_folder"}}) {
                if (e.path.starts_with(prefix)) {
                    e.location = location;
                    e.path = e.path.substr(std::string(prefix).size());
                    break;
                }
            }
            try {
                std::vector<char> content = zip.Extract(i, 1 << 20);
                std::string bytes(content.begin(), content.end());
                e.digest = orvtest::Sha1Hex(bytes);
                e.size = std::to_string(bytes.size());
            } catch (const orv::platform::ZipError&) {
            }
            entries.push_back(e);
        }
    } catch (const orv::platform::ZipError&) {
        entries.push_back({"program_folder", "ORVBrenmarHost.new", std::string(40, 'A'), "10"});
    }
    for (Listed& e : entries) {
        if (e.folder) continue;
        if (flags & kZeroSizes) e.size = "0";
        if (flags & kWrongDigest) {
            e.digest = std::string(40, 'F');
            flags &= ~kWrongDigest;
        }
    }
    return entries;
}

// The staged file's name for a listed file.
std::string StagedName(const FileItem& item) {
    std::string path;
    if (WideToUtf8(ToForwardSlashes(LocationStagingFolder(item.location) + item.path), path) != 0)
        Fail("a listed path is not text");
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orv::fuzz::InstallDiscardingLog();
    g_sandbox = new orv::fuzz::UpdateSandbox({{"program/ORVBrenmarHost", "old host"}});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = bytes[0];
    const std::string archive(reinterpret_cast<const char*>(bytes) + 1, size - 1);
    const int mode = flags & kModeMask;

    orv::fuzz::ClearAnswers();
    // A bare file is listed with its own digest and size.
    orv::fuzz::QueueAnswer(ListAnswer(
        mode == 12
            ? std::vector<Listed>{{"program_folder", "bin/ORVBrenmarHost.new",
                                   orvtest::Sha1Hex(archive), std::to_string(archive.size())}}
            : ListOf(archive, flags)));
    const bool lines = flags & kBase64Lines;
    if (mode == 12)
        orv::fuzz::QueueAnswer(UpdateTestServer::OkAnswer(
            "getfile", "<File>" + UpdateTestServer::AnswerBase64(archive, lines) + "</File>\n"));
    else
        orv::fuzz::QueueAnswer(UpdateTestServer::OkAnswer(
            "getfile", "<ZIP>" + UpdateTestServer::AnswerBase64(archive, lines) + "</ZIP>\n"));
    ORVUPGR_ClearLog();

    UpdateFileList list;
    std::vector<unsigned int> remote;
    int need = 0;
    int result = ORVUPGR_CheckUpdates(&list, &remote, &need);
    orv::fuzz::Trace("check", result);
    if (result == kUpgrOk) {
        if (mode == 8)
            result = ORVUPGR_DownloadUpdatesSingly(&list, 1);
        else if (mode == 12)
            result = ORVUPGR_DownloadUpdatesSingly(&list, 0);
        else
            result = ORVUPGR_DownloadUpdates(&list);
        orv::fuzz::Trace("download", result);
        static const std::set<int> kCodes = {kUpgrOk, kUpgrInvalidAnswer, kUpgrStagingFailed,
                                             kUpgrConversion, kUpgrRequestOther};
        if (!kCodes.count(result)) {
            std::fprintf(stderr, "result %d\n", result);
            Fail("a download ended in an unexpected code");
        }
    }

    // Every staged file has its listed digest, whether the download went
    // through or not; after one that went through, every file is there.
    std::map<std::string, std::set<std::string>> digests;
    for (const FileItem& item : list.files)
        if (item.state == kStateServerOnly || item.state == kStateChanged)
            digests[StagedName(item)].insert(item.hash.print());
    std::map<std::string, std::string> staged = g_sandbox->CheckAndTakeStaging();
    for (const auto& [path, content] : staged) {
        if (path.back() == '/' || path == "._ORV_UPGRADE_delete") continue;
        auto it = digests.find(path);
        if (it == digests.end()) Fail("a file was staged that the list does not name");
        if (!it->second.count(orvtest::Sha1Hex(content)))
            Fail("a staged file has not the digest the list gives");
    }
    if (result == kUpgrOk)
        for (const auto& [path, digest] : digests)
            if (!staged.count(path)) Fail("a download that went through left a file out");
    return 0;
}
