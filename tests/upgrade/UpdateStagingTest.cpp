/*
 * Tests staging an update into the download folder's "update" subfolder: the folder layout per
 * location, the delete list and its code page, hash and write checks on staged files, keeping
 * every write inside the staging, and the lock that leaves a staging in other hands untouched.
 * Each test gets a fresh temporary tree and a config installed by the fixture. Some tests go
 * through the ORVUPGR_ entry points; others drive UpdateStaging directly in the order Prepare,
 * StageFolders, StageFile, Publish. UpdateLock is called statically and its state outlives a call,
 * so tests that take it release it before ending.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "UpgradeTestSupport.h"
#include "platform/Spawn.h"
#include "upgrade/ORVUPGR.h"
#include "upgrade/UpdateLock.h"
#include "upgrade/UpdateStaging.h"

namespace {

using orvtest::Exists;
using orvtest::ReadFile;
using orvtest::TempFolder;
using orvtest::TreeOf;
using orvtest::Wide;
using orvtest::WriteFile;

// Sets only location, path and state; every other field keeps FileItem's default. The expected
// trees below show location 1 as the staging root, 2 as _ORV_UPGRADE_SYSTEM and 3 as
// _ORV_UPGRADE_SYSTEM_COM.
FileItem File(int location, const std::wstring& path, int state) {
    FileItem f;
    f.location = location;
    f.path = path;
    f.state = state;
    return f;
}

// Folder paths in the lists end in a backslash, as the delete list then writes them.
DirItem Folder(int location, const std::wstring& path, int state) {
    DirItem d;
    d.location = location;
    d.path = path;
    d.state = state;
    return d;
}

// Builds a server-only item whose hash is the SHA-1 of bytes and whose data is a heap copy of
// them, so staging it passes the hash check unless the data is swapped afterwards.
DownloadItem Download(int location, const std::wstring& path, const std::string& bytes) {
    DownloadItem item(File(location, path, kStateServerOnly));
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    char hex[41];
    // Each of the 20 digest bytes becomes two lowercase hex digits; a size of 3 leaves room for
    // the terminator, and the last one lands at hex[40].
    for (int i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    item.hash.loadFromString(hex);
    // The extra byte keeps the allocation non-zero for an empty string; only bytes.size() bytes
    // are copied and handed on.
    auto* data = static_cast<unsigned char*>(malloc(bytes.size() + 1));
    memcpy(data, bytes.data(), bytes.size());
    item.takeData(data, static_cast<uint32_t>(bytes.size()));
    return item;
}

// Each test gets program and download folders in its own temporary tree, a config pointing at
// them, and a log capture whose messages the tests check.
class StagingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(tree.File("program"));
        std::filesystem::create_directories(tree.File("download"));
        config = orvtest::MakeConfig(Wide(tree.File("program")), Wide(tree.File("download")));
        ASSERT_EQ(ORVUPGR_SetConfig(config), 0);
    }
    // Returns download/update, or a path below it, with forward slashes as the host filesystem
    // uses.
    std::string Staging(const std::string& rest = "") const {
        return tree.File("download/update" + (rest.empty() ? "" : "/" + rest));
    }

    TempFolder tree;
    Config config;
    orvtest::LogCapture log;
};

// Nothing to download, so no request: the layout and the delete list alone.
TEST_F(StagingTest, LayoutAndDeleteListBytes) {
    // The expected tree has no stale/, so staging replaces the folder rather than merging into it.
    WriteFile(Staging("stale/left.txt"), "from an earlier run");
    UpdateFileList list;
    list.files = {File(1, L"old.dll", kStateLocalOnly),
                  File(1, L"sub\\caf\u00E9.txt", kStateLocalOnly),
                  File(2, L"sys.dll", kStateLocalOnly), File(1, L"same.dll", kStateSame),
                  File(1, L"keep.ini", kStateDontTouch)};
    list.folders = {
        Folder(1, L"new\\", kStateServerOnly),    Folder(1, L"new\\deeper\\", kStateSame),
        Folder(2, L"sysdir\\", kStateServerOnly), Folder(3, L"comdir\\", kStateSame),
        Folder(1, L"sub\\", kStateLocalOnly),     Folder(3, L"gone\\", kStateLocalOnly)};
    ASSERT_EQ(ORVUPGR_DownloadUpdates(&list), 0) << log.Narrow();
    EXPECT_EQ(TreeOf(Staging()),
              (std::vector<std::string>{"._ORV_UPGRADE_delete", "_ORV_UPGRADE_SYSTEM/",
                                        "_ORV_UPGRADE_SYSTEM/sysdir/", "_ORV_UPGRADE_SYSTEM_COM/",
                                        "_ORV_UPGRADE_SYSTEM_COM/comdir/", "new/", "new/deeper/"}));
    EXPECT_EQ(ReadFile(Staging("._ORV_UPGRADE_delete")),
              "old.dll\r\nsub\\caf\xE9.txt\r\n\r\nsub\\\r\n");

    // An empty list still writes a delete list holding only the separator line.
    UpdateFileList nothing;
    ASSERT_EQ(ORVUPGR_DownloadUpdates(&nothing), 0);
    EXPECT_EQ(ReadFile(Staging("._ORV_UPGRADE_delete")), "\r\n");
}

// A name the delete list's code page lacks is left out, that file stays
// installed, and the rest of the update goes on.
TEST_F(StagingTest, ANameTheDeleteListCannotHoldIsLeftOut) {
    // One name fits both code pages, one only the page the one-by-one variant uses, and one fits
    // neither. The folder containing ř is also dropped in the first run.
    UpdateFileList list;
    list.files = {File(1, L"old\u00E9.dll", kStateLocalOnly),
                  File(1, L"\u010Cesky.txt", kStateLocalOnly),  // Č: not in the single-byte page
                  File(1, L"\u4E2D.txt", kStateLocalOnly)};     // in neither page
    list.folders = {Folder(1, L"pozn\u00E1mka-\u0159\\", kStateLocalOnly),
                    Folder(1, L"gone\\", kStateLocalOnly)};
    ASSERT_EQ(ORVUPGR_DownloadUpdates(&list), 0) << log.Narrow();
    EXPECT_EQ(ReadFile(Staging("._ORV_UPGRADE_delete")), "old\xE9.dll\r\n\r\ngone\\\r\n");
    EXPECT_TRUE(
        log.Contains(L"ORVUPGR_DownloadUpdates: Cestu '\u010Cesky.txt' nelze zapsat do "
                     L"souboru update\\._ORV_UPGRADE_delete; soubor nebude smaz\u00E1n."))
        << log.Narrow();

    // The one-by-one variant writes code page 852, which has Č and ř.
    ASSERT_EQ(ORVUPGR_DownloadUpdatesSingly(&list, 0), 0) << log.Narrow();
    // The one-by-one variant keeps the entries the first run dropped and leaves out only the name
    // that fits neither page, logging under its own name.
    EXPECT_EQ(ReadFile(Staging("._ORV_UPGRADE_delete")),
              "old\x82.dll\r\n\xAC"
              "esky.txt\r\n\r\npozn\xA0mka-\xFD\\\r\ngone\\\r\n");
    EXPECT_TRUE(log.Contains(L"ORVUPGR_DownloadUpdatesSingly: Cestu '\u4E2D.txt' nelze zapsat"));
}

TEST_F(StagingTest, FilesLandInTheirLocationAndAreChecked) {
    // The name given here prefixes every log line this staging writes.
    UpdateStaging staging(&config, L"ORVUPGR_DownloadUpdates", UpdateStaging::CodePage::Latin1);
    ASSERT_EQ(staging.Prepare(), 0);
    UpdateFileList list;
    list.folders = {Folder(1, L"plugins\\", kStateServerOnly)};
    // Folders are staged before files so that plugins\x.dll has its parent.
    ASSERT_EQ(staging.StageFolders(list), 0);

    EXPECT_EQ(staging.StageFile(Download(1, L"plugins\\x.dll", "x")), 0);
    EXPECT_EQ(staging.StageFile(Download(2, L"s.dll", "s")), 0);
    EXPECT_EQ(staging.StageFile(Download(3, L"c\\c.dll", "c")), 0);
    DownloadItem spoiled = Download(1, L"bad.dll", "what the list says");
    // Swaps in four zero bytes while keeping the hash of the original text, so the check must
    // fail.
    spoiled.takeData(static_cast<unsigned char*>(calloc(1, 4)), 4);
    EXPECT_EQ(staging.StageFile(spoiled), kUpgrStagingFailed);
    EXPECT_TRUE(log.Contains(L"ORVUPGR_DownloadUpdates: Kontrolni hash souboru " +
                             Wide(tree.File("download/update/bad.dll")) + L" neodpovida."));

    // Until Publish the work happens in a private folder, so no tool can see a staging that is
    // only half built.
    EXPECT_FALSE(Exists(Staging()));  // nothing for a tool before it is complete
    ASSERT_EQ(staging.Publish(), 0);
    EXPECT_EQ(ReadFile(Staging("plugins/x.dll")), "x");
    EXPECT_EQ(ReadFile(Staging("_ORV_UPGRADE_SYSTEM/s.dll")), "s");
    EXPECT_EQ(ReadFile(Staging("_ORV_UPGRADE_SYSTEM_COM/c/c.dll")), "c");
    // The file that failed its check is removed and never reaches the published folder.
    EXPECT_FALSE(Exists(Staging("bad.dll")));  // removed before it can be applied
}

// A file that was made but not written whole is told apart from one that
// could not be made.
TEST_F(StagingTest, AShortWriteIsReportedAsOne) {
    UpdateStaging staging(&config, L"ORVUPGR_DownloadUpdates", UpdateStaging::CodePage::Latin1);
    ASSERT_EQ(staging.Prepare(), 0);
    // SIGXFSZ is ignored so that exceeding the file size limit makes the write fail with an error
    // instead of ending the process.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    rlimit small = before;
    small.rlim_cur = 4096;
    // With a 4096-byte limit and a 10000-byte file, the file is created but written only in part.
    setrlimit(RLIMIT_FSIZE, &small);
    int result = staging.StageFile(Download(1, L"big.dll", std::string(10000, 'b')));
    // The limit and handler are restored before any EXPECT, so the rest of the run is not held to
    // them.
    setrlimit(RLIMIT_FSIZE, &before);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(result, kUpgrStagingFailed);
    EXPECT_TRUE(log.Contains(L"ORVUPGR_DownloadUpdates: Nepodařilo se zapsat do souboru " +
                             Wide(tree.File("download/update/big.dll"))))
        << log.Narrow();
    // The partly written file does not stay behind.
    EXPECT_FALSE(Exists(Staging("big.dll")));
}

TEST_F(StagingTest, NothingIsWrittenOutsideTheStagingFolder) {
    UpdateStaging staging(&config, L"ORVUPGR_DownloadUpdates", UpdateStaging::CodePage::Latin1);
    ASSERT_EQ(staging.Prepare(), 0);
    std::filesystem::create_directories(tree.File("outside"));
    // A link planted inside the staging folder is not followed.
    std::wstring work = staging.WorkFolder();
    ASSERT_EQ(symlink(tree.File("outside").c_str(),
                      (std::string(work.begin(), work.end()) + "/plugins").c_str()),
              0);
    UpdateFileList list;
    list.folders = {Folder(1, L"plugins\\sub\\", kStateServerOnly)};
    EXPECT_EQ(staging.StageFolders(list), kUpgrStagingFailed);
    // Tries a path through the planted link, parent-folder escapes, an absolute path, an escape
    // after a nested step, the delete list's own name, and a reach into the location 2 subfolder
    // from location 1; each must fail.
    for (const wchar_t* path :
         {L"plugins\\x.dll", L"..\\..\\outside\\x.dll", L"/abs.dll", L"a\\..\\..\\x.dll",
          L"._ORV_UPGRADE_delete", L"_ORV_UPGRADE_SYSTEM\\x.dll"}) {
        EXPECT_EQ(staging.StageFile(Download(1, path, "x")), kUpgrStagingFailed)
            << std::string(path, path + wcslen(path));
    }
    EXPECT_TRUE(TreeOf(tree.File("outside")).empty());
    EXPECT_FALSE(Exists(tree.File("download/x.dll")));
    EXPECT_FALSE(Exists("/abs.dll"));
}

TEST_F(StagingTest, AStagingFolderThatCannotBeMadeFails) {
    WriteFile(tree.File("file"), "not a folder");
    // A changed config takes effect only once it is installed again.
    config.setDownloadPath(Wide(tree.File("file/below")));
    ASSERT_EQ(ORVUPGR_SetConfig(config), 0);
    UpdateFileList list;
    EXPECT_EQ(ORVUPGR_DownloadUpdates(&list), kUpgrStagingFailed);
    // Its lock cannot be made either, and that comes first.
    EXPECT_TRUE(log.Contains(L"ORVUPGR_DownloadUpdates: Nepodarilo se uzamknout slozku '" +
                             Wide(tree.File("file/below/")) + L"'"))
        << log.Narrow();
}

// A staging that another start is building, or that a running tool was
// handed, is never touched: no check, no download, the folder as it was.
TEST_F(StagingTest, AStagingInOtherHandsIsLeftAlone) {
    UpdateFileList list;
    list.files = {File(1, L"old.dll", kStateLocalOnly)};
    // The first staging is the baseline the holders below must leave untouched.
    ASSERT_EQ(ORVUPGR_DownloadUpdates(&list), 0) << log.Narrow();
    const std::vector<std::string> handed = TreeOf(Staging());
    const std::string lockFile = tree.File("download/update.lock");

    // hold takes the lock the way the named holder would and returns the function that lets it go.
    struct Holder {
        const char* name;
        std::function<std::function<void()>()> hold;  // gives what lets go
    } holders[] = {
        {"another start",
         [&] {
             // This process lets go first; flock locks held through different open file
             // descriptions conflict even within one process, so a second open stands for another
             // start.
             UpdateLock::Release();
             int fd = open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
             EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
             return std::function<void()>([fd] { close(fd); });
         }},
        {"a running tool",
         [&] {
             // A tool in a session of its own, as the hand-off starts it.
             orv::platform::SpawnOptions options;
             options.argv = {"sleep", "30"};
             options.searchPath = true;
             options.group = orv::platform::SpawnOptions::Group::NewSession;
             options.closeOthers = false;
             const orv::platform::SpawnResult started = orv::platform::Spawn(options);
             EXPECT_EQ(started.error, 0);
             const pid_t tool = started.pid;
             // The lock is taken, handed to the sleeping process and released; the test expects
             // the staging to count as held while that process lives.
             EXPECT_EQ(UpdateLock::Take(config.getDownloadPath()), UpdateLock::Outcome::Taken);
             UpdateLock::HandedTo(tool);
             UpdateLock::Release();  // the handing start has ended
             return std::function<void()>([tool] { orv::platform::KillChild(tool); });
         }},
    };
    for (const Holder& h : holders) {
        SCOPED_TRACE(h.name);
        std::function<void()> letGo = h.hold();
        UpdateFileList changed;
        changed.files = {File(1, L"other.dll", kStateLocalOnly)};
        changed.folders = {Folder(1, L"new\\", kStateServerOnly)};
        EXPECT_EQ(ORVUPGR_DownloadUpdates(&changed), kUpgrStagingFailed);
        EXPECT_EQ(ORVUPGR_DownloadUpdatesSingly(&changed, 0), kUpgrStagingFailed);
        // The check is skipped before the server (no server listens there).
        UpdateFileList checked;
        std::vector<unsigned int> version;
        // need is seeded so the test can see that no comparison wrote it.
        int need = 7;
        EXPECT_EQ(ORVUPGR_CheckUpdates(&checked, &version, &need), 0) << log.Narrow();
        EXPECT_EQ(need, 7) << "no comparison, so the flag is the caller's";
        EXPECT_TRUE(version.empty());
        EXPECT_EQ(TreeOf(Staging()), handed);
        EXPECT_EQ(ReadFile(Staging("._ORV_UPGRADE_delete")), "old.dll\r\n\r\n");

        // Once let go, the next staging replaces the folder whole.
        letGo();
        ASSERT_EQ(ORVUPGR_DownloadUpdates(&changed), 0) << log.Narrow();
        EXPECT_EQ(ReadFile(Staging("._ORV_UPGRADE_delete")), "other.dll\r\n\r\n");
        EXPECT_TRUE(Exists(Staging("new")));
        // Releases the lock and restages the first list, so the next holder starts from the same
        // baseline.
        UpdateLock::Release();
        ASSERT_EQ(ORVUPGR_DownloadUpdates(&list), 0) << log.Narrow();
    }
    // Nothing private is left beside the staging.
    EXPECT_EQ(TreeOf(tree.File("download")).size(), handed.size() + 2);  // update/, update.lock
}

// What a stopped or failed start left beside the staging goes with the next
// holder of the lock, whether or not it stages; a failed staging takes its
// own private folder with it.
TEST_F(StagingTest, LeftoversGoWithTheNextHolderOfTheLock) {
    // Lists the private update.part- work folders in the download folder.
    auto Leftovers = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(tree.File("download")))
            if (entry.path().filename().string().starts_with("update.part-"))
                names.push_back(entry.path().filename().string());
        return names;
    };
    // Stands for what an earlier, interrupted start left behind.
    WriteFile(tree.File("download/update.part-Ab12Cd/half.dll"), "half");
    UpdateFileList checked;
    std::vector<unsigned int> version;
    int need = 0;
    // No server listens: the check fails, after the lock was taken.
    EXPECT_NE(ORVUPGR_CheckUpdates(&checked, &version, &need), 0);
    EXPECT_TRUE(Leftovers().empty());

    {
        UpdateStaging staging(&config, L"ORVUPGR_DownloadUpdates", UpdateStaging::CodePage::Latin1);
        ASSERT_EQ(staging.Prepare(), 0);
        DownloadItem spoiled = Download(1, L"bad.dll", "what the list says");
        spoiled.takeData(static_cast<unsigned char*>(calloc(1, 4)), 4);
        EXPECT_EQ(staging.StageFile(spoiled), kUpgrStagingFailed);
        // During staging the one private folder is this staging's own.
        EXPECT_EQ(Leftovers().size(), 1u);
    }
    // Leaving the scope destroys the staging, and its private folder goes even though nothing was
    // published.
    EXPECT_TRUE(Leftovers().empty());
    // The lock taken above is still held, so it is released before the next test.
    UpdateLock::Release();
}

// The lock file is written only when it is this user's regular file with no
// other name: anything else there is left as it is and no start updates.
TEST_F(StagingTest, ALockFileThatIsNotOursAloneIsLeftAlone) {
    const std::string lockFile = tree.File("download/update.lock");
    const std::string victim = tree.File("victim.txt");
    struct Row {
        const char* name;
        std::function<void()> make;
    } table[] = {
        {"hard link", [&] { ASSERT_EQ(link(victim.c_str(), lockFile.c_str()), 0); }},
        {"fifo", [&] { ASSERT_EQ(mkfifo(lockFile.c_str(), 0644), 0); }},
        {"folder", [&] { std::filesystem::create_directory(lockFile); }},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        // Each row starts with the lock released and no lock file, so only that row's object sits
        // at the lock path.
        UpdateLock::Release();
        std::filesystem::remove_all(lockFile);
        WriteFile(victim, "12 34 precious user text");
        row.make();
        // With Take failing, the check and the download both return kUpgrStagingFailed, leave need
        // alone and make no staging.
        EXPECT_EQ(UpdateLock::Take(config.getDownloadPath()), UpdateLock::Outcome::Failed);
        UpdateFileList list;
        std::vector<unsigned int> version;
        int need = 7;
        EXPECT_EQ(ORVUPGR_CheckUpdates(&list, &version, &need), kUpgrStagingFailed);
        EXPECT_EQ(need, 7);
        EXPECT_EQ(ORVUPGR_DownloadUpdates(&list), kUpgrStagingFailed);
        EXPECT_EQ(ReadFile(victim), "12 34 precious user text");
        EXPECT_FALSE(Exists(Staging()));
    }
    // Removes the folder or fifo the last row left at the lock path.
    std::filesystem::remove_all(lockFile);
}

}  // namespace
