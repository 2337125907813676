/*
 * Runs UpdateListMerger over a server list built in memory and a program folder laid out in a
 * TempFolder, then checks the merged list entry by entry. SetUp starts Sha1Hash, redirects the
 * system and COM folders into the temp tree and builds a Config; TearDown undoes both. ServerFile
 * and ServerFolder add server entries, with the SHA-1 of the given content, and Installed writes
 * local files. Entries renders the result as location, path and state, files before folders, so a
 * whole merge is compared at once.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include "UpgradeTestSupport.h"
#include "platform/SystemFolders.h"
#include "upgrade/UpdateListMerger.h"
#include "upgrade/UpgradeCodes.h"

namespace {

using orvtest::TempFolder;
using orvtest::Wide;
using orvtest::WriteFile;

// Upper-case hex of the SHA-1 digest, two digits per byte and 40 in all, the same form that
// hash.print() gives in the checks below.
std::string Sha1Of(const std::string& bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : digest) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Cuts each wide character to a char; the paths in these tests are ASCII.
std::string N(const std::wstring& w) { return std::string(w.begin(), w.end()); }

class MergeTest : public ::testing::Test {
  public:
    // Sha1Hash::init must succeed before any merge. Redirecting the system and COM folders makes
    // system-location entries be compared with files the test writes.
    void SetUp() override {
        ASSERT_EQ(Sha1Hash::init(), 0);
        std::filesystem::create_directories(tree.File("program"));
        std::filesystem::create_directories(tree.File("system"));
        std::filesystem::create_directories(tree.File("com"));
        orv::platform::SetSystemFolders(tree.File("system"), tree.File("com"));
        config = orvtest::MakeConfig(Wide(tree.File("program")), Wide(tree.File("download")));
    }
    void TearDown() override {
        // Clearing the redirection and closing Sha1Hash keeps the tests independent of each other.
        orv::platform::SetSystemFolders("", "");
        Sha1Hash::close();
    }

    // The hash and size are those of the given content, and the entry is server-only unless a
    // state is passed.
    void ServerFile(const std::wstring& path, const std::string& content, int location = 1,
                    int state = kStateServerOnly) {
        FileItem item;
        item.location = location;
        item.path = path;
        item.hash.loadFromString(Sha1Of(content));
        item.state = state;
        item.size = static_cast<uint32_t>(content.size());
        remote.files.push_back(item);
    }
    void ServerFolder(const std::wstring& path, int location = 1, int state = kStateServerOnly) {
        DirItem item;
        item.location = location;
        item.path = path;
        item.state = state;
        remote.folders.push_back(item);
    }
    void Installed(const std::string& relative, const std::string& content = "old") {
        WriteFile(tree.File("program/" + relative), content);
    }

    // A fresh merger over the current config and remote list writes into merged; its return code
    // is passed through.
    int Merge() {
        UpdateListMerger merger(&config);
        merger.setRemoteFileList(&remote);
        return merger.GenerateUpdateFileList(&merged);
    }
    // "location path state" of every entry, files first, in list order.
    std::vector<std::string> Entries() const {
        std::vector<std::string> out;
        for (const auto& f : merged.files) {
            out.push_back(std::to_string(f.location) + " " + N(f.path) + " " +
                          std::to_string(f.state));
        }
        for (const auto& d : merged.folders) {
            out.push_back("dir " + std::to_string(d.location) + " " + N(d.path) + " " +
                          std::to_string(d.state));
        }
        return out;
    }

    TempFolder tree;
    Config config;
    UpdateFileList remote;
    UpdateFileList merged;
};

TEST_F(MergeTest, PairsServerFilesWithInstalledOnes) {
    ServerFile(L"b.dll", "new b");
    ServerFile(L"a.dll", "same a");
    ServerFile(L"c.dll", "new c");
    ServerFile(L"A.dll", "upper");
    ServerFile(L"sub\\x.dll", "x");
    Installed("a.dll", "same a");
    Installed("c.dll", "old c");
    Installed("old.dll");
    Installed("sub/x.dll", "x");
    Installed("a.dll.bak");
    ASSERT_EQ(Merge(), 0);
    // States as the expected entries show them: 1 only on the server, 2 only installed, 3 content
    // differs, 4 same content. Names compare case-sensitively, so A.dll and a.dll stay apart, and
    // entries come sorted by path with upper case first; the installed folder sub is listed as
    // "sub\" with state 2.
    EXPECT_EQ(Entries(), (std::vector<std::string>{"1 A.dll 1", "1 a.dll 4", "1 a.dll.bak 2",
                                                   "1 b.dll 1", "1 c.dll 3", "1 old.dll 2",
                                                   "1 sub\\x.dll 4", "dir 1 sub\\ 2"}));
    // Index 4 in that sorted order is c.dll.
    const FileItem& changed = merged.files[4];
    EXPECT_EQ(changed.hash.print(), Sha1Of("new c"));  // the server's hash and size
    EXPECT_EQ(changed.size, 5u);
}

TEST_F(MergeTest, FoldersPairOnlyOnTheSamePath) {
    ServerFolder(L"plugins");
    ServerFolder(L"data\\");
    ServerFolder(L"new\\");
    std::filesystem::create_directories(tree.File("program/plugins"));
    std::filesystem::create_directories(tree.File("program/data/deep"));
    ASSERT_EQ(Merge(), 0);
    // A server folder pairs only with the same spelling: "plugins" without its trailing backslash
    // stays server-only, while the installed "plugins\" is listed apart. "data\" pairs, and its
    // unlisted subfolder is installed-only.
    EXPECT_EQ(Entries(),
              (std::vector<std::string>{"dir 1 data\\ 4", "dir 1 data\\deep\\ 2", "dir 1 new\\ 1",
                                        "dir 1 plugins 1", "dir 1 plugins\\ 2"}));
}

TEST_F(MergeTest, DontTouchFolderCoversOnlyWhatLiesBelowIt) {
    ServerFolder(L"cfg\\", 1, kStateDontTouch);
    ServerFolder(L"lib", 1, kStateDontTouch);
    ServerFile(L"cfg\\default.ini", "d");
    Installed("cfg/a.ini");
    Installed("cfg/sub/b.ini");
    Installed("cfgold/c.ini");
    Installed("library/l.so");  // "lib" is not a prefix of this folder
    Installed("lib/l.so");
    ASSERT_EQ(Merge(), 0);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"1 cfgold\\c.ini 2", "1 library\\l.so 2",
                                                   "dir 1 cfgold\\ 2", "dir 1 library\\ 2"}));
}

TEST_F(MergeTest, ManyDontTouchFoldersNestedOrSideBySide) {
    for (const wchar_t* d : {L"a\\", L"a\\b\\", L"c", L"e\\f\\", L"e\\"}) {
        ServerFolder(d, 1, kStateDontTouch);
    }
    for (const wchar_t* f : {L"a\\x", L"a\\b\\y", L"ab\\z", L"c\\d", L"cd", L"e\\g", L"b"}) {
        ServerFile(f, "s");
    }
    ServerFolder(L"ab\\");
    ServerFolder(L"c\\inner\\");
    ASSERT_EQ(Merge(), 0);
    EXPECT_EQ(Entries(),
              (std::vector<std::string>{"1 ab\\z 1", "1 b 1", "1 cd 1", "dir 1 ab\\ 1"}));
}

TEST_F(MergeTest, AListWithTooManyEntriesIsRefused) {
    // With an even cap, half of it in files plus one more than half in folders is one entry over
    // the cap.
    remote.files.resize(kMaxListEntries / 2, FileItem());
    remote.folders.resize(kMaxListEntries / 2 + 1, DirItem());
    EXPECT_EQ(Merge(), kUpgrInvalidAnswer);
}

TEST_F(MergeTest, DontTouchFilesAreLeftAloneWhereverTheyStand) {
    // The first pair is DontTouch: the walk must start again cleanly after it.
    ServerFile(L"a.ini", "server a", 1, kStateDontTouch);
    ServerFile(L"b.dll", "b");
    ServerFile(L"z.ini", "z", 1, kStateDontTouch);
    Installed("a.ini", "local a");
    Installed("b.dll", "b");
    // a.ini is DontTouch and installed, so it is dropped. z.ini is DontTouch with nothing
    // installed, so it stays with state 5. b.dll, between them, still pairs as same content.
    ASSERT_EQ(Merge(), 0);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"1 b.dll 4", "1 z.ini 5"}));
}

TEST_F(MergeTest, SystemFolderFilesAreComparedWithWhatIsThere) {
    ServerFile(L"same.dll", "s", kLocationSystemFolder);
    ServerFile(L"diff.dll", "new", kLocationSystemFolder);
    ServerFile(L"none.dll", "n", kLocationSystemFolder);
    ServerFile(L"ctl.dll", "c", kLocationSystemFolderCom);
    ServerFolder(L"sysdir\\", kLocationSystemFolder);
    ServerFolder(L"absent\\", kLocationSystemFolder);
    ServerFile(L"p.dll", "p");
    WriteFile(tree.File("system/same.dll"), "s");
    WriteFile(tree.File("system/diff.dll"), "old");
    WriteFile(tree.File("com/ctl.dll"), "c");
    std::filesystem::create_directories(tree.File("system/sysdir"));
    ASSERT_EQ(Merge(), 0);
    // Program-folder entries come first; entries of the two system locations follow in path order,
    // not grouped by location. Each is compared with the folder its location names: same.dll gets
    // 4, diff.dll 3, and none.dll, absent there, 1.
    EXPECT_EQ(Entries(),
              (std::vector<std::string>{"1 p.dll 1", "3 ctl.dll 4", "2 diff.dll 3", "2 none.dll 1",
                                        "2 same.dll 4", "dir 2 absent\\ 1", "dir 2 sysdir\\ 4"}));
}

TEST_F(MergeTest, ScanListsLinksWithoutFollowingThem) {
    std::filesystem::create_directories(tree.File("outside/deep"));
    WriteFile(tree.File("outside/deep/secret"), "s");
    // The link points out of the program folder to a tree that holds a file.
    ASSERT_EQ(symlink(tree.File("outside").c_str(), tree.File("program/link").c_str()), 0);
    ServerFile(L"a.dll", "a");
    ASSERT_EQ(Merge(), 0);
    // The link is listed once as an installed-only entry; nothing behind it is.
    EXPECT_EQ(Entries(), (std::vector<std::string>{"1 a.dll 1", "1 link 2"}));
}

TEST_F(MergeTest, FailuresLeaveTheCallersListAlone) {
    // A list the caller already holds; each failing case must leave it as it was.
    merged.files.resize(1);
    merged.files[0].path = L"kept";
    struct Case {
        const char* name;
        std::function<void(MergeTest&)> arrange;
        int code;
    };
    const std::vector<Case> cases = {
        {"unsafe server file", [](MergeTest& t) { t.ServerFile(L"..\\evil.dll", "e"); },
         kUpgrInvalidAnswer},
        {"unsafe server folder", [](MergeTest& t) { t.ServerFolder(L"/abs"); }, kUpgrInvalidAnswer},
        {"missing program folder",
         [](MergeTest& t) { t.config.setProgramPath(Wide(t.tree.File("nowhere"))); },
         kUpgrNoProgramFolder},
        {"program folder of 258 characters",
         [](MergeTest& t) {
             // Worked length: the temp path plus "/" has s characters, and 258 - s - 1 more
             // characters make 257; setProgramPath adds one separator for 258.
             std::wstring path = Wide(t.tree.Path()) + L"/";
             path += std::wstring(258 - path.size() - 1, L'p');
             t.config.setProgramPath(path);  // gains its separator: 258
         },
         kUpgrPathTooLong},
        {"installed file that cannot be hashed",
         [](MergeTest& t) {
             t.ServerFile(L"fifo", "f");
             // A FIFO standing where the server lists a file makes the merge fail with
             // kUpgrHashOpen.
             mkfifo(t.tree.File("program/fifo").c_str(), 0600);
         },
         kUpgrHashOpen},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty server list and a fresh config, since the arrangements
        // change both.
        remote = UpdateFileList();
        config = orvtest::MakeConfig(Wide(tree.File("program")), Wide(tree.File("download")));
        c.arrange(*this);
        EXPECT_EQ(Merge(), c.code) << c.name;
        ASSERT_EQ(merged.files.size(), 1u) << c.name;
        EXPECT_EQ(merged.files[0].path, L"kept") << c.name;
        // Removes the FIFO so later cases see a plain folder; only one case creates it.
        std::filesystem::remove(tree.File("program/fifo"));
    }
    // A merger that never got a remote list refuses with kUpgrNullArgument.
    UpdateListMerger noList(&config);
    EXPECT_EQ(noList.GenerateUpdateFileList(&merged), kUpgrNullArgument);
}

TEST_F(MergeTest, AnEmptyProgramFolderGivesOnlyServerEntries) {
    ServerFile(L"a.dll", "a");
    ServerFolder(L"d\\");
    ASSERT_EQ(Merge(), 0);
    // With nothing installed, the merge lists only the server's entries, all with state 1.
    EXPECT_EQ(Entries(), (std::vector<std::string>{"1 a.dll 1", "dir 1 d\\ 1"}));
}

}  // namespace
