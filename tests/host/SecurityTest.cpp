/*
 * Tests caller verification by Security as root, with real processes. The fixture copies the probe
 * program three times: "chrome" into a folder only root can write, and a listed and an unlisted
 * copy into a folder anyone can write. It also writes a machine registry file that lists the
 * listed copy as a trusted browser. Start runs a copy in launch mode as the browser; the browser
 * starts the host command on two pipes and gives back the host's result line. The other tests call
 * ParseCallerOrigin and parts of Security directly: browser names, shell paths, and the trust of
 * an executable, together with the messages it logs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/Security.h"
#include "logging/Logger.h"
#include "platform/Spawn.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

namespace {

using namespace ORVBRENMARHOST_NAMESPACE;
namespace fs = std::filesystem;

// Runs a program with stdout on a pipe and gives what it wrote.
std::string RunCaptured(const std::vector<std::string>& command) {
    // The child's standard output is the write end. Because closeOthers is false, the child also
    // inherits every other open descriptor. The parent closes its own copy of the write end right
    // after the spawn; otherwise read would never see end of file. If pipe2 fails, the result is
    // empty.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    orv::platform::SpawnOptions options;
    options.argv = command;
    options.stdOut = orv::platform::ChildFd::From(out[1]);
    options.closeOthers = false;
    const orv::platform::SpawnResult started = orv::platform::Spawn(options);
    close(out[1]);
    std::string text;
    char buffer[4096];
    // When the spawn fails, there is nothing to read, so reading is skipped.
    for (ssize_t n; started && (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, n);
    close(out[0]);
    // Waits for the child so it does not stay behind as a zombie.
    if (started) orv::platform::WaitChild(started.pid);
    return text;
}

// overwrite_existing lets the disguised copy be made again for each case. Mode 0755 makes the copy
// runnable and writable only by its owner, which is root here.
void CopyProgram(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    chmod(to.c_str(), 0755);
}

// The host side runs in its own process, started by a copy of the probe
// that plays the browser from a folder whose ownership the case chooses.
class CallerVerification : public ::testing::Test {
  protected:
    // The registry and "chrome" folders are 0755, so only root can change them. The open folder is
    // 0777, and the trust test shows that a copy kept there is refused unless the machine list
    // names it. HKLM.reg names only listed_, under the TrustedBrowsers key.
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "root-owned browsers and machine settings need root";
        chmod(registry_.Path().c_str(), 0755);
        chmod(rootFolder_.Path().c_str(), 0755);
        chmod(openFolder_.Path().c_str(), 0777);
        chrome_ = rootFolder_.File("chrome");
        listed_ = openFolder_.File("firefox-listed");
        unlisted_ = openFolder_.File("opera-unlisted");
        for (const std::string* copy : {&chrome_, &listed_, &unlisted_})
            CopyProgram(ORV_SECURITY_PROBE, *copy);
        std::ofstream(registry_.File("HKLM.reg"))
            << "[SOFTWARE\\ORV\\Orv BrenmarHost\\TrustedBrowsers]\n\"Test\"=\"" << listed_
            << "\"\n";
        chmod(registry_.File("HKLM.reg").c_str(), 0644);
    }

    // "launcher pid|result line" of one start.
    std::string Start(const std::string& browser, const char* mode, std::vector<std::string> host) {
        // The log is removed so that Logged sees only what this start writes. ORV_TEST_LOG passes
        // to the browser and the host through the environment.
        unlink(log_.File("log.txt").c_str());
        std::vector<std::string> command{browser, "launch", mode};
        command.insert(command.end(), host.begin(), host.end());
        std::string text = RunCaptured(command);
        // The output must be "LAUNCHER <pid>\n" and then the host's line; "LAUNCHER " is 9
        // characters. For example, "LAUNCHER 4242\nOK 4242 1 abc\n" gives "OK <browser> 1 abc". A
        // line such as "OK 0 1 abc" does not start with the launcher's pid and is kept as it is.
        size_t end = text.find('\n');
        if (text.rfind("LAUNCHER ", 0) != 0 || end == std::string::npos)
            return "no launcher: " + text;
        std::string pid = text.substr(9, end - 9);
        std::string result = text.substr(end + 1);
        if (!result.empty() && result.back() == '\n') result.pop_back();
        // The browser's id stands as "<browser>" so that the table can say it.
        std::string marker = "OK " + pid + " ";
        if (result.rfind(marker, 0) == 0) result = "OK <browser> " + result.substr(marker.size());
        return result;
    }
    bool Logged(const std::string& text) {
        for (const std::string& line : orvtest::ReadLines(log_.File("log.txt")))
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    // The ScopedEnv members are declared after the folders because they are built from the
    // folders' paths, and members are initialized in declaration order.
    orvtest::TempFolder registry_, rootFolder_, openFolder_, log_;
    orvtest::ScopedEnv registryDir_{"ORV_REGISTRY_DIR", registry_.Path()},
        testLog_{"ORV_TEST_LOG", log_.File("log.txt")};
    std::string chrome_, listed_, unlisted_;
    const std::string probe_ = ORV_SECURITY_PROBE;
};

// Each case gives a browser copy, a launch mode, the host command, and the host's expected line.
// In viaShell, $0 is the probe and $1 is the origin. The results pair origin kind 1 with
// chrome-extension, 2 with the Firefox arguments and 3 with the control's arguments. Starts
// through a shell report browser id 0. A program between the two that is not a shell, such as
// timeout, is refused.
TEST_F(CallerVerification, RealProcessesOnTwoPipes) {
    const std::string origin = "chrome-extension://abcdefghijklmnop/";
    const std::string viaShell = "\"$0\" check \"$1\"; exit $?";  // the shell forks and waits
    struct Case {
        const char* what;
        const std::string& browser;
        const char* mode;
        std::vector<std::string> host;
        std::string result;
    } cases[] = {
        {"direct start by a root-owned browser",
         chrome_,
         "pipe",
         {probe_, "check", origin},
         "OK <browser> 1 abcdefghijklmnop"},
        {"direct start by a listed browser",
         listed_,
         "pipe",
         {probe_, "check", origin},
         "OK <browser> 1 abcdefghijklmnop"},
        {"untrusted browser",
         unlisted_,
         "pipe",
         {probe_, "check", origin},
         "ERR 10072 Invalid browser process signature."},
        {"through sh -c",
         chrome_,
         "pipe",
         {"/bin/sh", "-c", viaShell, probe_, origin},
         "OK 0 1 abcdefghijklmnop"},
        {"through bash -c",
         listed_,
         "pipe",
         {"/bin/bash", "-c", viaShell, probe_, origin},
         "OK 0 1 abcdefghijklmnop"},
        {"through another program",
         chrome_,
         "pipe",
         {"/usr/bin/timeout", "60", probe_, "check", origin},
         "ERR 10072 invalid cmd.exe path."},
        {"untrusted browser through the shell",
         unlisted_,
         "pipe",
         {"/bin/sh", "-c", viaShell, probe_, origin},
         "ERR 10072 Invalid browser process signature."},
        {"stdin not a pipe",
         chrome_,
         "null",
         {probe_, "check", origin},
         "ERR 10072 inClientPID != outClientPID"},
        {"the other end of stdin elsewhere",
         chrome_,
         "sibling",
         {probe_, "check", origin},
         "ERR 10072 inServerPID != outServerPID"},
        {"Firefox's arguments",
         listed_,
         "pipe",
         {probe_, "check", "/usr/lib/mozilla/native-messaging-hosts/orv.orvbrenmar.host.json",
          "host@orv.example"},
         "OK <browser> 2 host@orv.example"},
        {"the browser control's arguments",
         chrome_,
         "pipe",
         {probe_, "check", "--parent-window=0", "chrome-extension://ORVBrenmarActiveX/"},
         "OK <browser> 3 ORVBrenmarActiveX"},
    };
    // The description is printed beside any mismatch, so one failed case still lets the others
    // run.
    for (const Case& c : cases) EXPECT_EQ(Start(c.browser, c.mode, c.host), c.result) << c.what;
}

// Each Start removes the log, so every group of checks sees one start only. The shell path logs
// the browser's path and the shell's path, and /bin/sh appears as its canonical file. It also logs
// both checks as passed and the detected browser. The direct start takes the same-path branch and
// never detects a browser type.
TEST_F(CallerVerification, LogsTheStepsOfEachPath) {
    const std::string origin = "chrome-extension://abc/";
    ASSERT_EQ(
        Start(chrome_, "pipe", {"/bin/sh", "-c", "\"$0\" check \"$1\"; exit $?", probe_, origin}),
        "OK 0 1 abc");
    EXPECT_TRUE(Logged("INFO  Security - Security: argv[1]='chrome-extension://abc/'"));
    EXPECT_TRUE(Logged("GetBrowserAndCmdPID: browser filepath is: " + chrome_));
    EXPECT_TRUE(
        Logged("GetBrowserAndCmdPID: cmd filepath is: " + fs::canonical("/bin/sh").string()));
    EXPECT_TRUE(Logged("SecurityCheck: browser process signature verified."));
    EXPECT_TRUE(Logged("SecurityCheck: cmd.exe path verified."));
    EXPECT_TRUE(Logged("GetBrowser: detected browser: Chrome"));

    ASSERT_EQ(Start(chrome_, "pipe", {probe_, "check", origin}), "OK <browser> 1 abc");
    EXPECT_TRUE(Logged("SecurityCheck: client process path is the same as browser."));
    EXPECT_FALSE(Logged("GetBrowser: detected browser"));

    ASSERT_EQ(Start(unlisted_, "pipe", {probe_, "check", origin}),
              "ERR 10072 Invalid browser process signature.");
    EXPECT_TRUE(Logged("VerifyEmbeddedSignature: The signature of file '" + unlisted_ +
                       "' is present, but not trusted."));

    // With /dev/null as stdin, both the client pid and the server pid of stdin are missing, and
    // each missing pid is logged.
    ASSERT_EQ(Start(chrome_, "null", {probe_, "check", origin}),
              "ERR 10072 inClientPID != outClientPID");
    EXPECT_TRUE(Logged("GetBrowserAndCmdPID: unable to get client PID from STDIN handle"));
    EXPECT_TRUE(Logged("GetBrowserAndCmdPID: unable to get server PID from STDIN handle"));
}

// The list admits listed_ only while the registry folder is 0755 and the file is HKLM.reg. A 0777
// folder or the name HKCU.reg refuses it. The mode goes back to 0755 before the rename, so the
// last case tests only the hive's name.
TEST_F(CallerVerification, TrustedListCountsOnlyInRootsMachineHive) {
    const std::vector<std::string> host{probe_, "check", "chrome-extension://abc/"};
    ASSERT_EQ(Start(listed_, "pipe", host), "OK <browser> 1 abc");
    // The same list where a user could have written it.
    chmod(registry_.Path().c_str(), 0777);
    EXPECT_EQ(Start(listed_, "pipe", host), "ERR 10072 Invalid browser process signature.");
    chmod(registry_.Path().c_str(), 0755);
    // The user's hive cannot name a browser.
    fs::rename(registry_.File("HKLM.reg"), registry_.File("HKCU.reg"));
    EXPECT_EQ(Start(listed_, "pipe", host), "ERR 10072 Invalid browser process signature.");
}

// A program that deletes its own file and links that name to a trusted
// program is still judged by the file it runs.
TEST_F(CallerVerification, DeletedProgramLinkedToATrustedOne) {
    const std::string origin = "chrome-extension://abc/";
    // Disguise deletes the running file and leaves a symlink in its place, so a fresh copy is made
    // before each case and the link is removed after it. Both disguised browsers are refused, and
    // so is a program between the two that is linked to /bin/sh.
    const std::string disguised = openFolder_.File("disguised");
    struct Case {
        const char* what;
        const std::string browser;
        const std::string mode;
        std::vector<std::string> host;
        std::string result;
    } cases[] = {
        {"browser linked to a listed one",
         disguised,
         "disguise:" + listed_,
         {probe_, "check", origin},
         "ERR 10072 Invalid browser process signature."},
        {"browser linked to a root-owned one",
         disguised,
         "disguise:" + chrome_,
         {probe_, "check", origin},
         "ERR 10072 Invalid browser process signature."},
        {"program between linked to the shell",
         chrome_,
         "pipe",
         {disguised, "between", "/bin/sh", probe_, "check", origin},
         "ERR 10072 invalid cmd.exe path."},
    };
    for (const Case& c : cases) {
        CopyProgram(ORV_SECURITY_PROBE, disguised);
        EXPECT_EQ(Start(c.browser, c.mode.c_str(), c.host), c.result) << c.what;
        unlink(disguised.c_str());
    }
}

TEST(CallerOrigin, FromTheCommandLine) {
    struct Case {
        std::vector<std::wstring> args;  // after the program
        CallerOrigin::Kind kind;
        std::string id;
        std::string manifest;
    } cases[] = {
        {{L"chrome-extension://abcdefghijklmnop/"},
         CallerOrigin::ChromeExtension,
         "abcdefghijklmnop",
         ""},
        {{L"chrome-extension://abc/", L"--parent-window=0"},
         CallerOrigin::ChromeExtension,
         "abc",
         ""},
        {{L"--parent-window=0", L"chrome-extension://ORVBrenmarActiveX/"},
         CallerOrigin::BrowserControl,
         "ORVBrenmarActiveX",
         ""},
        // Only the control's own command line makes the control.
        {{L"chrome-extension://ORVBrenmarActiveX/"},
         CallerOrigin::ChromeExtension,
         "ORVBrenmarActiveX",
         ""},
        {{L"/home/u/.mozilla/native-messaging-hosts/h.json", L"{1234-5678}"},
         CallerOrigin::FirefoxExtension,
         "{1234-5678}",
         "/home/u/.mozilla/native-messaging-hosts/h.json"},
        {{L"chrome-extension://abc"}, CallerOrigin::None, "", ""},
        {{L"chrome-extension:///"}, CallerOrigin::None, "", ""},
        {{L"chrome-extension://a/b/"}, CallerOrigin::None, "", ""},
        {{L"relative.json", L"id"}, CallerOrigin::None, "", ""},
        {{L"/m.json", L"--flag"}, CallerOrigin::None, "", ""},
        {{}, CallerOrigin::None, "", ""},
        {{L"a", L"b", L"chrome-extension://abc/"}, CallerOrigin::None, "", ""},
    };
    for (const Case& c : cases) {
        // copy owns the wide strings while argv holds pointers to them. data() gives the non-const
        // wchar_t* the function takes.
        std::vector<std::wstring> copy{L"host"};
        copy.insert(copy.end(), c.args.begin(), c.args.end());
        std::vector<wchar_t*> argv;
        for (std::wstring& arg : copy) argv.push_back(arg.data());
        argv.push_back(nullptr);
        CallerOrigin origin = ParseCallerOrigin(static_cast<int>(copy.size()), argv.data());
        // Each wide character is narrowed by plain conversion, which is enough for these ASCII
        // arguments.
        std::string label =
            copy.size() > 1 ? std::string(copy[1].begin(), copy[1].end()) : "(none)";
        EXPECT_EQ(origin.kind, c.kind) << label;
        EXPECT_EQ(origin.extensionId, c.id) << label;
        EXPECT_EQ(origin.manifestPath, c.manifest) << label;
    }
}

// GetBrowser sets the browser type from the file name alone. msedge gives Edge Chromium, edge
// gives Edge, and an unknown name gives UnknownBrowser. CheckCmdPath accepts /bin/sh, its
// canonical path and /bin/bash. It refuses other programs, a bare "sh" and an empty path.
TEST(SecurityParts, BrowserNamesAndShells) {
    orvtest::LogRecorder recorder;
    SetLogOps(&recorder.Ops());
    std::wstring arg = L"chrome-extension://abc/";
    wchar_t* argv[] = {const_cast<wchar_t*>(L"host"), arg.data(), nullptr};
    {
        Security security(2, argv);
        EXPECT_EQ(security.GetCallerOrigin().kind, CallerOrigin::ChromeExtension);
        struct {
            const wchar_t* path;
            Security::BrowserType type;
        } browsers[] = {
            {L"/opt/google/chrome/chrome", Security::Chrome},
            {L"/usr/lib/chromium/chromium", Security::Chrome},
            {L"/usr/lib/opera/opera", Security::Opera},
            {L"/usr/lib/firefox-esr/firefox-esr", Security::Firefox},
            {L"/opt/microsoft/msedge/msedge", Security::EdgeChromium},
            {L"/opt/x/edge", Security::Edge},
            {L"/opt/x/MicrosoftEdge", Security::UnknownBrowser},  // the search keeps case
            {L"/opt/chrome/other", Security::UnknownBrowser},     // only the file name counts
        };
        for (const auto& b : browsers) {
            security.GetBrowser(b.path);
            EXPECT_EQ(security.GetBrowserType(), b.type)
                << std::string(b.path, b.path + std::wcslen(b.path));
        }
        std::string sh = fs::canonical("/bin/sh").string();
        std::wstring wideSh(sh.begin(), sh.end());
        EXPECT_TRUE(security.CheckCmdPath(L"/bin/sh"));
        EXPECT_TRUE(security.CheckCmdPath(wideSh.c_str()));
        EXPECT_TRUE(security.CheckCmdPath(L"/bin/bash"));
        EXPECT_FALSE(security.CheckCmdPath(L"/bin/true"));
        EXPECT_FALSE(security.CheckCmdPath(L"sh"));
        EXPECT_FALSE(security.CheckCmdPath(L""));
    }
    {
        wchar_t* four[] = {const_cast<wchar_t*>(L"host"), arg.data(), arg.data(), arg.data(),
                           nullptr};
        // Three arguments after the program name leave the origin as None and log "wrong argument
        // count" as an error.
        Security security(4, four);
        EXPECT_EQ(security.GetCallerOrigin().kind, CallerOrigin::None);
    }
    // The entries are copied before logging is detached from the recorder.
    std::vector<orvtest::LogEntry> entries = recorder.Entries();
    SetLogOps(nullptr);
    auto logged = [&](char level, const std::wstring& text) {
        for (const orvtest::LogEntry& e : entries)
            if (e.level == level && e.text == text) return true;
        return false;
    };
    EXPECT_TRUE(logged('I', L"Security: argv[1]='chrome-extension://abc/'"));
    EXPECT_TRUE(logged('I', L"GetBrowser: detected browser: Microsoft Edge Chromium"));
    EXPECT_TRUE(logged('I', L"GetBrowser: detected browser: unknown"));
    EXPECT_TRUE(logged('E', L"Security: wrong argument count."));
}

// A root-owned file with mode 0755 is trusted. Group write (0775), owner 65534 and a missing file
// are each refused. Each refusal logs two warnings: the signature wording, then the reason, in the
// case order. A trusted file logs no warning.
TEST(SecurityParts, ExecutableTrust) {
    ASSERT_EQ(geteuid(), 0u);
    orvtest::TempFolder folder;
    chmod(folder.Path().c_str(), 0755);
    std::string file = folder.File("browser");
    std::ofstream(file) << "x";
    orvtest::LogRecorder recorder;
    SetLogOps(&recorder.Ops());
    wchar_t* argv[] = {const_cast<wchar_t*>(L"host"), const_cast<wchar_t*>(L"x"), nullptr};
    struct Case {
        mode_t mode;
        uid_t owner;
        bool trusted;
    } cases[] = {
        {0755, 0, true},
        {0775, 0, false},
        {0755, 65534, false},
    };
    std::wstring wide(file.begin(), file.end());
    for (const Case& c : cases) {
        // The group is set to 0 as well, so only the owner changes from case to case.
        ASSERT_EQ(chown(file.c_str(), c.owner, 0), 0);
        chmod(file.c_str(), c.mode);
        Security security(2, argv);
        EXPECT_EQ(security.VerifyEmbeddedSignature(wide.c_str()), c.trusted) << c.mode;
    }
    Security security(2, argv);
    EXPECT_FALSE(security.VerifyEmbeddedSignature((wide + L".missing").c_str()));
    std::vector<orvtest::LogEntry> entries = recorder.Entries();
    SetLogOps(nullptr);
    std::vector<std::wstring> warnings;
    for (const orvtest::LogEntry& e : entries)
        if (e.level == 'W') warnings.push_back(e.text);
    // Each refusal: the Windows words, then the reason a person can mend.
    const std::wstring more = L"; the machine key's TrustedBrowsers names further browsers.";
    const std::vector<std::wstring> expected = {
        L"VerifyEmbeddedSignature: The signature of file '" + wide +
            L"' is present, but not trusted.",
        L"VerifyEmbeddedSignature: '" + wide + L"' is writable by others than root" + more,
        L"VerifyEmbeddedSignature: The file '" + wide + L"' is not signed.",
        L"VerifyEmbeddedSignature: '" + wide + L"' is not owned by root" + more,
        L"VerifyEmbeddedSignature: An unknown error occurred trying to verify the signature "
        L"of the '" +
            wide + L".missing' file.",
        L"VerifyEmbeddedSignature: '" + wide + L".missing' cannot be read" + more,
    };
    EXPECT_EQ(warnings, expected);
}

}  // namespace
