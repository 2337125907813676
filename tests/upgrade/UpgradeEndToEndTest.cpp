// The library's whole road against the test update server over https: check,
// download and stage, hand over to a stub maintenance tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "UpgradeTestSupport.h"
#include "platform/Spawn.h"
#include "platform/SystemFolders.h"
#include "support/TestPki.h"
#include "support/UpdateTestServer.h"
#include "upgrade/ORVUPGR.h"
#include "upgrade/RequestPoster.h"

namespace {

using orvtest::ReadFile;
using orvtest::ScopedEnv;
using orvtest::TempFolder;
using orvtest::TreeOf;
using orvtest::Wide;
using orvtest::WriteFile;

// Every progress report the library makes through RecordProgress, stored as (phase, file name)
// pairs. SetUp empties it, so each test sees only its own reports, and the tests mostly read
// back() to learn the last phase reported.
std::vector<std::pair<int, std::wstring>> g_progress;
// Fails the test if a report ever claims more done than total. It keeps only the phase and the
// name, so the counts themselves cannot be checked later.
void RecordProgress(int phase, int total, int done, const wchar_t* name) {
    EXPECT_LE(done, total);
    g_progress.emplace_back(phase, name);
}
// Installed by Start just before Init. If Init did not clear the callback, the first progress
// report would fail the test.
void NeverCalled(int, int, int, const wchar_t*) { ADD_FAILURE() << "a cleared callback ran"; }

class EndToEndTest : public ::testing::Test {
  protected:
    // tree is declared before registry and record, and members are built in declaration order, so
    // the temp folder already exists when tree.File runs here. The two variables send the
    // library's registry reads and the stub tool's argument record into this test's tree.
    EndToEndTest()
        : registry("ORV_REGISTRY_DIR", tree.File("registry")),
          record("ORV_STUB_RECORD", tree.File("record")) {}

    void SetUp() override {
        const orvtest::TestPki& pki = orvtest::TestPki::Get();
        // The CA file must be set before any request is made. A later test swaps it for a foreign
        // CA to make the TLS check fail.
        RequestPoster::setCaFile(pki.caCert);
        // The server answers with the test PKI's certificate and key. It takes its releases and
        // directives from tree/scenario, which Release and Settings write.
        server = std::make_unique<orvtest::UpdateTestServer>(orvtest::UpdateTestServer::Options{
            true, pki.serverCert, pki.serverKey, tree.File("scenario")});
        for (const char* folder : {"program", "download", "system", "com", "registry"}) {
            std::filesystem::create_directories(tree.File(folder));
        }
        // Redirects the system and COM folders into the tree, so system_folder and
        // system_folder_com releases resolve inside this test's folders.
        orv::platform::SetSystemFolders(tree.File("system"), tree.File("com"));
        config = orvtest::MakeConfig(Wide(tree.File("program")), Wide(tree.File("download")),
                                     server->Address());
        // g_progress is global and outlives each test, so it is emptied here.
        g_progress.clear();
    }
    void TearDown() override {
        // The server's threads end first: the library's close frees the XML
        // parser's per-thread state, which threads still ending would leak.
        server.reset();
        ORVUPGR_Close();
        RequestPoster::setCaFile("");
        // Resets the global CA file and system folders so that the next test starts without this
        // test's paths.
        orv::platform::SetSystemFolders("", "");
        // Collects stub processes that hand-overs started and that have since ended.
        orv::platform::ReapEndedChildren();
    }

    // Writes one release entry at scenario/release/<location>/<path>. A path with a trailing '/'
    // and no bytes, such as "empty/", appears as a folder in the staged tree.
    void Release(const std::string& location, const std::string& path, const std::string& bytes) {
        WriteFile(tree.File("scenario/release/" + location + "/" + path), bytes);
    }
    // Overwrites the whole directive file, so each call replaces all earlier directives. The
    // directives used here are version, error, maintenance, corrupt and filesize.
    void Settings(const std::string& text) { WriteFile(tree.File("scenario/scenario.txt"), text); }
    void Installed(const std::string& path, const std::string& bytes) {
        WriteFile(tree.File("program/" + path), bytes);
    }
    // Init(1) runs only when SetConfig returned 0, so the first nonzero code is what the caller
    // sees.
    int Start() {
        ORVUPGR_SetLogLevel(3);
        ORVUPGR_SetProgressCallback(NeverCalled);  // Init clears it
        int result = ORVUPGR_SetConfig(config);
        return result != 0 ? result : ORVUPGR_Init(1);
    }
    std::string Log() const {
        // Narrows by casting each wide character, so only ASCII text survives unchanged. The
        // result goes into failure messages and into searches for ASCII fragments.
        std::wstring text = UpgradeLogText(false);
        return std::string(text.begin(), text.end());
    }
    // The usual release against the usual installation.
    void TypicalRelease() {
        // same.dll matches its installed copy and is therefore absent from kTypicalTree.
        // sub/changed.dll differs from its installed copy and is staged. old.dll and
        // oldfolder/f.txt exist only in the installation and end up in the delete list.
        Release("program_folder", "same.dll", "same");
        Release("program_folder", "new.dll", "new");
        Release("program_folder", "sub/changed.dll", "changed, new");
        Release("program_folder", "empty/", "");
        Release("system_folder", "s.dll", "system");
        Release("system_folder_com", "x.dll", "com");
        Settings("version 3.1.2\n");
        Installed("same.dll", "same");
        Installed("sub/changed.dll", "changed, old");
        Installed("old.dll", "old");
        Installed("oldfolder/f.txt", "f");
    }
    std::string Staging(const std::string& rest = "") const {
        // Staging() gives tree/download/update. Staging("new.dll") gives
        // tree/download/update/new.dll.
        return tree.File("download/update" + (rest.empty() ? "" : "/" + rest));
    }
    // Entries are sorted as TreeOf lists them, with folders marked by a trailing '/'. System and
    // COM files are staged under their own prefixed folders, beside the delete list.
    const std::vector<std::string> kTypicalTree = {"._ORV_UPGRADE_delete",
                                                   "_ORV_UPGRADE_SYSTEM/",
                                                   "_ORV_UPGRADE_SYSTEM/s.dll",
                                                   "_ORV_UPGRADE_SYSTEM_COM/",
                                                   "_ORV_UPGRADE_SYSTEM_COM/x.dll",
                                                   "empty/",
                                                   "new.dll",
                                                   "sub/",
                                                   "sub/changed.dll"};
    const std::string kTypicalDeleteList = "old.dll\r\noldfolder\\f.txt\r\n\r\noldfolder\\\r\n";

    TempFolder tree;
    ScopedEnv registry;
    ScopedEnv record;
    std::unique_ptr<orvtest::UpdateTestServer> server;
    Config config;
};

TEST_F(EndToEndTest, CheckDownloadAndHandOver) {
    TypicalRelease();
    std::string tool = orvtest::WriteStubProgram(tree.File("tool"));
    // The key under "product" is the one that environment 0 selects in the hand-over at the end of
    // this test.
    WriteFile(tree.File("registry/HKLM.reg"),
              "[SOFTWARE\\ORV\\Orv Upkeep\\product]\n\"path\"=\"" + tool + "\"\n");

    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(ORVUPGR_SetProgressCallback(RecordProgress), 0);
    UpdateFileList list;
    std::vector<unsigned int> remote;
    int need = -1;
    ASSERT_EQ(ORVUPGR_CheckUpdates(&list, &remote, &need), 0) << Log();
    // The reported remote version follows the "version 3.1.2" directive, one element per dotted
    // part.
    EXPECT_EQ(remote, (std::vector<unsigned int>{3, 1, 2}));
    EXPECT_EQ(need, 1);
    ASSERT_FALSE(g_progress.empty());
    // A finished check reports phase 1 with an empty name. The download below ends with phase 3
    // and an empty name.
    EXPECT_EQ(g_progress.back(), std::make_pair(1, std::wstring()));

    ASSERT_EQ(ORVUPGR_DownloadUpdates(&list), 0) << Log();
    EXPECT_EQ(g_progress.back(), std::make_pair(3, std::wstring()));
    EXPECT_EQ(TreeOf(Staging()), kTypicalTree);
    EXPECT_EQ(ReadFile(Staging("new.dll")), "new");
    EXPECT_EQ(ReadFile(Staging("sub/changed.dll")), "changed, new");
    EXPECT_EQ(ReadFile(Staging("_ORV_UPGRADE_SYSTEM/s.dll")), "system");
    EXPECT_EQ(ReadFile(Staging("_ORV_UPGRADE_SYSTEM_COM/x.dll")), "com");
    EXPECT_EQ(ReadFile(Staging("._ORV_UPGRADE_delete")), kTypicalDeleteList);

    // kUpgrHandedOver means the stub was started, not that any update ran. The stub's argument
    // record is read right after.
    ASSERT_EQ(ORVUPGR_DoUpdateUsingIM(0), kUpgrHandedOver) << Log();
    std::vector<std::string> args = orvtest::StubRecord(tree.File("record"));
    // Returns the argument after word, or an empty string when word is missing or is the last
    // argument.
    auto after = [&](const std::string& word) {
        auto it = std::find(args.begin(), args.end(), word);
        return it != args.end() && it + 1 != args.end() ? *(it + 1) : std::string();
    };
    // Both folders are passed with a trailing separator.
    EXPECT_EQ(after("-pp"), tree.File("program/"));
    EXPECT_EQ(after("-dp"), tree.File("download/"));
    EXPECT_EQ(after("-op"), "update");
}

TEST_F(EndToEndTest, OneByOneDownloadsStageTheSameTree) {
    TypicalRelease();
    ASSERT_EQ(Start(), 0);
    // Runs both single-download modes against the same release. Each round checks again and
    // expects exactly kTypicalTree, so the second round must not leave extra entries from the
    // first.
    for (int mode : {0, 1}) {
        UpdateFileList list;
        std::vector<unsigned int> remote;
        int need = 0;
        ASSERT_EQ(ORVUPGR_CheckUpdates(&list, &remote, &need), 0) << Log();
        // Set after the check, because Start's Init cleared the callback and the check's own
        // reports are not of interest here.
        ASSERT_EQ(ORVUPGR_SetProgressCallback(RecordProgress), 0);
        ASSERT_EQ(ORVUPGR_DownloadUpdatesSingly(&list, mode), 0) << Log();
        EXPECT_EQ(TreeOf(Staging()), kTypicalTree) << mode;
        EXPECT_EQ(ReadFile(Staging("sub/changed.dll")), "changed, new");
        EXPECT_EQ(ReadFile(Staging("._ORV_UPGRADE_delete")), kTypicalDeleteList);
        ASSERT_FALSE(g_progress.empty());
        // Single downloads last report phase 2, with the name of the file being fetched.
        EXPECT_EQ(g_progress.back().first, 2);
        EXPECT_FALSE(g_progress.back().second.empty());  // the file being fetched
    }
}

TEST_F(EndToEndTest, VersionsDecideWhetherToUpdate) {
    Release("program_folder", "a.dll", "a");
    ASSERT_EQ(Start(), 0);
    const std::vector<std::pair<std::string, int>> cases = {
        {"3.1.2", 1}, {"3.1.1", 0}, {"3.1.1.1", 0}, {"3.1.1.1.1", 1}, {"4", 1}, {"3.0.9.9", 0},
    };
    for (const auto& [version, expected] : cases) {
        Settings("version " + version + "\n");
        // Filled with 9s, so the 3.1.2 case shows the C variant writes all four slots and sets the
        // missing fourth part to 0.
        unsigned int four[4] = {9, 9, 9, 9};
        int need = -1;
        ASSERT_EQ(ORVUPGR_CheckUpdates_C(four, &need), 0) << version << Log();
        EXPECT_EQ(need, expected) << version;
        if (version == "3.1.2") {
            EXPECT_EQ(std::vector<unsigned int>(four, four + 4),
                      (std::vector<unsigned int>{3, 1, 2, 0}));
        }
    }
    // A staged list from the C variant's own list.
    ASSERT_EQ(ORVUPGR_DownloadUpdates_C(), 0) << Log();
    EXPECT_EQ(ReadFile(Staging("a.dll")), "a");
}

TEST_F(EndToEndTest, FailedChecksLeaveTheFlagAndStageNothing) {
    Release("program_folder", "a.dll", "a");
    ASSERT_EQ(Start(), 0);
    UpdateFileList list;
    std::vector<unsigned int> remote;
    // Starts at 7, so every failed check below can be seen to leave the flag unwritten.
    int need = 7;
    Settings("error 42 busy\n");
    EXPECT_EQ(ORVUPGR_CheckUpdates(&list, &remote, &need), kUpgrServerError);
    const wchar_t* error = nullptr;
    // The server's code and message come back joined as "code : message".
    ORVUPGR_GetLastServerError(&error);
    EXPECT_STREQ(error, L"42 : busy");

    Settings("maintenance\n");
    EXPECT_EQ(ORVUPGR_CheckUpdates(&list, &remote, &need), kUpgrMaintenance);
    EXPECT_EQ(need, 7);
    // The maintenance answer leaves the caller's list empty.
    EXPECT_TRUE(list.files.empty());

    // An answer naming a path outside the program folder is refused whole.
    WriteFile(tree.File("scenario/answer-getfilelist.xml"),
              "<?xml version=\"1.0\"?>\n<ORV><Response><Body status=\"ok\"><OK>"
              "<Version>9</Version><FileList><File><Path>../../evil.dll</Path>"
              "<Hash>A9993E364706816ABA3E25717850C26C9CD0D89D</Hash><FileSize>3</FileSize>"
              "</File></FileList></OK></Body></Response></ORV>\n");
    // With no directives, the answer must come from the file written above. It names a path that
    // climbs out of the program folder.
    Settings("");
    EXPECT_EQ(ORVUPGR_CheckUpdates(&list, &remote, &need), kUpgrInvalidAnswer) << Log();
    EXPECT_EQ(need, 7);
    // The refused answer stages nothing and writes nothing above the tree.
    EXPECT_FALSE(orvtest::Exists(Staging()));
    EXPECT_FALSE(orvtest::Exists(tree.File("evil.dll")));

    // A server whose certificate the client does not trust is a transport failure.
    std::filesystem::remove(tree.File("scenario/answer-getfilelist.xml"));
    // The server's certificate is not signed by this CA, so the request fails before any answer is
    // read.
    RequestPoster::setCaFile(orvtest::TestPki::Get().foreignCaCert);
    EXPECT_EQ(ORVUPGR_CheckUpdates(&list, &remote, &need), kUpgrTransport);
    EXPECT_EQ(need, 7);
}

// Files go from the archive straight to the staging; one that is not what
// the list says stops it, and no staging is published.
TEST_F(EndToEndTest, AFileThatIsNotAsListedIsNotStaged) {
    Release("program_folder", "good.dll", "good");
    // bad.dll is 200000 bytes, far beyond the 10 bytes that the filesize directive lists. The
    // download has to stop on size, not only on hash.
    Release("program_folder", "bad.dll", std::string(200000, 'b'));
    struct Case {
        const char* name;
        const char* settings;
        int code;
        const char* logged;
    } cases[] = {
        {"other bytes", "corrupt program_folder bad.dll\n", kUpgrStagingFailed, "neodpovida."},
        {"far larger than listed", "filesize program_folder bad.dll 10\n", kUpgrInvalidAnswer,
         "je vetsi, nez dovoluje seznam."},
    };
    ASSERT_EQ(Start(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "version 4" makes the check report an update, so the download is actually attempted.
        Settings(std::string("version 4\n") + c.settings);
        UpdateFileList list;
        std::vector<unsigned int> remote;
        int need = 0;
        ASSERT_EQ(ORVUPGR_CheckUpdates(&list, &remote, &need), 0) << Log();
        EXPECT_EQ(ORVUPGR_DownloadUpdates(&list), c.code);
        // After either failure no staging folder exists, not even a partial one.
        EXPECT_FALSE(orvtest::Exists(Staging()));
        EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    }
}

}  // namespace
