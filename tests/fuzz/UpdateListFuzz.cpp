// The update server's file-list answer: any bytes, as the server sends them,
// go through the transport's checks, the schema, the list reader, the
// version comparison and the merge with an installed tree, and the merged
// list's folders and delete list are staged. Whatever the answer says, the
// merged list names only safe relative paths in a valid state that agrees
// with the installed tree, and nothing is written outside the staging.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz/UpdateFuzzSupport.h"
#include "support/TestEncoding.h"
#include "upgrade/UpdateListMerger.h"
#include "upgrade/UpdateStaging.h"
#include "upgrade/UpgradeCodes.h"
#include "upgrade/UpgradeFileUtils.h"

namespace {

using orv::fuzz::Fail;

orv::fuzz::UpdateSandbox* g_sandbox = nullptr;

// The installation the answers are merged with: ASCII and other names,
// nested folders, an empty folder and both system folders.
const std::map<std::string, std::string> kInstalled = {
    {"program/ORVBrenmarHost", "host program"},
    {"program/ORVBrenmarActiveX.dll", "control"},
    {"program/RelaxNG/orvupgr_getfilelist_A_v1.rng", "<grammar/>"},
    {"program/lib/libdemo.so", "demo library"},
    {"program/lib/sub/", ""},
    // Latin-1, so that the delete list can name it.
    {"program/Gr\xC3\xBC\xC3\x9F"
     "e caf\xC3\xA9.txt",
     "k\xC5\xAF\xC5\x88"},
    {"program/empty/", ""},
    {"system/ORVSystem.dll", "system library"},
    {"com/ORVCom.dll", "com library"},
};

bool Newer(const std::vector<unsigned int>& remote, const std::vector<unsigned int>& local) {
    for (size_t i = 0; i < std::max(remote.size(), local.size()); ++i) {
        unsigned int r = i < remote.size() ? remote[i] : 0, l = i < local.size() ? local[i] : 0;
        if (r != l) return r > l;
    }
    return false;
}

std::string Narrow(const std::wstring& wide) {
    std::string out;
    if (WideToUtf8(wide, out) != 0) Fail("a listed path is not text");
    return out;
}

// The installed file of a program-folder entry, if any.
const std::string* Installed(const std::wstring& path) {
    auto it = g_sandbox->before.find("program/" + Narrow(ToForwardSlashes(path)));
    return it == g_sandbox->before.end() || it->first.back() == '/' ? nullptr : &it->second;
}

void CheckEntry(int32_t location, const std::wstring& path, int32_t state) {
    if (!IsSafeRelativePath(path) || path.find(L'/') != std::wstring::npos)
        Fail("a merged path is not a safe relative path with '\\'");
    if (location < kLocationUnknown || location > kLocationSystemFolderCom)
        Fail("a merged entry in no known place");
    if (state < kStateServerOnly || state > kStateDontTouch) Fail("a merged entry in no state");
    if (state == kStateLocalOnly && location != kLocationProgramFolder)
        Fail("an entry of a system folder to delete");
}

void CheckMerged(const UpdateFileList& list) {
    std::map<std::pair<int32_t, std::wstring>, int> seen;
    for (const FileItem& f : list.files) ++seen[{f.location, f.path}];
    for (size_t i = 0; i < list.files.size(); ++i) {
        const FileItem& f = list.files[i];
        CheckEntry(f.location, f.path, f.state);
        if (i > 0 && UpdateEntryBefore(f.location, f.path, list.files[i - 1].location,
                                       list.files[i - 1].path))
            Fail("the merged files are not in order");
        // A path the server lists twice is downloaded twice; nothing to say.
        if (f.location != kLocationProgramFolder || seen[{f.location, f.path}] > 1) continue;
        const std::string* installed = Installed(f.path);
        const bool same = installed && orvtest::Sha1Hex(*installed) == f.hash.print();
        if ((f.state == kStateLocalOnly || f.state == kStateChanged) && !installed)
            Fail("a file not installed is to be deleted or replaced");
        if (f.state == kStateSame && !same) Fail("a file taken as the same is not");
        if (f.state == kStateChanged && same) Fail("a file taken as changed is the same");
        if (f.state == kStateServerOnly && installed) Fail("an installed file taken as new");
    }
    for (const DirItem& d : list.folders) CheckEntry(d.location, d.path, d.state);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orv::fuzz::InstallDiscardingLog();
    g_sandbox = new orv::fuzz::UpdateSandbox(kInstalled);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    orv::fuzz::ClearAnswers();
    orv::fuzz::QueueAnswer(std::string(reinterpret_cast<const char*>(bytes), size));
    ORVUPGR_ClearLog();
    ORVUPGR_ClearLastServerError();

    UpdateFileList list;
    std::vector<unsigned int> remote;
    int need = -1;
    const int result = ORVUPGR_CheckUpdates(&list, &remote, &need);
    orv::fuzz::Trace("check", result);
    static const std::set<int> kCodes = {
        kUpgrOk,           kUpgrInvalidAnswer, kUpgrMaintenance,
        kUpgrConversion,   kUpgrServerError,   kUpgrTransport,
        kUpgrRequestOther, kUpgrDigestLength,  kUpgrDigestCharacter};
    if (!kCodes.count(result)) {
        std::fprintf(stderr, "result %d\n", result);
        Fail("an answer ended in an unexpected code");
    }
    if (result != kUpgrOk) return 0;
    if (remote.size() > 32) Fail("a version of more parts than a version has");
    if (need != (Newer(remote, {3, 1, 1, 1}) ? 1 : 0)) Fail("the version comparison");
    CheckMerged(list);

    Config config;
    config.setDownloadPath(orvtest::Wide(g_sandbox->download));
    UpdateStaging staging(&config, L"fuzz", UpdateStaging::CodePage::Latin1);
    std::vector<DownloadItem> downloads;
    int staged = staging.Prepare();
    if (staged == kUpgrOk) staged = staging.CollectFiles(list, downloads);
    if (staged == kUpgrOk) staged = staging.StageFolders(list);
    orv::fuzz::Trace("stage", staged);
    if (staged != kUpgrOk && staged != kUpgrStagingFailed) Fail("staging ended in another code");
    for (const DownloadItem& item : downloads)
        if (item.state != kStateServerOnly && item.state != kStateChanged)
            Fail("a file to download that needs no download");
    const std::map<std::string, std::string> tree = g_sandbox->CheckAndTakeStaging();
    if (staged != kUpgrOk) return 0;
    for (const auto& [path, content] : tree)
        if (path.back() != '/' && path != "._ORV_UPGRADE_delete")
            Fail("staging the list wrote a file besides the delete list");
    // The maintenance tool deletes what the list names: only installed
    // program entries that the release no longer has.
    std::set<std::string> deletable;
    auto latin1 = [](const std::wstring& path) { return std::string(path.begin(), path.end()); };
    for (const FileItem& f : list.files)
        if (f.state == kStateLocalOnly && f.location == kLocationProgramFolder)
            deletable.insert(latin1(f.path));
    for (const DirItem& d : list.folders)
        if (d.state == kStateLocalOnly && d.location == kLocationProgramFolder)
            deletable.insert(latin1(d.path));
    auto written = tree.find("._ORV_UPGRADE_delete");
    if (written == tree.end()) Fail("a staging without its delete list");
    const std::string& deleteList = written->second;
    for (size_t at = 0, end; at < deleteList.size(); at = end + 2) {
        end = deleteList.find("\r\n", at);
        if (end == std::string::npos) Fail("the delete list does not end its lines");
        if (end > at && !deletable.count(deleteList.substr(at, end - at)))
            Fail("the delete list names what is not to be deleted");
    }
    return 0;
}
