/*
 * Tests how a LibraryConfig unpacks an in-memory ZIP package into its install folder and checks
 * the installed files against the hashes in its parsed configuration. Each test points
 * ORV_PROGRAMDATA at a temporary folder and parses, through Configure, a configuration that lists
 * libdemo.so and sub\dep.so. It then assigns zipData and calls ExtractLibrary and
 * CheckLibraryFiles in turn. ExtractLibrary returns 0 on success, 10039 when the archive or an
 * entry is refused, and 10034 when a planted link is found. The Sha256 and Tree helpers supply the
 * expected hashes and before/after snapshots of the folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "bridge/LibraryConfig.h"
#include "bridge/LibraryFiles.h"
#include "logging/Logger.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"
#include "support/ZipBuilder.h"

using namespace ORVBRENMARHOST_NAMESPACE;
using orvtest::ReadFile;
using orvtest::ZipBuilder;
namespace fs = std::filesystem;

namespace {

// Computes the expected hash with the same HashDataSha256 routine the library checks use, and
// places the digest characters verbatim in a File's Hash attribute.
std::string Sha256(const std::string& content) {
    std::vector<char> digest;
    HashDataSha256(content.data(), content.size(), digest);
    return std::string(digest.begin(), digest.end());
}

// Every path below a folder, for "nothing was written" checks.
std::set<std::string> Tree(const std::string& root) {
    std::set<std::string> out;
    // The recursive walk yields files and directories alike, so a stray folder shows up as well as
    // a stray file; it throws if root does not exist.
    for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(e.path().string());
    return out;
}

// These two contents are the only bytes whose hashes the configuration accepts for the two listed
// names, so an archive carrying anything else under those names fails the check.
const std::string kMain = "main library bytes";
const std::string kDep = "dependency bytes";

class LibraryPackageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The third argument overwrites any existing value, so the install folder derived by the
        // code under test lies inside the temporary folder; TearDown unsets it rather than
        // restoring an earlier value.
        setenv("ORV_PROGRAMDATA", dir.c_str(), 1);
        // Data root, product folder, lib, then the library name and version from the
        // configuration; the trailing slash lets file names be appended directly.
        install = dir + "/Orv BrenmarHost/lib/Demo/1.0/";
    }
    void TearDown() override { unsetenv("ORV_PROGRAMDATA"); }
    // A configuration listing libdemo.so and sub\dep.so (and whatever else is given).
    void Configure(LibraryConfig& config, const std::string& extraFiles = "") {
        // The dependency is listed with a backslash, while the tests expect it on disk at
        // sub/dep.so, so listed separators are mapped to folders.
        std::string xml =
            "<ORVBrenmarLibraryConfig Version=\"1\"><AllowedExtensions Spec=\"all\"/>"
            "<LibraryInfo><LibraryName>Demo</LibraryName><LibraryVersion>1.0</LibraryVersion></"
            "LibraryInfo>"
            "<LibrarySettings><LibraryReturnValues><Error Type=\"APP_OK\" "
            "Value=\"0\"/></LibraryReturnValues>"
            "</LibrarySettings><Platform Architecture=\"x86_64\" "
            "OS=\"Linux\"><LibraryURL>p.zip</LibraryURL>"
            "<LibraryFiles><File Hash=\"" +
            Sha256(kMain) +
            "\" IsMainFile=\"1\">libdemo.so</File>"
            "<File Hash=\"" +
            Sha256(kDep) + "\">sub\\dep.so</File>" + extraFiles +
            "</LibraryFiles></Platform></ORVBrenmarLibraryConfig>";
        config.SetData(xml.data(), static_cast<unsigned>(xml.size()));
        // A fatal assertion in this void helper only returns from Configure; the calling test then
        // carries on with an unparsed configuration.
        ASSERT_EQ(config.ParseConfig(), 0);
    }
    // Members initialise in declaration order, so the temporary folder exists before dir copies
    // its path.
    orvtest::TempFolder folder{"orv-package"};
    std::string dir = folder.Path();
    std::string install;
};

TEST_F(LibraryPackageTest, UnpacksListedEntriesAndChecksThem) {
    LibraryConfig config;
    Configure(config);
    // Nothing has been unpacked yet, so the listed files are missing and the check fails.
    EXPECT_FALSE(config.CheckLibraryFiles());
    config.zipData = ZipBuilder()
                         .File("libdemo.so", kMain)
                         .Directory("sub")
                         .File("sub/dep.so", kDep)
                         .File("extra/unlisted.so", "not verified")
                         .Build();
    ASSERT_EQ(config.ExtractLibrary(), 0);
    EXPECT_EQ(ReadFile(install + "libdemo.so"), kMain);
    EXPECT_EQ(ReadFile(install + "sub/dep.so"), kDep);
    // Entries the configuration does not list are skipped rather than written.
    EXPECT_FALSE(fs::exists(install + "extra/unlisted.so"));
    EXPECT_TRUE(config.CheckLibraryFiles());

    // A changed file fails the check; unpacking again repairs it and keeps other files.
    std::ofstream(install + "sub/dep.so") << "tampered";
    std::ofstream(install + "local.txt") << "stays";
    EXPECT_FALSE(config.CheckLibraryFiles());
    // Extracting again rewrites the listed files, but leaves unlisted files such as local.txt in
    // place.
    ASSERT_EQ(config.ExtractLibrary(), 0);
    EXPECT_TRUE(config.CheckLibraryFiles());
    EXPECT_EQ(ReadFile(install + "local.txt"), "stays");

    // An empty archive writes nothing and succeeds.
    config.zipData = ZipBuilder().Build();
    EXPECT_EQ(config.ExtractLibrary(), 0);
}

TEST_F(LibraryPackageTest, FoldersMadeWhileUnpackingAreLogged) {
    orvtest::LogRecorder recorder;
    // The recorder is installed only around ExtractLibrary and removed before any assertion, so a
    // failing ASSERT cannot leave logging pointed at a recorder that is about to be destroyed.
    SetLogOps(&recorder.Ops());
    LibraryConfig config;
    Configure(config);
    config.zipData =
        ZipBuilder().File("libdemo.so", kMain).Directory("sub").File("sub/dep.so", kDep).Build();
    const int code = config.ExtractLibrary();
    SetLogOps(nullptr);
    ASSERT_EQ(code, 0);
    std::vector<std::wstring> folders;
    const std::wstring line = L"CreateDirectoryTree: CreateDirectoryLast: '";
    for (const orvtest::LogEntry& e : recorder.Entries())
        if (e.level == 'D' && e.text.rfind(line, 0) == 0)
            folders.push_back(e.text.substr(line.size(), e.text.size() - line.size() - 1));
    // Widens the path one byte per character, which matches the logged path for ASCII folder
    // names.
    const std::wstring root(dir.begin(), dir.end());
    // The install folder a part at a time, then the package's own folder,
    // once as an entry and once in front of the file in it.
    const std::vector<std::wstring> expected = {
        root + L"/Orv BrenmarHost",
        root + L"/Orv BrenmarHost/lib",
        root + L"/Orv BrenmarHost/lib/Demo",
        root + L"/Orv BrenmarHost/lib/Demo/1.0",
        root + L"/Orv BrenmarHost/lib/Demo/1.0/sub",
        root + L"/Orv BrenmarHost/lib/Demo/1.0/sub",
    };
    // The comparison is ordered, so folders must be logged parent first, and sub must appear
    // twice: once for its directory entry and once for the file inside it.
    EXPECT_EQ(folders, expected);
}

TEST_F(LibraryPackageTest, HostilePackagesWriteNothing) {
    const std::string good = "libdemo.so";
    struct Case {
        const char* what;
        ZipBuilder zip;
    } cases[] = {
        {"dot-dot", ZipBuilder().File(good, kMain).File("../../../escape.so", kDep)},
        {"dot-dot with backslashes",
         ZipBuilder().File(good, kMain).File("sub\\..\\..\\..\\escape.so", kDep)},
        {"mixed separators", ZipBuilder().File(good, kMain).File("sub/..\\../escape.so", kDep)},
        {"absolute", ZipBuilder().File(good, kMain).File("/tmp/escape.so", kDep)},
        {"absolute with backslash", ZipBuilder().File(good, kMain).File("\\tmp\\escape.so", kDep)},
        {"drive letter", ZipBuilder().File(good, kMain).File("C:\\escape.so", kDep)},
        {"control character", ZipBuilder().File(good, kMain).File("sub/dep\n.so", kDep)},
        {"symlink entry", ZipBuilder().File(good, kMain).Symlink("sub/dep.so", "/etc/passwd")},
    };
    // Taken once before all cases; after each case, any new path may only be a directory.
    const auto before = Tree(dir);
    for (Case& c : cases) {
        LibraryConfig config;
        Configure(config);
        config.zipData = c.zip.Build();
        // Every refusal in this table, whatever its reason, gives the same code.
        EXPECT_EQ(config.ExtractLibrary(), 10039) << c.what;
        // The install folder may now exist, but no entry was written anywhere.
        for (const auto& p : Tree(dir))
            EXPECT_TRUE(before.count(p) || fs::is_directory(p)) << c.what << ": " << p;
    }
    // The Tree comparison covers everything inside the temporary folder; these two checks cover
    // /tmp and the folder above the temporary folder.
    EXPECT_FALSE(fs::exists("/tmp/escape.so"));
    EXPECT_FALSE(fs::exists(fs::path(dir).parent_path() / "escape.so"));
}

TEST_F(LibraryPackageTest, DamagedOversizedAndTamperedEntries) {
    {
        LibraryConfig config;  // bad CRC
        Configure(config);
        // The marker lets Damage find the entry's bytes in the built archive, so the case expects
        // a refusal for a CRC mismatch and no file left behind.
        config.zipData = ZipBuilder().File("libdemo.so", "CRCMARK" + kMain, true).Build();
        ZipBuilder::Damage(config.zipData, "CRCMARK");
        EXPECT_EQ(config.ExtractLibrary(), 10039);
        EXPECT_FALSE(fs::exists(install + "libdemo.so"));
    }
    {
        LibraryConfig config;  // not an archive at all
        Configure(config);
        config.zipData = {'n', 'o', 't', ' ', 'z', 'i', 'p'};
        EXPECT_EQ(config.ExtractLibrary(), 10039);
    }
    {
        LibraryConfig config;  // an entry above the cap; a bomb of zeros compresses well
        Configure(config);
        // The cap is 1 MiB, and the entry is one byte over at 1048577 zeros.
        config.maxEntrySize = 1 << 20;
        config.zipData = ZipBuilder().File("libdemo.so", std::string((1 << 20) + 1, '\0')).Build();
        // The whole archive stays under 10000 bytes, so the refusal shows the cap is applied to
        // the uncompressed size, not the archive size.
        EXPECT_LT(config.zipData.size(), 10000u);
        EXPECT_EQ(config.ExtractLibrary(), 10039);
        EXPECT_FALSE(fs::exists(install + "libdemo.so"));
    }
    {
        LibraryConfig config;  // entries each under the cap, together over the package cap
        Configure(config);
        // kMain is 18 bytes and kDep 16, so the cap is 33: each entry fits on its own, but their
        // total of 34 does not.
        config.maxPackageSize = kMain.size() + kDep.size() - 1;
        config.zipData = ZipBuilder().File("libdemo.so", kMain).File("sub/dep.so", kDep).Build();
        EXPECT_EQ(config.ExtractLibrary(), 10039);
        EXPECT_FALSE(fs::exists(install + "sub/dep.so"));
    }
    {
        LibraryConfig config;  // a tampered entry is not written, so the check fails
        Configure(config);
        config.zipData =
            ZipBuilder().File("libdemo.so", kMain).File("sub/dep.so", "evil code").Build();
        // A hash mismatch is not an extraction error: the matching entry is written, the
        // mismatching one is skipped, and only the later check reports it.
        EXPECT_EQ(config.ExtractLibrary(), 0);
        EXPECT_EQ(ReadFile(install + "libdemo.so"), kMain);
        EXPECT_FALSE(fs::exists(install + "sub/dep.so"));
        EXPECT_FALSE(config.CheckLibraryFiles());
    }
}

TEST_F(LibraryPackageTest, PlantedLinksAreNotFollowed) {
    const std::string outside = dir + "/outside";
    fs::create_directories(outside);
    fs::create_directories(install);
    // Plants a directory link at sub and a file link at libdemo.so, both pointing outside the
    // install folder.
    fs::create_directory_symlink(outside, install + "sub");
    std::ofstream(outside + "/target") << "keep";
    fs::create_symlink(outside + "/target", install + "libdemo.so");

    LibraryConfig config;
    Configure(config);
    config.zipData = ZipBuilder().File("libdemo.so", kMain).File("sub/dep.so", kDep).Build();
    // This code differs from the 10039 refusals, yet the file link is still replaced by a regular
    // libdemo.so and nothing is written through either link.
    EXPECT_EQ(config.ExtractLibrary(), 10034);
    EXPECT_EQ(ReadFile(outside + "/target"), "keep");
    EXPECT_FALSE(fs::exists(outside + "/dep.so"));
    EXPECT_FALSE(fs::is_symlink(install + "libdemo.so"));
    EXPECT_EQ(ReadFile(install + "libdemo.so"), kMain);
}

TEST_F(LibraryPackageTest, FifoOrLinkUnderAListedNameFailsTheCheckAndIsReplaced) {
    const std::string good = dir + "/good.so";
    std::ofstream(good) << kMain;
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "link");
        LibraryConfig config;
        Configure(config);
        config.zipData = ZipBuilder().File("libdemo.so", kMain).File("sub/dep.so", kDep).Build();
        ASSERT_EQ(config.ExtractLibrary(), 0);
        // Removing the installed file frees the name for a FIFO or a link in each pass.
        fs::remove(install + "libdemo.so");
        // A FIFO nobody writes would block a plain open for ever; a link to
        // the right bytes is still not the file the package installed.
        if (fifo)
            ASSERT_EQ(mkfifo((install + "libdemo.so").c_str(), 0644), 0);
        else
            fs::create_symlink(good, install + "libdemo.so");
        EXPECT_FALSE(config.CheckLibraryFiles());
        ASSERT_EQ(config.ExtractLibrary(), 0);
        // symlink_status does not follow links, so this confirms that a real file has replaced the
        // link.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(install + "libdemo.so")));
        EXPECT_TRUE(config.CheckLibraryFiles());
    }
}

TEST_F(LibraryPackageTest, StaleTemporariesAreRemovedWhenUnpackedAgain) {
    fs::create_directories(install + "sub");
    const std::string outside = dir + "/outside.so";
    std::ofstream(outside) << "keep";
    // Writes a temporary file; when old is true, it sets both access and modification times an
    // hour back.
    auto make = [&](const std::string& path, bool old) {
        std::ofstream(install + path) << "partial";
        if (!old) return;
        struct timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        utimensat(AT_FDCWD, (install + path).c_str(), times, 0);
    };
    // Names of the form dot, file name, .tmp- and 16 hex digits that are old and unlocked are
    // expected to be removed, in subfolders too.
    make(".libdemo.so.tmp-0123456789abcdef", true);
    make("sub/.dep.so.tmp-fedcba9876543210", true);
    make(".fresh.so.tmp-00112233445566aa", false);  // its writer may not hold it yet
    make(".held.so.tmp-00112233445566bb", true);    // a writer holds it
    make(".notes.tmp-mine", true);                  // not a name the unpacking makes
    // A link under a temporary-style name is expected to be kept, and its target left untouched.
    fs::create_symlink(outside, install + ".link.so.tmp-00112233445566cc");
    // An exclusive flock on the file marks it as held, and the held file is expected to survive.
    int held = open((install + ".held.so.tmp-00112233445566bb").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    LibraryConfig config;
    Configure(config);
    config.zipData = ZipBuilder().File("libdemo.so", kMain).File("sub/dep.so", kDep).Build();
    ASSERT_EQ(config.ExtractLibrary(), 0);
    // The lock is released only after extraction, so it was held for the whole run.
    close(held);
    EXPECT_FALSE(fs::exists(install + ".libdemo.so.tmp-0123456789abcdef"));
    EXPECT_FALSE(fs::exists(install + "sub/.dep.so.tmp-fedcba9876543210"));
    EXPECT_TRUE(fs::exists(install + ".fresh.so.tmp-00112233445566aa"));
    EXPECT_TRUE(fs::exists(install + ".held.so.tmp-00112233445566bb"));
    EXPECT_TRUE(fs::exists(install + ".notes.tmp-mine"));
    EXPECT_TRUE(fs::is_symlink(install + ".link.so.tmp-00112233445566cc"));
    EXPECT_EQ(ReadFile(outside), "keep");
    EXPECT_TRUE(config.CheckLibraryFiles());
}

TEST_F(LibraryPackageTest, EmptyListedFileIsHashedLikeAnyOther) {
    LibraryConfig config;
    // The extra listed file carries the hash of empty content, so the empty entry must be written
    // and hashed, not skipped.
    Configure(config, "<File Hash=\"" + Sha256("") + "\">empty.dat</File>");
    config.zipData = ZipBuilder()
                         .File("libdemo.so", kMain)
                         .File("sub\\dep.so", kDep)
                         .File("empty.dat", "")
                         .Build();
    ASSERT_EQ(config.ExtractLibrary(), 0);
    EXPECT_TRUE(fs::exists(install + "empty.dat"));
    EXPECT_TRUE(config.CheckLibraryFiles());
}

}  // namespace

namespace {

// Folders are writes too: one long directory entry makes a folder per part,
// and a folder under a listed file's name would keep that file from ever
// being unpacked.
TEST_F(LibraryPackageTest, OnlyFoldersOfListedFilesAreCreated) {
    std::string deep;
    // 300 levels of d/ make a 600-character directory entry that no listed file sits under.
    for (int i = 0; i < 300; ++i) deep += "d/";
    LibraryConfig config;
    Configure(config);
    config.zipData = ZipBuilder()
                         .Directory(deep)
                         .Directory("empty")
                         .Directory("libdemo.so")
                         .Directory("sub")
                         .File("sub/dep.so", kDep)
                         .Build();
    // Directory entries with no listed file below them are skipped; sub is still made because
    // sub/dep.so is listed.
    EXPECT_EQ(config.ExtractLibrary(), 0);
    EXPECT_FALSE(fs::exists(install + "d"));
    EXPECT_FALSE(fs::exists(install + "empty"));
    // A folder named libdemo.so would occupy the main file's name and block its later unpacking.
    EXPECT_FALSE(fs::exists(install + "libdemo.so"));
    EXPECT_EQ(ReadFile(install + "sub/dep.so"), kDep);

    // The real package still installs afterwards.
    config.zipData = ZipBuilder().File("libdemo.so", kMain).File("sub/dep.so", kDep).Build();
    EXPECT_EQ(config.ExtractLibrary(), 0);
    EXPECT_TRUE(config.CheckLibraryFiles());
}

}  // namespace
