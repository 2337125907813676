// An installation as `cmake --install` lays it out, staged in a temporary
// DESTDIR: the manifests name the installed host, the browsers' folders and
// the machine registry lead to them, the uninstall takes it all away again,
// and a headless Chromium and Firefox that know only those manifests start
// the installed host.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "e2e/BrowserTestFixture.h"
#include "platform/Registry.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"

namespace orv::e2e {
namespace {

constexpr const char* kPrefix = "/usr/local";
constexpr const char* kFolder = "/usr/local/lib/orv-brenmar-host";
constexpr const char* kFirefoxId = "e2e-test@orv.example";
constexpr const char* kChromeKey =
    "SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\orv.orvbrenmar.host";

// The system paths an install writes when it is not staged.
const char* const kSystemPaths[] = {
    "/etc/opt/chrome/native-messaging-hosts/orv.orvbrenmar.host.json",
    "/etc/chromium/native-messaging-hosts/orv.orvbrenmar.host.json",
    "/usr/lib/mozilla/native-messaging-hosts/orv.orvbrenmar.host.json",
    "/etc/orv/HKLM.reg",
    "/etc/orv/HKCR.reg",
    "/usr/local/lib/orv-brenmar-host",
};

// Whether each system path exists, and when it last changed.
std::vector<std::string> SystemSnapshot() {
    std::vector<std::string> snapshot;
    for (const char* path : kSystemPaths) {
        struct stat st {};
        snapshot.push_back(lstat(path, &st) != 0 ? std::string("missing")
                                                 : std::to_string(st.st_mtim.tv_sec) + "." +
                                                       std::to_string(st.st_mtim.tv_nsec));
    }
    return snapshot;
}

// Configures and builds the test's own tree (once per build folder, then
// incrementally) and installs it into `stage` (or, with `uninstall`, runs
// the uninstall target for it), with the umask that root may have. Test
// programs that run at the same time take turns.
// A strict release build, as the README offers it. `prefix`, when set, is
// the install's own (`cmake --install --prefix`); the uninstall target then
// finds it.
bool StageInstall(const std::string& stage, std::string* log, mode_t mask = 022,
                  bool uninstall = false, const std::string& prefix = {}) {
    const std::string root = std::string(ORV_BUILD_DIR) + "/install-test";
    const std::string build = root + "/build";
    fs::create_directories(root);
    const int lock = open((root + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        *log = "cannot lock " + root;
        return false;
    }
    std::map<std::string, std::string> env{{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                           {"HOME", orvtest::Env("HOME").value_or("/")}};
    const std::vector<std::vector<std::string>> commands = {
        {CMAKE_PROGRAM, "-S", ORV_SOURCE_DIR, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
         "-DORV_WERROR=ON", "-DORV_SANITIZE=", "-DBUILD_TESTING=OFF",
         std::string("-DCMAKE_INSTALL_PREFIX=") + kPrefix,
         "-DORV_CHROME_EXTENSION_IDS=" + TestExtensionId(BrowserKind::Chromium),
         std::string("-DORV_FIREFOX_EXTENSION_IDS=") + kFirefoxId},
        {CMAKE_PROGRAM, "--build", build, "-j4"},
        uninstall
            ? std::vector<std::string>{CMAKE_PROGRAM, "--build", build, "--target", "uninstall"}
        : prefix.empty()
            ? std::vector<std::string>{CMAKE_PROGRAM, "--install", build}
            : std::vector<std::string>{CMAKE_PROGRAM, "--install", build, "--prefix", prefix},
    };
    bool ok = true;
    for (const auto& command : commands) {
        if (&command == &commands.back()) env["DESTDIR"] = stage;
        // The child takes the umask over; the test's own is put back.
        const mode_t old = umask(mask);
        if (&command != &commands.back()) umask(old);
        orvtest::ToolResult run = orvtest::RunProgram(command, env, std::chrono::seconds(1200));
        umask(old);
        *log += run.output;
        if (run.exitCode != 0) {
            ok = false;
            break;
        }
    }
    close(lock);
    if (!ok && log->size() > 20000) *log = log->substr(log->size() - 20000);
    return ok;
}

std::string Folder(const std::string& stage) { return stage + kFolder; }

struct stat StatOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st;
}

// Installed as root with umask 077 into an empty stage: everything in
// place, readable by every user, naming the final paths; a reinstall leaves
// the machine hive alone; the uninstall leaves the stage empty again.
TEST(InstallLayout, StagedInstallHoldsEverythingAndUninstallTakesItAllAway) {
    orvtest::TempFolder temp("orv-install");
    const std::string stage = temp.Path();
    const std::vector<std::string> before = SystemSnapshot();
    std::string log;
    ASSERT_TRUE(StageInstall(stage, &log, 077)) << log;
    EXPECT_EQ(SystemSnapshot(), before) << "the install wrote outside DESTDIR";

    const std::string folder = Folder(stage);
    const std::string host = std::string(kFolder) + "/ORVBrenmarHost";
    for (const char* program : {"ORVBrenmarHost", "Tamsel", "Pellick"})
        EXPECT_EQ(access((folder + "/" + program).c_str(), X_OK), 0) << program;
    // The control, the COM-like layer its run path finds beside it, and the
    // web-process extension in the folder embedding browsers name.
    for (const char* library : {"libORVBrenmarActiveX.so", "liborv_com.so",
                                "webkit-extensions/libORVBrenmarWebExtension.so"})
        EXPECT_EQ(access((folder + "/" + library).c_str(), R_OK), 0) << library;
    // Every folder and file the install made reaches every user.
    for (const auto& [path, mode] : orvtest::ModesBelow(stage)) {
        if (S_ISDIR(mode)) {
            EXPECT_EQ(mode & 07777, 0755u) << path;
        } else if (S_ISREG(mode)) {
            EXPECT_EQ(mode & 0444, 0444u) << path;
        }
    }

    // Each manifest names the host where the tree will be, and the test
    // extension.
    struct ManifestCase {
        const char* file;
        const char* allowMember;
        std::string allowed;
        const char* link;
    } manifests[] = {
        {"orv.orvbrenmar.host.json", "allowed_origins",
         "chrome-extension://" + TestExtensionId(BrowserKind::Chromium) + "/",
         "/etc/opt/chrome/native-messaging-hosts"},
        {"orv.orvbrenmar.host.json", "allowed_origins",
         "chrome-extension://" + TestExtensionId(BrowserKind::Chromium) + "/",
         "/etc/chromium/native-messaging-hosts"},
        {"orv.orvbrenmar.host.firefox.json", "allowed_extensions", kFirefoxId,
         "/usr/lib/mozilla/native-messaging-hosts"},
    };
    for (const ManifestCase& m : manifests) {
        SCOPED_TRACE(m.link);
        const std::string file = folder + "/" + m.file;
        Json::Value manifest = orvtest::ParseJsonText(orvtest::ReadFile(file));
        ASSERT_TRUE(manifest.isObject()) << orvtest::ReadFile(file);
        EXPECT_EQ(manifest["name"].asString(), "orv.orvbrenmar.host");
        EXPECT_EQ(manifest["type"].asString(), "stdio");
        EXPECT_FALSE(manifest["description"].asString().empty());
        EXPECT_EQ(manifest["path"].asString(), host);
        ASSERT_EQ(manifest[m.allowMember].size(), 1u);
        EXPECT_EQ(manifest[m.allowMember][0].asString(), m.allowed);
        // The browser's folder links to it by the host's name, relatively,
        // so that the staged tree can move into place.
        const std::string link = stage + m.link + "/orv.orvbrenmar.host.json";
        ASSERT_TRUE(fs::is_symlink(link));
        EXPECT_TRUE(fs::read_symlink(link).is_relative());
        EXPECT_EQ(fs::canonical(link), fs::canonical(file));
    }

    // The browser control finds the Chrome manifest through the machine
    // key, and pages the control through its class registration: both name
    // the final files.
    const std::string hklm = stage + "/etc/orv/HKLM.reg";
    orv::platform::RegistryHive machine =
        orv::platform::RegistryHive::Parse(orvtest::ReadFile(hklm));
    const auto* value = machine.FindValue(kChromeKey, "");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->Text(), std::string(kFolder) + "/orv.orvbrenmar.host.json");
    const std::string classes = orvtest::ReadFile(stage + "/etc/orv/HKCR.reg");
    const std::string control = std::string(kFolder) + "/libORVBrenmarActiveX.so";
    EXPECT_NE(classes.find("@=\"" + control + "\"\n"), std::string::npos) << classes;
    EXPECT_NE(classes.find("@=\"" + control + ", 106\"\n"), std::string::npos) << classes;
    EXPECT_EQ(classes.find(stage), std::string::npos) << classes;

    // The schema folder, once the tree has one, comes along whole.
    const std::string schemas = std::string(ORV_SOURCE_DIR) + "/upgrade/RelaxNG";
    if (fs::is_directory(schemas)) {
        for (const auto& entry : fs::directory_iterator(schemas))
            EXPECT_TRUE(fs::exists(folder + "/RelaxNG/" + entry.path().filename().string()));
    }

    // A reinstall finds the value right and leaves the file alone; one that
    // must mend it keeps what the administrator wrote.
    const struct stat first = StatOf(hklm);
    ASSERT_TRUE(StageInstall(stage, &log)) << log;
    const struct stat second = StatOf(hklm);
    EXPECT_EQ(second.st_ino, first.st_ino);
    EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
    const std::string byHand = std::string("Windows Registry Editor Version 5.00\n\n; by hand\n[") +
                               kChromeKey + "]\n@=\"/old/orv.orvbrenmar.host.json\"\n";
    orvtest::WriteFile(hklm, byHand);
    ASSERT_TRUE(StageInstall(stage, &log)) << log;
    const std::string mended = orvtest::ReadFile(hklm);
    EXPECT_NE(mended.find("; by hand\n"), std::string::npos) << mended;
    EXPECT_NE(mended.find(std::string(kFolder) + "/orv.orvbrenmar.host.json"), std::string::npos)
        << mended;
    // Each reinstall noted what was already noted; the record holds it once.
    const std::string recordFile = stage + kPrefix + "/share/orv-brenmar-host/install_record.txt";
    const std::vector<std::string> record = orvtest::ReadLines(recordFile);
    EXPECT_EQ(std::set<std::string>(record.begin(), record.end()).size(), record.size())
        << orvtest::ReadFile(recordFile);

    // The uninstall takes away everything, registrations included, and
    // gives the administrator's value back.
    ASSERT_TRUE(StageInstall(stage, &log, 022, true)) << log;
    std::string left;
    for (const auto& [path, mode] : orvtest::ModesBelow(stage)) left += path + "\n";
    EXPECT_EQ(left, "/etc\n/etc/orv\n/etc/orv/HKLM.reg\n");
    EXPECT_EQ(orvtest::ReadFile(hklm), byHand);
    EXPECT_EQ(SystemSnapshot(), before) << "the uninstall changed something outside DESTDIR";
}

// What the maintenance tool does with an update: the release's new files
// come in, and what it does not list goes, as its delete list says.
void ApplyUpdate(const std::string& folder, const std::set<std::string>& release,
                 const std::map<std::string, std::string>& added) {
    std::vector<fs::path> deleted;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory() &&
            !release.count(entry.path().lexically_relative(folder).string()))
            deleted.push_back(entry.path());
    for (const fs::path& path : deleted) fs::remove(path);
    for (const auto& [name, bytes] : added) orvtest::WriteFile(folder + "/" + name, bytes);
}

// An install under a prefix of its own, with a second beside it and an
// update applied in between: the uninstall target finds the last install,
// an earlier one goes by its prefix, and neither takes the other's links,
// value or registration.
TEST(InstallLayout, UninstallFindsEachPrefixAndWhatAnUpdateAdded) {
    orvtest::TempFolder temp("orv-install");
    const std::string stage = temp.Path();
    std::string log;
    ASSERT_TRUE(StageInstall(stage, &log, 022, false, "/opt/orv-a")) << log;
    ASSERT_TRUE(StageInstall(stage, &log, 022, false, "/opt/orv-b")) << log;
    const std::string b = "/opt/orv-b/lib/orv-brenmar-host";
    // The release drops Pellick and brings a plug-in.
    std::set<std::string> release;
    for (const auto& entry : fs::recursive_directory_iterator(stage + b))
        if (!entry.is_directory())
            release.insert(entry.path().lexically_relative(stage + b).string());
    release.erase("Pellick");
    ApplyUpdate(stage + b, release, {{"plugins/libadded.so", "new"}});

    // The target takes the last install: B.
    ASSERT_TRUE(StageInstall(stage, &log, 022, true)) << log;
    EXPECT_FALSE(fs::exists(stage + "/opt/orv-b")) << log;
    const std::string a = "/opt/orv-a/lib/orv-brenmar-host";
    const std::string chrome =
        stage + "/etc/opt/chrome/native-messaging-hosts/orv.orvbrenmar.host.json";
    ASSERT_TRUE(fs::exists(chrome));
    EXPECT_EQ(fs::canonical(chrome), fs::canonical(stage + a + "/orv.orvbrenmar.host.json"));
    orv::platform::RegistryHive machine =
        orv::platform::RegistryHive::Parse(orvtest::ReadFile(stage + "/etc/orv/HKLM.reg"));
    ASSERT_NE(machine.FindValue(kChromeKey, ""), nullptr);
    EXPECT_EQ(machine.FindValue(kChromeKey, "")->Text(), a + "/orv.orvbrenmar.host.json");
    EXPECT_NE(orvtest::ReadFile(stage + "/etc/orv/HKCR.reg").find(a + "/libORVBrenmarActiveX.so"),
              std::string::npos);

    // A by its prefix: the stage is empty again.
    orvtest::ToolResult run =
        orvtest::RunProgram({CMAKE_PROGRAM, "-DPREFIX=/opt/orv-a", "-P",
                             std::string(ORV_BUILD_DIR) + "/install-test/build/OrvUninstall.cmake"},
                            {{"PATH", "/usr/bin:/bin"}, {"DESTDIR", stage}});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::string left;
    for (const auto& [path, mode] : orvtest::ModesBelow(stage)) left += path + "\n";
    EXPECT_EQ(left, "");
}

class InstalledHost : public BrowserEndToEnd {
  protected:
    void SetUp() override {
        BrowserEndToEnd::SetUp();
        stage_ = workDir_ + "/stage";
        std::string log;
        ASSERT_TRUE(StageInstall(stage_, &log)) << log;
        hostProgram_ = Folder(stage_) + "/ORVBrenmarHost";
        // The staged manifests name the host where the tree would go; its
        // Tamsel points them at the host where it is, as after a move.
        orvtest::ToolResult tamsel =
            orvtest::RunProgram({Folder(stage_) + "/Tamsel"}, {{"PATH", "/usr/bin:/bin"}});
        ASSERT_EQ(tamsel.exitCode, 0) << tamsel.output;
        orvtest::WriteFile(
            registryDir_ + "/HKLM.reg",
            "Windows Registry Editor Version 5.00\n\n[SOFTWARE\\ORV\\Orv BrenmarHost]\n"
            "\"UpdateEnabled\"=dword:00000000\n");
    }

    // Puts the staged system folder of the browser where the browser reads
    // its user manifests, in place of the one the session wrote.
    void UseInstalledManifests() {
        const bool chromium = GetParam() == BrowserKind::Chromium;
        const std::string user = workDir_ + (chromium ? "/profile/NativeMessagingHosts"
                                                      : "/home/.mozilla/native-messaging-hosts");
        const std::string system = stage_ + (chromium ? "/etc/chromium/native-messaging-hosts"
                                                      : "/usr/lib/mozilla/native-messaging-hosts");
        fs::remove_all(user);
        fs::create_directory_symlink(system, user);
    }

    std::string stage_;
};

TEST_P(InstalledHost, BrowserStartsTheInstalledHostThroughTheInstalledManifest) {
    Json::Value steps(Json::arrayValue);
    steps.append(Gate("linked"));
    steps.append(Step("connect"));
    steps.append(Gate("attached"));
    steps.append(
        CallStep(12, Call("ORVBrenmarHost", "GetNativeHostVersion", R"(["char[#2]","int*"])",
                          "[null,0]", R"(["p1 char[#2] string"])")));
    steps.append(Step("close"));
    Launch(steps);
    // The extension connects only after this gate, so the browser reads no
    // manifest before the installed ones are in place.
    UseInstalledManifests();
    server_->Open("linked");

    EXPECT_EQ(Result(1)["kind"].asString(), "connected");
    ExitWatch* host = AttachHost("attached");
    ASSERT_NE(host, nullptr);
    Json::Value response = Response(Result(3));
    EXPECT_EQ(response["function"]["name"].asString(), "GetNativeHostVersion");
    EXPECT_EQ(response["function"]["returnVal"], 0);
    EXPECT_EQ(response["function"]["outParamsVal"][0].asString(), "3.1.1.1");
    EXPECT_EQ(Result(4)["kind"].asString(), "disconnected");
    ExpectHostEnd(host, 0);
}

INSTANTIATE_TEST_SUITE_P(Browsers, InstalledHost,
                         ::testing::Values(BrowserKind::Chromium, BrowserKind::Firefox),
                         [](const auto& test) { return std::string(BrowserName(test.param)); });

}  // namespace
}  // namespace orv::e2e
