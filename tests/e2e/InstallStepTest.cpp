// The install step that links the manifests, writes the machine registry and
// registers the control, and its uninstall, run as the install and uninstall
// scripts run it, always into a stage ($DESTDIR) so that nothing outside it
// changes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/Registry.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"

namespace orvtest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChromeKey =
    "SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\orv.orvbrenmar.host";
constexpr const char* kClassKey = "CLSID\\{0D1E2F30-0000-4000-8000-00000000CAFE}";
constexpr const char* kChromeLink =
    "/etc/opt/chrome/native-messaging-hosts/orv.orvbrenmar.host.json";
const char* const kLinks[] = {
    kChromeLink,
    "/etc/chromium/native-messaging-hosts/orv.orvbrenmar.host.json",
    "/usr/lib/mozilla/native-messaging-hosts/orv.orvbrenmar.host.json",
};
const std::string kAdminHive =
    "Windows Registry Editor Version 5.00\n\n; kept by hand\n\n[SOFTWARE\\ORV\\Orv BrenmarHost]\n"
    "\"UpdateEnabled\"=dword:00000000\n";

orv::platform::RegistryHive HiveAt(const std::string& path) {
    return orv::platform::RegistryHive::Parse(orvtest::ReadFile(path));
}

std::string TextAt(const std::string& path, const char* key, const char* name = "") {
    auto hive = HiveAt(path);
    const auto* value = hive.FindValue(key, name);
    return value ? value->Text() : std::string("(none)");
}

std::string Folder(const std::string& prefix) { return prefix + "/lib/orv-brenmar-host"; }
std::string Record(const std::string& prefix) {
    return prefix + "/share/orv-brenmar-host/install_record.txt";
}

// Where a link leads, as a final path.
std::string LinkLeadsTo(const std::string& stage, const std::string& link) {
    std::error_code error;
    const fs::path target = fs::read_symlink(stage + link, error);
    if (error) return "(no link)";
    return fs::path(link).parent_path().append(target.string()).lexically_normal().string();
}

class InstallStep : public ::testing::Test {
  protected:
    void SetUp() override {
        stage_ = temp_.Path() + "/stage";
        fs::create_directories(stage_);
        env_ = {{"PATH", "/usr/bin:/bin"}, {"DESTDIR", stage_ + "/"}};
        AddSanitizerSettings(env_);
    }

    // What `cmake --install` does before the step: the program folder with
    // the files and the control's library copied in.
    void PlaceFiles(const std::string& prefix) {
        const std::string folder = stage_ + Folder(prefix);
        fs::create_directories(folder);
        fs::copy_file(ORV_TEST_CONTROL, folder + "/libcontrol.so",
                      fs::copy_options::overwrite_existing);
        for (const char* manifest :
             {"orv.orvbrenmar.host.json", "orv.orvbrenmar.host.firefox.json"})
            orvtest::WriteFile(folder + "/" + manifest, "{}\n");
    }

    // What the pre-install step finds missing in the stage.
    std::vector<std::string> Missing(const std::string& prefix) const {
        std::vector<std::string> made;
        for (std::string folder : {Folder(prefix), prefix + "/share/orv-brenmar-host",
                                   std::string("/etc/opt/chrome/native-messaging-hosts"),
                                   std::string("/etc/chromium/native-messaging-hosts"),
                                   std::string("/usr/lib/mozilla/native-messaging-hosts")})
            for (; folder != "/" && !fs::exists(stage_ + folder);
                 folder = fs::path(folder).parent_path().string())
                if (std::find(made.begin(), made.end(), folder) == made.end())
                    made.insert(made.end(), {"--made", folder});
        return made;
    }

    ToolResult Install(const std::string& prefix, mode_t mask = 022) {
        std::vector<std::string> extra = Missing(prefix);
        PlaceFiles(prefix);
        std::vector<std::string> args{ORV_INSTALL_STEP, "install", prefix, "--control",
                                      Folder(prefix) + "/libcontrol.so"};
        for (const char* file : {"/libcontrol.so", "/orv.orvbrenmar.host.json"})
            extra.insert(extra.end(), {"--file", Folder(prefix) + file});
        args.insert(args.end(), extra.begin(), extra.end());
        const mode_t old = umask(mask);
        ToolResult run = RunProgram(args, env_);
        umask(old);
        return run;
    }

    ToolResult Uninstall(const std::string& prefix, const std::string& stage = {}) {
        std::map<std::string, std::string> env = env_;
        if (!stage.empty()) env["DESTDIR"] = stage;
        return RunProgram({ORV_INSTALL_STEP, "uninstall", prefix}, env);
    }

    std::string Hklm() const { return stage_ + "/etc/orv/HKLM.reg"; }
    std::string Hkcr() const { return stage_ + "/etc/orv/HKCR.reg"; }

    orvtest::TempFolder temp_{"orv-install-step"};
    std::string stage_;
    std::map<std::string, std::string> env_;
};

// Under root's umask 077, into an empty stage: links, value and
// registration name the final paths, every folder reaches every user from
// the stage's root down, and the uninstall leaves the stage as it found it,
// files an update added to the program folder included.
TEST_F(InstallStep, StagedInstallNamesFinalPathsAndUninstallLeavesTheStage) {
    chmod(stage_.c_str(), 0700);
    const std::map<std::string, mode_t> before = orvtest::ModesBelow(stage_);
    ToolResult run = Install("/opt/orv", 077);
    ASSERT_EQ(run.exitCode, 0) << run.output;

    const std::string folder = Folder("/opt/orv");
    EXPECT_EQ(TextAt(Hklm(), kChromeKey), folder + "/orv.orvbrenmar.host.json");
    const std::string key = kClassKey;
    EXPECT_EQ(TextAt(Hkcr(), (key + "\\InprocServer32").c_str()), folder + "/libcontrol.so");
    EXPECT_EQ(TextAt(Hkcr(), (key + "\\ToolboxBitmap32").c_str()), folder + "/libcontrol.so, 106");
    // Only what names the staged file changes.
    EXPECT_EQ(TextAt(Hkcr(), kClassKey, "Other").rfind("/elsewhere/", 0), 0u);
    for (const char* link : kLinks) {
        EXPECT_TRUE(fs::read_symlink(stage_ + link).is_relative()) << link;
        EXPECT_EQ(LinkLeadsTo(stage_, link).rfind(folder + "/orv.orvbrenmar.host", 0), 0u) << link;
    }
    struct stat st {};
    ASSERT_EQ(stat(stage_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "the stage's root";
    for (const auto& [path, mode] : orvtest::ModesBelow(stage_)) {
        if (S_ISDIR(mode)) {
            EXPECT_EQ(mode & 07777, 0755u) << path;
        }
    }
    ASSERT_EQ(stat((stage_ + Record("/opt/orv")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // An update adds files and folders and deletes what its release does
    // not list: the record is not in the program folder it manages.
    fs::remove(stage_ + folder + "/orv.orvbrenmar.host.firefox.json");
    orvtest::WriteFile(stage_ + folder + "/plugins/added.so", "new");
    orvtest::WriteFile(stage_ + folder + "/added.txt", "new");
    fs::create_symlink("/etc/hostname", stage_ + folder + "/plugins/link");

    run = Uninstall("/opt/orv");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(orvtest::ModesBelow(stage_), before);
}

// The administrator's own file in a browser's folder, value under the Chrome
// key, and the comments and sections of the machine hive are as they were
// after an install and its uninstall.
TEST_F(InstallStep, AdministratorsThingsComeBackAfterTheUninstall) {
    struct Case {
        const char* name;
        std::string hive;
    } cases[] = {
        {"a header, a comment and the product key", kAdminHive},
        {"a value of its own under the Chrome key",
         kAdminHive + "\n; the old host\n[" + kChromeKey +
             "]\n\"Other\"=\"kept\"\n@=\"/opt/other/orv.orvbrenmar.host.json\"\n\n; the end\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(stage_);
        orvtest::WriteFile(Hklm(), c.hive);
        orvtest::WriteFile(stage_ + kChromeLink, "{\"name\":\"the administrator's\"}\n");
        chmod((stage_ + kChromeLink).c_str(), 0640);
        const std::map<std::string, mode_t> before = orvtest::ModesBelow(stage_);

        ToolResult run = Install("/opt/orv");
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const std::string manifest = Folder("/opt/orv") + "/orv.orvbrenmar.host.json";
        EXPECT_EQ(TextAt(Hklm(), kChromeKey), manifest);
        EXPECT_EQ(LinkLeadsTo(stage_, kChromeLink), manifest);
        const std::string written = orvtest::ReadFile(Hklm());
        // Only the one value line is new: no parent sections, every comment
        // where it stood.
        if (c.hive == kAdminHive) {
            EXPECT_EQ(written, kAdminHive + "\n[" + kChromeKey + "]\n@=\"" + manifest + "\"\n");
        } else {
            std::string expected = c.hive;
            const std::string old = "@=\"/opt/other/orv.orvbrenmar.host.json\"";
            expected.replace(expected.find(old), old.size(), "@=\"" + manifest + "\"");
            EXPECT_EQ(written, expected);
        }
        // A reinstall finds everything right and keeps what it kept.
        run = Install("/opt/orv");
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(orvtest::ReadFile(Hklm()), written);

        run = Uninstall("/opt/orv");
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(orvtest::ReadFile(Hklm()), c.hive);
        EXPECT_EQ(orvtest::ReadFile(stage_ + kChromeLink), "{\"name\":\"the administrator's\"}\n");
        EXPECT_EQ(orvtest::ModesBelow(stage_), before);
    }
}

// Files the administrator wrote as the parser reads them but not as an
// export writes them: the install changes the value a read finds, and its
// uninstall gives every byte back.
TEST_F(InstallStep, TheAdministratorsSpellingComesBackByteForByte) {
    const std::string header = "Windows Registry Editor Version 5.00";
    const std::string section = std::string("[") + kChromeKey + "]";
    // "/srv/a" as REG_SZ bytes, continued over lines as regedit writes it.
    const std::string continued = "@=hex(1):2f,73,72,\\\n  76,2f,61,00";
    struct Case {
        const char* name;
        std::string hive;
    } cases[] = {
        {"the key's section twice", header + "\n\n" + section + "\n@=\"/srv/first.json\"\n\n" +
                                        section + "\n@=\"/srv/admin.json\"\n"},
        {"the default spelt \"\"=", header + "\n\n" + section + "\n\"\"=\"/srv/admin.json\"\n"},
        {"line ends CRLF", header + "\r\n\r\n" + section + "\r\n@=\"/srv/admin.json\"\r\n"},
        {"CRLF without the key", header + "\r\n\r\n; mine\r\n[A]\r\n\"V\"=dword:00000001\r\n"},
        {"no final line end, the value last",
         header + "\n\n" + section + "\n@=\"/srv/admin.json\""},
        {"no final line end, without the key", header + "\n\n[A]\n\"V\"=\"x\""},
        {"an empty section of the key, last", header + "\n\n" + section},
        {"a value continued over lines", header + "\n\n" + section + "\n" + continued + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(stage_);
        orvtest::WriteFile(Hklm(), c.hive);
        ToolResult run = Install("/opt/orv");
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(TextAt(Hklm(), kChromeKey), Folder("/opt/orv") + "/orv.orvbrenmar.host.json");
        run = Uninstall("/opt/orv");
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(orvtest::ReadFile(Hklm()), c.hive);
        EXPECT_FALSE(fs::exists(Hklm() + ".lock"));
    }
}

// Two installs under two prefixes, B after A. Uninstalling A leaves every
// link, the value and the registration of B; uninstalling B gives them back
// to A while A is there. The last uninstall leaves none of them, nor an
// empty section, registry file, lock or registry folder, whichever install
// made it: the administrator's file is as it was.
TEST_F(InstallStep, UninstallingOneInstallLeavesWhatAnotherPutInPlace) {
    const std::string withValue = kAdminHive + "\n[" + kChromeKey + "]\n@=\"/srv/admin.json\"\n";
    for (const std::string& hive : {std::string(), kAdminHive, withValue})
        for (const char* first : {"/opt/orv-a", "/opt/orv-b"}) {
            SCOPED_TRACE(std::string("uninstalling first ") + first + ", the file before:\n" +
                         hive);
            fs::remove_all(stage_);
            if (!hive.empty()) orvtest::WriteFile(Hklm(), hive);
            ASSERT_EQ(Install("/opt/orv-a").exitCode, 0);
            ToolResult run = Install("/opt/orv-b");
            ASSERT_EQ(run.exitCode, 0) << run.output;
            run = Uninstall(first);
            ASSERT_EQ(run.exitCode, 0) << run.output;
            EXPECT_FALSE(fs::exists(stage_ + first));
            const std::string other =
                Folder(first == std::string("/opt/orv-a") ? "/opt/orv-b" : "/opt/orv-a");
            for (const char* link : kLinks)
                EXPECT_EQ(LinkLeadsTo(stage_, link).rfind(other + "/orv.orvbrenmar.host", 0), 0u)
                    << link;
            EXPECT_EQ(TextAt(Hklm(), kChromeKey), other + "/orv.orvbrenmar.host.json");
            EXPECT_EQ(TextAt(Hkcr(), (std::string(kClassKey) + "\\InprocServer32").c_str()),
                      other + "/libcontrol.so");

            run = Uninstall(other.substr(0, other.find("/lib/")));
            ASSERT_EQ(run.exitCode, 0) << run.output;
            for (const char* link : kLinks) EXPECT_FALSE(fs::exists(stage_ + link)) << link;
            EXPECT_EQ(TextAt(Hklm(), kChromeKey), hive == withValue ? "/srv/admin.json" : "(none)");
            EXPECT_EQ(TextAt(Hkcr(), (std::string(kClassKey) + "\\InprocServer32").c_str()),
                      "(none)");
            std::vector<std::string> left;
            if (fs::exists(stage_ + "/etc/orv"))
                for (const auto& entry : fs::directory_iterator(stage_ + "/etc/orv"))
                    left.push_back(entry.path().filename().string());
            EXPECT_EQ(left, hive.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{"HKLM.reg"});
            if (!hive.empty()) {
                EXPECT_EQ(orvtest::ReadFile(Hklm()), hive);
            }
            for (const char* prefix : {"/opt/orv-a", "/opt/orv-b"})
                EXPECT_FALSE(fs::exists(stage_ + prefix)) << prefix;
        }
}

// A stage moved into a root with empty folders of its own, and a record
// with lines appended: the uninstall takes only the product's own things,
// with prefix "/" too, where everything is below the prefix.
TEST_F(InstallStep, UninstallTakesOnlyWhatIsTheProducts) {
    for (const std::string prefix : {"/opt/orv", "/"}) {
        SCOPED_TRACE("prefix " + prefix);
        fs::remove_all(stage_);
        ToolResult run = Install(prefix);
        ASSERT_EQ(run.exitCode, 0) << run.output;

        const std::string root = temp_.Path() + "/root";
        fs::remove_all(root);
        for (const char* folder :
             {"/etc/opt", "/usr/lib", "/usr/local/lib", "/home/user", "/lib/empty"})
            fs::create_directories(root + folder);
        orvtest::WriteFile(root + "/etc/passwd", "root:x:0:0\n");
        orvtest::WriteFile(root + "/home/user/file", "mine");
        fs::create_symlink("file", root + "/home/user/link");
        fs::create_directories(root + "/home/user/empty");
        fs::copy(stage_, root,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                     fs::copy_options::overwrite_existing);
        std::ofstream(root + Record(prefix), std::ios::app)
            << "file /etc/passwd\nfile /home/user/file\nlink /home/user/link\n"
            << "file /opt/orv/../../etc/passwd\nfolder /home/user/empty\nfolder /etc/opt\n"
            << "folder /lib/empty\nfile /etc/orv/HKLM.reg\nfile " << kChromeLink << "\n"
            << "control /etc/passwd\nstagefolder /home/user/empty\nstage " << root << "x\n";

        run = Uninstall(prefix, root);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_FALSE(fs::exists(root + Folder(prefix)));
        EXPECT_FALSE(fs::exists(root + kChromeLink));
        for (const char* kept :
             {"/etc/passwd", "/home/user/file", "/home/user/link", "/home/user/empty", "/etc/opt",
              "/usr/lib", "/usr/local/lib", "/lib/empty"})
            EXPECT_TRUE(fs::exists(fs::symlink_status(root + kept))) << kept;
        EXPECT_FALSE(run.output.find("Removing folder: " + root + "/etc/opt\n") !=
                     std::string::npos)
            << run.output;
    }
}

// An install on a machine records the folders it made that are the
// product's or a browser's: they go once empty, the prefix included, and
// the machine's own folders stay.
TEST_F(InstallStep, FoldersAnInstallMadeGoOnceEmpty) {
    ToolResult run = Install("/opt/orv");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // The record as the same install made directly on this root writes it.
    std::ifstream in(stage_ + Record("/opt/orv"));
    std::string record;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("stage ", 0) == 0) continue;
        if (line.rfind("stagefolder ", 0) == 0) line = line.substr(5);
        record += line + "\n";
    }
    in.close();
    orvtest::WriteFile(stage_ + Record("/opt/orv"), record);
    ASSERT_NE(record.find("folder /etc/opt/chrome\n"), std::string::npos) << record;

    run = Uninstall("/opt/orv");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    for (const char* gone :
         {"/opt/orv", "/etc/opt/chrome", "/etc/chromium", "/usr/lib/mozilla", "/etc/orv"})
        EXPECT_FALSE(fs::exists(stage_ + gone)) << gone;
    for (const char* kept : {"/opt", "/etc/opt", "/usr/lib"})
        EXPECT_TRUE(fs::exists(stage_ + kept)) << kept;
}

// Installs before kept the record in the program folder: an uninstall still
// finds it, and a reinstall moves it out.
TEST_F(InstallStep, AnEarlierRecordInTheProgramFolderStillCounts) {
    for (bool reinstall : {false, true}) {
        SCOPED_TRACE(reinstall ? "reinstalled" : "uninstalled");
        fs::remove_all(stage_);
        PlaceFiles("/opt/orv");
        fs::create_directories(stage_ + "/etc/opt/chrome/native-messaging-hosts");
        fs::create_symlink("../../../../opt/orv/lib/orv-brenmar-host/orv.orvbrenmar.host.json",
                           stage_ + kChromeLink);
        const std::string earlier = Folder("/opt/orv") + "/install_record.txt";
        orvtest::WriteFile(stage_ + earlier, std::string("folder /etc/opt\nlink ") + kChromeLink +
                                                 "\nfolder " + Folder("/opt/orv") + "\n");
        if (reinstall) {
            ToolResult run = Install("/opt/orv");
            ASSERT_EQ(run.exitCode, 0) << run.output;
            EXPECT_FALSE(fs::exists(stage_ + earlier));
            EXPECT_NE(orvtest::ReadFile(stage_ + Record("/opt/orv")).find("folder /etc/opt\n"),
                      std::string::npos);
        }
        ToolResult run = Uninstall("/opt/orv");
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_FALSE(fs::exists(stage_ + Folder("/opt/orv")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(stage_ + kChromeLink)));
        EXPECT_TRUE(fs::exists(stage_ + "/etc/opt"));
    }
}

TEST_F(InstallStep, ReportsTheControlsFailureAndMisuse) {
    env_["ORV_TEST_REGISTER_FAILS"] = "1";
    ToolResult run = Install("/opt/orv");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("DllRegisterServer"), std::string::npos) << run.output;
    env_.erase("ORV_TEST_REGISTER_FAILS");
    run = RunProgram({ORV_INSTALL_STEP, "install", "/opt/orv", "--control", "/opt/orv/missing.so"},
                     env_);
    EXPECT_EQ(run.exitCode, 1) << run.output;

    const std::vector<std::vector<std::string>> misuse = {
        {"install", "relative"},
        {"install", "/opt/orv", "--control"},
        {"install", "/opt/orv", "--made", "relative"},
        {"install", "/opt/orv", "--other", "/x"},
        {"install"},
        {"uninstall"},
        {"uninstall", "relative"},
        {"uninstall", "/opt/orv", "--made", "/x"},
        {"other", "/opt/orv"},
        {},
    };
    for (auto args : misuse) {
        args.insert(args.begin(), ORV_INSTALL_STEP);
        EXPECT_EQ(RunProgram(args, env_).exitCode, 2) << ::testing::PrintToString(args);
    }
    // An uninstall without a record removes nothing and says why.
    run = Uninstall("/opt/none");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("nothing is installed"), std::string::npos) << run.output;
}

// After `sudo cmake --install` under umask 077, the notes in the user's
// build tree (the prefix, CMake's manifest) are root's and 0600. A stage
// the tree's owner makes then is complete and reports success.
TEST(BuildTreeNotes, AStageAfterARootInstallReportsSuccess) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to play both users";
    orvtest::TempFolder temp("orv-build-notes", 0755);
    const std::string user = "65534";
    const std::string source = temp.Path() + "/source", build = temp.Path() + "/build",
                      stage = temp.Path() + "/stage";
    fs::create_directories(source);
    fs::copy_file(std::string(ORV_SOURCE_DIR) + "/cmake/OrvBuildTreeNotes.cmake",
                  source + "/OrvBuildTreeNotes.cmake");
    orvtest::WriteFile(source + "/CMakeLists.txt",
                       "cmake_minimum_required(VERSION 3.25)\nproject(notes NONE)\n"
                       "install(FILES CMakeLists.txt DESTINATION share)\n"
                       "install(CODE \"set(ORV_BUILD_DIR \\\"${CMAKE_BINARY_DIR}\\\")\")\n"
                       "install(SCRIPT OrvBuildTreeNotes.cmake)\n");
    for (const std::string& folder : {build, stage}) {
        fs::create_directories(folder);
        ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    }
    const std::vector<std::string> asUser{"setpriv", "--reuid=" + user, "--regid=" + user,
                                          "--clear-groups"};
    auto run = [&](std::vector<std::string> args, const std::string& destdir, bool root) {
        if (!root) args.insert(args.begin(), asUser.begin(), asUser.end());
        std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}};
        if (!destdir.empty()) env["DESTDIR"] = destdir;
        const mode_t old = umask(077);
        ToolResult result = RunProgram(args, env);
        umask(old);
        return result;
    };
    ToolResult result = run({CMAKE_PROGRAM, "-S", source, "-B", build}, "", false);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    result = run({CMAKE_PROGRAM, "--install", build, "--prefix", "/usr/local"},
                 temp.Path() + "/root-stage", true);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    struct stat st {};
    ASSERT_EQ(stat((build + "/install_prefix.txt").c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, 0u);

    result = run({CMAKE_PROGRAM, "--install", build, "--prefix", "/opt/orv"}, stage, false);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(fs::exists(stage + "/opt/orv/share/CMakeLists.txt"));
    EXPECT_EQ(orvtest::ReadFile(build + "/install_prefix.txt"), "/opt/orv\n");
    EXPECT_EQ(orvtest::ReadFile(build + "/install_manifest.txt"), "/opt/orv/share/CMakeLists.txt");
}

// The configure step refuses what a browser would refuse as an extension id.
TEST(ExtensionIds, OnlyThirtyTwoLettersAToPMakeAChromeId) {
    const std::string good(32, 'k');
    struct Case {
        std::string ids;
        bool accepted;
    } cases[] = {
        {"", true},
        {good, true},
        {good + ";" + std::string(32, 'a'), true},
        {"abc", false},
        {std::string(31, 'a'), false},
        {std::string(33, 'a'), false},
        {std::string(32, 'q'), false},
        {std::string(32, 'A'), false},
        {good + ";abc", false},
    };
    for (const Case& c : cases) {
        ToolResult run = RunProgram({CMAKE_PROGRAM, "-DORV_CHROME_EXTENSION_IDS=" + c.ids, "-P",
                                     std::string(ORV_SOURCE_DIR) + "/cmake/OrvExtensionIds.cmake"},
                                    {{"PATH", "/usr/bin:/bin"}});
        EXPECT_EQ(run.exitCode == 0, c.accepted) << c.ids << "\n" << run.output;
        // CMake wraps its messages: blanks and line ends count as one.
        std::string words;
        for (char ch : run.output)
            if (!std::isspace(static_cast<unsigned char>(ch)))
                words += ch;
            else if (!words.empty() && words.back() != ' ')
                words += ' ';
        if (!c.accepted) {
            EXPECT_NE(words.find("'" + c.ids.substr(c.ids.rfind(';') + 1) +
                                 "' is not a Chrome extension id (exactly 32 letters a-p)"),
                      std::string::npos)
                << run.output;
        }
    }
}

}  // namespace
}  // namespace orvtest
