// The control as a page uses it: created through the class factory, given
// a site, called through IDispatch, told of messages through its sink, with
// a scripted stand-in in place of the host.
#include <dirent.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ControlHarness.h"
#include "Kestrix/ClassFactory.h"
#include "Kestrix/HostLink.h"
#include "Kestrix/HostLocator.h"
#include "Kestrix/KestrixModule.h"
#include "Kestrix/PageMessages.h"
#include "Kestrix/interface/ControlText.h"
#include "platform/Spawn.h"
#include "platform/com/ObjectSafety.h"
#include "platform/com/OleIids.h"
#include "support/JsonText.h"
#include "support/TestEncoding.h"

namespace orv::kestrix::test {
namespace {

// Expectations are encoded apart from the control's own encoder.
using orvtest::Base64;

// The base64 text an error of the control carries.
std::string ErrorContent(const std::string& description, const std::string& message) {
    // Description and message are joined with three spaces before encoding. For example, ("Unable
    // to get Host path.", "x") encodes "Kestrix: Description: Unable to get Host path.   Message:
    // x".
    return Base64("Kestrix: Description: " + description + "   Message: " + message);
}

// cmdline holds the arguments separated by NUL bytes. A process that is gone gives an empty
// vector, because the stream fails to open.
std::vector<std::string> CommandLine(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
}

// fd -> what it is, for a running process.
std::map<int, std::string> Descriptors(pid_t pid) {
    std::map<int, std::string> fds;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(folder.c_str());
    if (!dir) return fds;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[512] = {};
        ssize_t n = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        // The directory entry's name is the descriptor number.
        fds[std::atoi(entry->d_name)] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
    }
    closedir(dir);
    return fds;
}

bool NoChildren() { return orv::platform::HasNoChildren(); }

class ControlTest : public ::testing::Test {
  protected:
    // Shortens how long the link waits for a host it told to close before stopping it; the
    // misbehaving-host tests rely on this.
    void SetUp() override { HostLink::SetGraceForTesting(1500ms); }
    void TearDown() override {
        EXPECT_TRUE(WaitForModuleUnload()) << "a control or its host lives on";
    }

    // The echo stand-in's answer to the next message, as the bytes it got.
    std::string EchoedBytes(Page& page) {
        std::optional<std::string> echo = page.Next();
        if (!echo) return "<nothing>";
        EXPECT_EQ(Member(*echo, "type"), "echo") << *echo;
        return DecodeBase64(Member(*echo, "content"));
    }

    // The fixture's sandbox is built before site and lives for the whole test; the per-case
    // sandboxes below nest inside it.
    ControlSandbox sandbox;
    BrowserSite site{L"http://localhost:8080/app", URLZONE_INTRANET};
};

TEST_F(ControlTest, WithoutTheHostOneErrorIsQueuedAndNothingStarts) {
    const std::string manifest = sandbox.Root() + "/m.json";
    const std::string key =
        "[SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\orv.orvbrenmar.host]\n";
    // Each case gives user hive lines, machine hive lines, the manifest's text and the expected
    // message.
    struct Case {
        const char* name;
        std::string user, machine, manifestText, message;
    } cases[] = {
        {"no key", "", "", "", "CORVBrenmarControl: unable to get manifest path from registry."},
        // The user's key decides, even without a value and with a good machine key.
        {"user key without a value", key, key + "@=\"" + manifest + "\"\n",
         R"({"path":"/bin/true"})",
         "CORVBrenmarControl: unable to get manifest path from registry."},
        {"no manifest file", key + "@=\"" + manifest + "\"\n", "", "",
         "CORVBrenmarControl: unable to get host path from manifest."},
        {"manifest without path", key + "@=\"" + manifest + "\"\n", "", R"({"name":"x"})",
         "CORVBrenmarControl: unable to get host path from manifest."},
        {"manifest no JSON", key + "@=\"" + manifest + "\"\n", "", "{",
         "CORVBrenmarControl: unable to get host path from manifest."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh registry per case; when it ends, the fixture's sandbox gets its registry back.
        ControlSandbox registry;
        registry.AddUserSettings(c.user);
        registry.AddMachineSettings(c.machine);
        // Removed first, so a case without manifest text finds no file at all.
        std::remove(manifest.c_str());
        if (!c.manifestText.empty()) std::ofstream(manifest) << c.manifestText;

        Page page(&site);
        ASSERT_TRUE(page.Control());
        // The error is queued when the control is made, before the page calls anything.
        EXPECT_EQ(page.Available(), 1u);
        const std::optional<std::string> error = page.Get();
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, "{\"type\":\"error\",\"number\":11001,\"content\":\"" +
                              ErrorContent("Unable to get Host path.", c.message) + "\"}");
        EXPECT_EQ(page.HostPid(), -1);
        EXPECT_TRUE(NoChildren());
        // Nothing else follows, and an empty queue gives the empty string.
        EXPECT_EQ(page.Available(), 0u);
        // An empty queue answers the empty string, not a failed call.
        EXPECT_EQ(page.Get(), "");
    }
}

TEST_F(ControlTest, TheMachineKeyServesWhenTheUserHasNone) {
    const std::string host = sandbox.InstallStandIn("echo");
    // Move the user's key to the machine hive.
    std::ifstream user(sandbox.RegistryDir() + "/HKCU.reg");
    std::stringstream lines;
    lines << user.rdbuf();
    std::remove((sandbox.RegistryDir() + "/HKCU.reg").c_str());
    sandbox.AddMachineSettings(lines.str());

    Page page(&site);
    EXPECT_GT(page.HostPid(), 0);
    // A host started and no error was queued.
    EXPECT_EQ(page.Available(), 0u);
}

TEST_F(ControlTest, TheManifestsPathIsAbsoluteOrBesideTheManifest) {
    const std::string manifest = sandbox.Root() + "/m.json";
    Logger log(nullptr);
    struct Case {
        const char* path;
        std::string manifestPath;
        bool found;
        std::string host;
    } cases[] = {
        {"/opt/orv/ORVBrenmarHost", manifest, true, "/opt/orv/ORVBrenmarHost"},
        {"ORVBrenmarHost", manifest, true, sandbox.Root() + "/ORVBrenmarHost"},
        {"bin/ORVBrenmarHost", manifest, true, sandbox.Root() + "/bin/ORVBrenmarHost"},
        // A relative path needs the manifest's folder.
        {"ORVBrenmarHost", "m.json", false, ""},
        {"", manifest, false, ""},
    };
    // A relative path is joined to the manifest's folder. For example, "bin/ORVBrenmarHost" beside
    // Root/m.json gives Root/bin/ORVBrenmarHost. A bare "m.json" has no folder, so the lookup
    // fails and host stays empty.
    for (const Case& c : cases) {
        std::ofstream(manifest) << "{\"name\":\"orv.orvbrenmar.host\",\n\"path\":\"" << c.path
                                << "\"}\n";
        std::string host;
        EXPECT_EQ(GetHostFilePath(host, c.manifestPath, log), c.found) << c.path;
        EXPECT_EQ(host, c.host) << c.path;
    }
}

TEST_F(ControlTest, AHostThatCannotStartIsReported) {
    const std::string unspecified =
        "{\"type\":\"error\",\"number\":11010,\"content\":\"" +
        ErrorContent("Unspecified error",
                     "CreateHostProcess: could not start host process with CreateProcess.") +
        "\"}";
    // A path the host's command line cannot hold, and one with nothing there.
    std::string longFolder = sandbox.Root();
    while (longFolder.size() < 480) longFolder += "/" + std::string(60, 'd');
    std::filesystem::create_directories(longFolder);
    std::filesystem::create_symlink(ORV_STANDIN_HOST, longFolder + "/echo");
    // One host path too long for the command line, and one that does not exist. Both report the
    // same error, start no process and leave no child behind.
    for (const std::string& host : {longFolder + "/echo", sandbox.Root() + "/missing"}) {
        ControlSandbox box;
        box.InstallHost(host);
        Page page(&site);
        EXPECT_EQ(page.Get(), unspecified) << host;
        EXPECT_EQ(page.HostPid(), -1);
        EXPECT_TRUE(NoChildren());
    }
}

TEST_F(ControlTest, TheHostStartsAsABrowserStartsIt) {
    const std::string host = sandbox.InstallStandIn("echo");
    Page page(&site);
    const pid_t pid = page.HostPid();
    ASSERT_GT(pid, 0);
    // The page's text reaches the host byte for byte, é and ř included.
    const std::string confirm = R"({"type":"confirm","id":"5"})";
    EXPECT_EQ(page.Send(confirm), S_OK);
    EXPECT_EQ(EchoedBytes(page), confirm);
    const std::string accents = "{\"type\":\"call\",\"content\":\"\xC3\xA9\xC5\x99\"}";
    EXPECT_EQ(page.Send(accents), S_OK);
    EXPECT_EQ(EchoedBytes(page), accents);
    // Both echoes were announced, each on the page's thread.
    EXPECT_TRUE(page.Sink().OnOwnerThread());
    EXPECT_EQ(page.Sink().ReadyCount(), 2);

    // Asked once the host has answered, so it runs its own program by now.
    EXPECT_EQ(CommandLine(pid),
              (std::vector<std::string>{host, "--parent-window=0",
                                        "chrome-extension://ORVBrenmarActiveX/"}));
    // Two pipes, stderr on /dev/null, and none of the browser's descriptors.
    std::map<int, std::string> fds = Descriptors(pid);
    ASSERT_EQ(fds.size(), 3u);
    // A comparison at offset 0 checks that the link text starts with "pipe:".
    EXPECT_EQ(fds[0].rfind("pipe:", 0), 0u);
    EXPECT_EQ(fds[1].rfind("pipe:", 0), 0u);
    EXPECT_EQ(fds[2], "/dev/null");

    page.Release();
    // WaitFor pumps the page's apartment while the released control closes the host.
    EXPECT_TRUE(page.WaitFor([pid] { return ProcessGone(pid); }));
}

TEST_F(ControlTest, TheHostsTextReachesThePageUnchanged) {
    sandbox.InstallStandIn("utf8");
    Page page(&site);
    EXPECT_EQ(page.Next(), "{\"type\":\"text\",\"content\":\"\xC3\xA9 \xC5\x99\"}");
}

TEST_F(ControlTest, TheControlAnswersTheHostsExtensionIdRequest) {
    sandbox.InstallStandIn("extension");
    Page page(&site);
    // The host's first message asks for the extension id; the control answers it, and the host
    // reports that answer to the page.
    const std::optional<std::string> answer = page.Next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(Member(*answer, "type"), "answer");
    EXPECT_EQ(DecodeBase64(Member(*answer, "content")),
              R"({"type":"directive","content":{"extensionID":"ORVBrenmarActiveX"}})");
    // The request itself never reached the page.
    EXPECT_EQ(page.Sink().ReadyCount(), 1);
    EXPECT_EQ(page.Available(), 0u);
}

TEST_F(ControlTest, SomeDirectivesAreAnsweredWithoutTheHost) {
    sandbox.InstallStandIn("echo");
    Page page(&site);
    const std::pair<std::string, std::string> cases[] = {
        {R"({"type":"directive","content":"connectExtension"})",
         R"({"type":"directive","content":"connectExtension"})"},
        {R"({"type":"directive","content":"extensionVersion"})",
         R"({"type":"directive","content":{"extensionVersion":"1.4.0.0"}})"},
    };
    // Each directive adds exactly one announcement: 1 after the first case, 2 after the second.
    int ready = 0;
    for (const auto& [directive, answer] : cases) {
        EXPECT_EQ(page.Send(directive), S_OK);
        // Told at once, on the page's thread, before SendMessage returned.
        EXPECT_EQ(page.Sink().ReadyCount(), ++ready);
        EXPECT_EQ(page.Available(), 1u);
        EXPECT_EQ(page.Get(), answer);
    }
    // The host got neither: its first echo is of the next message.
    const std::string confirm = R"({"type":"confirm","id":"1"})";
    page.Send(confirm);
    EXPECT_EQ(EchoedBytes(page), confirm);
    EXPECT_EQ(page.Available(), 0u);
}

TEST_F(ControlTest, AnUnknownDirectiveFailsAndClosesTheHost) {
    sandbox.InstallStandIn("echo");
    Page page(&site);
    const pid_t pid = page.HostPid();
    // An unknown directive both fails the call and queues an 11006 error.
    EXPECT_EQ(page.Send(R"({"type":"directive","content":"close"})"), E_FAIL);
    EXPECT_EQ(page.Get(), "{\"type\":\"error\",\"number\":11006,\"content\":\"" +
                              ErrorContent("Error when reading or writing message from or to "
                                           "the Host.",
                                           "SendMessage: unknown directive.") +
                              "\"}");
    // The control told the host to close; its end is expected, not an error.
    EXPECT_TRUE(page.WaitFor([pid] { return ProcessGone(pid); }));
    EXPECT_EQ(page.Available(), 0u);
    // A failed control stays failed.
    EXPECT_EQ(page.Send(R"({"type":"confirm","id":"1"})"), E_FAIL);
    // Later sends fail at once and queue another 11006 error.
    EXPECT_EQ(Member(*page.Get(), "number"), "11006");
}

TEST_F(ControlTest, MessagesToTheHostUpToItsLimit) {
    sandbox.InstallStandIn("echo");
    Page page(&site);
    // The head is 26 bytes and the tail 2, so a size of 4194304 gets 4194276 'A's. The EXPECT
    // checks the arithmetic.
    auto messageOf = [](size_t size) {
        std::string head = R"({"type":"call","content":")";
        std::string message = head + std::string(size - head.size() - 2, 'A') + "\"}";
        EXPECT_EQ(message.size(), size);
        return message;
    };
    // 4194304 bytes is accepted and one byte more is refused before anything is written.
    EXPECT_EQ(page.Send(messageOf(4194304)), S_OK);
    // A longer limit, because the host echoes the whole 4 MiB back.
    const std::optional<std::string> echo = page.Next(30s);
    ASSERT_TRUE(echo);
    EXPECT_EQ(Member(*echo, "length"), "4194304");

    EXPECT_EQ(page.Send(messageOf(4194305)), E_FAIL);
    EXPECT_EQ(page.Get(), "{\"type\":\"error\",\"number\":11006,\"content\":\"" +
                              ErrorContent("Error when reading or writing message from or to "
                                           "the Host.",
                                           "maximum host input message size exceeded.") +
                              "\"}");
}

TEST_F(ControlTest, TheHostsEndGivesExactlyOneError) {
    sandbox.InstallStandIn("exit");
    Page page(&site);
    const pid_t pid = page.HostPid();
    ASSERT_GT(pid, 0);
    // The control's reader ends with the host: only the control's own lock stays.
    EXPECT_TRUE(
        page.WaitFor([pid] { return ProcessGone(pid) && CKestrixModule::LockCount() == 1; }));
    // Pumps for 200 ms with a predicate that never holds, so a second error, if queued, would land
    // before the counts are checked.
    page.WaitFor([] { return false; }, 200ms);
    EXPECT_EQ(page.Available(), 1u);
    EXPECT_EQ(page.Sink().ReadyCount(), 1);
    EXPECT_TRUE(page.Sink().OnOwnerThread());
    EXPECT_EQ(page.Get(), "{\"type\":\"error\",\"number\":11006,\"content\":\"" +
                              ErrorContent("Error when reading or writing message from or to "
                                           "the Host.",
                                           "ReadFromHostSTDOUT: could not fetch message length.") +
                              "\"}");
}

TEST_F(ControlTest, AHostThatMisbehavesEndsWithOneError) {
    const std::string hostIo = "Error when reading or writing message from or to the Host.";
    struct Case {
        const char* mode;
        // Cases with send set first wait for the host's deaf notice and then write once.
        bool send;  // the page sends a message first
        int number;
        std::string error;
    } cases[] = {
        {"oversize", false, 11006,
         ErrorContent(hostIo, "ReadFromHostSTDOUT: message longer than the host may send.")},
        {"empty", false, 11007,
         ErrorContent("Wrong format of Directive message.",
                      "unable to parse message from the page")},
        // A write that fails after SendMessage returned still reaches the page.
        {"deaf", true, 11006, ErrorContent(hostIo, "WriteToHostSTDIN: could not write to file.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ControlSandbox box;
        box.InstallStandIn(c.mode);
        Page page(&site);
        const pid_t pid = page.HostPid();
        if (c.send) {
            // Once the host no longer reads, the page's message cannot be written.
            EXPECT_EQ(page.Next(), R"({"type":"deaf"})");
            EXPECT_EQ(page.Send(R"({"type":"confirm","id":"1"})"), S_OK);
        }
        EXPECT_EQ(page.Next(), "{\"type\":\"error\",\"number\":" + std::to_string(c.number) +
                                   ",\"content\":\"" + c.error + "\"}");
        // The host ignores "close"; it is stopped after the grace time.
        EXPECT_TRUE(page.WaitFor([pid] { return ProcessGone(pid); }));
        EXPECT_EQ(page.Available(), 0u);
    }
}

TEST_F(ControlTest, AStandardExceptionReachesThePageAsBase64) {
    sandbox.InstallStandIn("echo");
    Page page(&site);
    // A directive whose content is no text cannot be read as one.
    EXPECT_EQ(page.Send(R"({"type":"directive","content":{"a":1}})"), E_FAIL);
    const std::optional<std::string> error = page.Get();
    ASSERT_TRUE(error);
    EXPECT_EQ(Member(*error, "number"), "11010");
    const std::string content = Member(*error, "content");
    // Encoding the decoded bytes again gives the same text, so the content is base64 in canonical
    // form.
    EXPECT_EQ(Base64(DecodeBase64(content)), content);
    EXPECT_EQ(DecodeBase64(content).rfind("standard exception: ", 0), 0u) << DecodeBase64(content);
}

TEST_F(ControlTest, TheSiteLockJudgesThePagesAddress) {
    struct Case {
        const wchar_t* url;
        HRESULT result;
    } cases[] = {
        {L"http://localhost:8080/app", S_OK},
        {L"https://localhost/", S_OK},
        {L"https://localhost.evil.example/", E_FAIL},
        // Taken as written: an escaped '/' or '@' does not make localhost the host.
        {L"http://localhost%2f@evil.example/", E_FAIL},
        {L"http://localhost%40evil.example/", E_FAIL},
    };
    for (const Case& c : cases) {
        // Trusted, so Page asks nothing; the test asks the question itself and reads the lock's
        // answer.
        BrowserSite page(c.url, URLZONE_INTERNET);
        Page script(&page, Container::Trusted);
        auto safety = ComPtr<IDispatch>(script.Control()).As<IObjectSafety>(IID_IObjectSafety);
        ASSERT_TRUE(safety);
        EXPECT_EQ(
            safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_CALLER,
                                              INTERFACESAFE_FOR_UNTRUSTED_CALLER),
            c.result)
            << std::wstring(c.url);
    }
}

TEST_F(ControlTest, TheHostStartsOnlyOnceThePageMayUseTheControl) {
    const std::string confirm = R"({"type":"confirm","id":"1"})";
    const std::string noHost =
        "{\"type\":\"error\",\"number\":11006,\"content\":\"" +
        ErrorContent("Error when reading or writing message from or to the Host.",
                     "WriteToHostSTDIN: could not write to file.") +
        "\"}";
    // The page's first use, by name as a script calls, or through the vtable.
    enum class FirstCall { Send, Get, Available, VtableAvailable };
    struct Case {
        const char* name;
        const wchar_t* url;
        Container container;
        DWORD enabled;  // what the browser's question enables
        FirstCall first;
        HRESULT safety;
        // startsAtOnce: the host starts as soon as the page's question is approved. getsHost: a
        // host starts at all, at the latest on the first call.
        bool startsAtOnce, getsHost;
    } cases[] = {
        {"approved page", L"http://localhost:8080/app", Container::AsksSafety, 1, FirstCall::Send,
         S_OK, true, true},
        // The lock approves the name, not the address.
        {"refused page", L"http://127.0.0.1:8080/app", Container::AsksSafety, 1, FirstCall::Send,
         E_FAIL, false, false},
        {"refused page, polling", L"https://evil.example/", Container::AsksSafety, 1,
         FirstCall::Available, E_FAIL, false, false},
        // A container that never asks trusts the control, whatever its page.
        {"trusted, send", L"https://evil.example/", Container::Trusted, 1, FirstCall::Send, S_FALSE,
         false, true},
        {"trusted, get", L"http://localhost/", Container::Trusted, 1, FirstCall::Get, S_FALSE,
         false, true},
        {"trusted, available", L"http://localhost/", Container::Trusted, 1, FirstCall::Available,
         S_FALSE, false, true},
        {"trusted, vtable", L"http://localhost/", Container::Trusted, 1, FirstCall::VtableAvailable,
         S_FALSE, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControlSandbox box;
        box.InstallStandIn("echo");
        BrowserSite browser(c.url, URLZONE_INTERNET);
        Page page(&browser, c.container);
        EXPECT_EQ(page.SafetyAnswer(), c.safety);
        // A container that never asks leaves the start to the first call, whatever kind that call
        // is.
        EXPECT_EQ(page.HostPid() > 0, c.startsAtOnce);
        if (!c.startsAtOnce) {
            EXPECT_TRUE(NoChildren());
        }

        switch (c.first) {
            case FirstCall::Send:
                EXPECT_EQ(page.Send(confirm), c.getsHost ? S_OK : E_FAIL);
                break;
            case FirstCall::Get:
                EXPECT_EQ(page.Get(), "");
                break;
            case FirstCall::Available:
                EXPECT_EQ(page.Available(), 0u);
                break;
            case FirstCall::VtableAvailable: {
                // Calls MessageAvailable through the interface table, not through Invoke. n is
                // preset to 7 so the test sees it overwritten.
                auto control = ComPtr<IDispatch>(page.Control())
                                   .As<IORVBrenmarControl>(IID_IORVBrenmarControl);
                UINT n = 7;
                EXPECT_EQ(control->MessageAvailable(&n), S_OK);
                EXPECT_EQ(n, 0u);
                break;
            }
        }
        const pid_t pid = page.HostPid();
        // A refused control queues the missing-host error for each send. A Send as first call has
        // queued one already, so it is read before the second send.
        if (!c.getsHost) {
            // Without a host a message has nowhere to go; nothing started.
            if (c.first == FirstCall::Send) {
                EXPECT_EQ(page.Get(), noHost);
            }
            EXPECT_EQ(page.Send(confirm), E_FAIL);
            EXPECT_EQ(page.Get(), noHost);
            EXPECT_EQ(pid, -1);
            EXPECT_TRUE(NoChildren());
            EXPECT_EQ(box.StandInStarts("echo"), 0);
            continue;
        }
        ASSERT_GT(pid, 0);
        if (c.first != FirstCall::Send) {
            EXPECT_EQ(page.Send(confirm), S_OK);
        }
        EXPECT_EQ(EchoedBytes(page), confirm);
        // Asked again and called again, it still has its one host.
        ComPtr<IDispatch>(page.Control())
            .As<IObjectSafety>(IID_IObjectSafety)
            ->SetInterfaceSafetyOptions(IID_IDispatch, 1, 1);
        EXPECT_EQ(page.Send(confirm), S_OK);
        EXPECT_EQ(EchoedBytes(page), confirm);
        EXPECT_EQ(page.HostPid(), pid);
        EXPECT_EQ(box.StandInStarts("echo"), 1);
        page.Release();
        EXPECT_TRUE(WaitForModuleUnload());
        EXPECT_TRUE(ProcessGone(pid));
    }
}

TEST_F(ControlTest, ARefusedControlNeverStartsAHost) {
    sandbox.InstallStandIn("echo");
    BrowserSite browser(L"https://evil.example/", URLZONE_INTERNET);
    Page page(&browser);
    ASSERT_EQ(page.SafetyAnswer(), E_FAIL);
    auto safety = ComPtr<IDispatch>(page.Control()).As<IObjectSafety>(IID_IObjectSafety);
    // Its browser goes on to an approved page: the lock now says yes, but the
    // control that was refused stays without a host.
    browser.Navigate(L"http://localhost/", URLZONE_INTRANET);
    // After navigation the lock approves the new address, but the control once refused stays
    // without a host.
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, 1, 1), S_OK);
    EXPECT_EQ(page.Send(R"({"type":"confirm","id":"1"})"), E_FAIL);
    // Answers of the control's own still come.
    EXPECT_EQ(page.Send(R"({"type":"directive","content":"connectExtension"})"), S_OK);
    // Two messages wait: the error from the failed send and the control's own connectExtension
    // answer.
    EXPECT_EQ(page.Available(), 2u);
    EXPECT_EQ(page.HostPid(), -1);
    // Released first, so the page's Release drops the control's last reference.
    safety.Reset();
    page.Release();
    EXPECT_TRUE(NoChildren());
    EXPECT_EQ(sandbox.StandInStarts("echo"), 0);
}

TEST_F(ControlTest, ConsentWithoutTheSafeOptionLeavesTheStartToTheFirstCall) {
    sandbox.InstallStandIn("echo");
    Page page(&site, Container::Trusted);
    auto safety = ComPtr<IDispatch>(page.Control()).As<IObjectSafety>(IID_IObjectSafety);
    // Questions about other interfaces, or that enable nothing, start nothing
    // and refuse nothing.
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IObjectSafety, 2, 2), E_FAIL);
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, 1, 0), S_OK);
    EXPECT_EQ(page.HostPid(), -1);
    const std::string confirm = R"({"type":"confirm","id":"1"})";
    EXPECT_EQ(page.Send(confirm), S_OK);
    EXPECT_EQ(EchoedBytes(page), confirm);
    EXPECT_EQ(sandbox.StandInStarts("echo"), 1);
}

// A cookie request as a page sends it.
std::string CookieRequest(const std::string& list) {
    // The list is passed as one JSON text in inParamsVal[0], the value the control replaces with
    // cookie data.
    Json::Value call;
    call["library"] = "pki";
    call["function"]["name"] = "Login";
    call["function"]["inParamsVal"].append(list);
    return R"({"id":"4","type":"directive","purpose":"cookie","content":")" +
           Base64(orvtest::JsonText(call)) + "\"}";
}

TEST_F(ControlTest, CookieRequestsAreCompletedForThePagesOrigin) {
    sandbox.InstallStandIn("echo");
    BrowserSite shop(L"https://shop.example/basket", URLZONE_INTERNET);
    shop.SetCookie(L"https://shop.example/", L"a", L"a=secret-one");
    shop.SetCookie(L"https://shop.example/api", L"b", L"b=secret-two");
    Page page(&shop, Container::Trusted);
    EXPECT_EQ(page.Send(CookieRequest(R"([{"url":"https://shop.example/","name":"a"},)"
                                      R"({"url":"https://shop.example/api","name":"b"}])")),
              S_OK);
    // The control forwards the request to the host as a call with the same id. The cookie values
    // are joined with "; " in the list's order.
    const std::string forwarded = EchoedBytes(page);
    EXPECT_EQ(Member(forwarded, "type"), "call");
    EXPECT_EQ(Member(forwarded, "id"), "4");
    const std::optional<Json::Value> description =
        orvtest::ParseJson(DecodeBase64(Member(forwarded, "content")));
    ASSERT_TRUE(description);
    EXPECT_EQ((*description)["function"]["inParamsVal"][0], "a=secret-one; b=secret-two");

    // Neither the values nor the page's message went to the log.
    const std::string log = ControlSandbox::ReadControlLog();
    EXPECT_EQ(log.find("secret-"), std::string::npos);
    EXPECT_EQ(log.find("shop.example/api\",\"name"), std::string::npos);
}

TEST_F(ControlTest, CookieRequestsThatFail) {
    BrowserSite shop(L"https://shop.example/basket", URLZONE_INTERNET);
    shop.SetCookie(L"https://shop.example/", L"a", L"a=1");
    shop.SetCookie(L"https://bank.example/", L"s", L"s=2");
    struct Case {
        const char* list;
        int number;
        std::string description, message;
    } cases[] = {
        {"[]", 11007, "Wrong format of Directive message.", "inParamsVal empty"},
        {R"([{"url":"https://shop.example/","name":"missing"}])", 11008, "Error retrieving cookie.",
         "unable to retrieve cookie"},
        // Another site's cookies, HttpOnly ones among them, are not the page's.
        {R"([{"url":"https://bank.example/","name":"s"}])", 11008, "Error retrieving cookie.",
         "GetCookieData: the address is not of the page's origin."},
        {R"([{"url":"http://shop.example/","name":"a"}])", 11008, "Error retrieving cookie.",
         "GetCookieData: the address is not of the page's origin."},
        {"[{", 11009, "Error parsing message.", "could not parse inParamsValStr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        ControlSandbox box;
        box.InstallStandIn("echo");
        Page page(&shop, Container::Trusted);
        EXPECT_EQ(page.Send(CookieRequest(c.list)), E_FAIL);
        const pid_t pid = page.HostPid();
        EXPECT_GT(pid, 0);
        EXPECT_EQ(page.Get(), "{\"type\":\"error\",\"number\":" + std::to_string(c.number) +
                                  ",\"content\":\"" + ErrorContent(c.description, c.message) +
                                  "\"}");
        EXPECT_TRUE(page.WaitFor([pid] { return ProcessGone(pid); }));
    }
    // shop lives across all cases, and the other site's address was never put to the store: the
    // origin check comes before the question.
    for (const std::wstring& url : shop.AskedUrls()) EXPECT_NE(url, L"https://bank.example/");
}

// The browser answers cookie questions from its event loop, later: the page's
// call has returned by then, and the control may be gone.
TEST_F(ControlTest, CookieAnswersThatComeLater) {
    BrowserSite shop(L"https://shop.example/basket", URLZONE_INTERNET);
    shop.SetCookie(L"https://shop.example/", L"a", L"a=1");
    shop.HoldAnswers(true);
    const std::string good = CookieRequest(R"([{"url":"https://shop.example/","name":"a"}])");
    const std::string confirm = R"({"type":"confirm","id":"7"})";
    {
        SCOPED_TRACE("answered");
        sandbox.InstallStandIn("echo");
        Page page(&shop, Container::Trusted);
        EXPECT_EQ(page.Send(good), S_OK);
        // The request now waits on the store's answer.
        EXPECT_EQ(shop.HeldCount(), 1u);
        // What the page sends next waits behind the request: the host gets
        // the page's messages in the page's order.
        EXPECT_EQ(page.Send(confirm), S_OK);
        // Nothing reaches the page within 300 ms: the confirm waits behind the unanswered request.
        EXPECT_FALSE(page.WaitFor([&] { return page.Available() > 0; }, 300ms));
        shop.AnswerHeld();
        // After the answer, the host gets the completed call first and the confirm second.
        EXPECT_EQ(Member(EchoedBytes(page), "type"), "call");
        EXPECT_EQ(EchoedBytes(page), confirm);
    }
    {
        SCOPED_TRACE("nothing found");
        ControlSandbox box;
        box.InstallStandIn("echo");
        Page page(&shop, Container::Trusted);
        const std::string missing =
            CookieRequest(R"([{"url":"https://shop.example/","name":"missing"}])");
        EXPECT_EQ(page.Send(missing), S_OK);
        EXPECT_EQ(page.Send(confirm), S_OK);
        const pid_t pid = page.HostPid();
        shop.AnswerHeld();
        // The error comes as a message, announced; what waited is not sent.
        EXPECT_EQ(page.Sink().ReadyCount(), 1);
        EXPECT_EQ(Member(*page.Get(), "number"), "11008");
        EXPECT_TRUE(page.WaitFor([pid] { return ProcessGone(pid); }));
        EXPECT_EQ(page.Available(), 0u);
    }
    {
        SCOPED_TRACE("control gone");
        ControlSandbox box;
        box.InstallStandIn("echo");
        Page page(&shop, Container::Trusted);
        EXPECT_EQ(page.Send(good), S_OK);
        const pid_t pid = page.HostPid();
        // The control is released while the store still holds its question, and the host ends
        // meanwhile.
        page.Release();
        EXPECT_TRUE(page.WaitFor([pid] { return ProcessGone(pid); }));
        // The late answer finds nothing to complete.
        shop.AnswerHeld();
    }
}

// Only a page the lock refuses blocks the host: a question the control
// never answers yes to (safe for untrusted data) does not.
TEST_F(ControlTest, ARefusedDataSafetyQuestionLeavesTheHostToTheScriptingOne) {
    sandbox.InstallStandIn("echo");
    Page page(&site, Container::Trusted);
    auto safety = ComPtr<IDispatch>(page.Control()).As<IObjectSafety>(IID_IObjectSafety);
    // The untrusted-data bit alone, or together with the caller bit (3 = 1 | 2), is refused and
    // starts nothing. The caller bit alone is approved, and the host starts then.
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_DATA,
                                                INTERFACESAFE_FOR_UNTRUSTED_DATA),
              E_FAIL);
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, 3, 3), E_FAIL);
    EXPECT_EQ(page.HostPid(), -1);
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, 1, 1), S_OK);
    EXPECT_GT(page.HostPid(), 0);
    const std::string confirm = R"({"type":"confirm","id":"1"})";
    EXPECT_EQ(page.Send(confirm), S_OK);
    EXPECT_EQ(EchoedBytes(page), confirm);
}

// The host link's log: each message read and written, step by step.
TEST_F(ControlTest, TheLinkLogsEachMessage) {
    sandbox.InstallStandIn("echo");
    // The log is shared by the whole process, so only text written after this offset is counted.
    const size_t before = ControlSandbox::ReadControlLog().size();
    Page page(&site);
    for (const char* id : {"1", "2"}) {
        const std::string confirm = std::string(R"({"type":"confirm","id":")") + id + "\"}";
        EXPECT_EQ(page.Send(confirm), S_OK);
        EXPECT_EQ(EchoedBytes(page), confirm);
    }
    const std::string log = ControlSandbox::ReadControlLog().substr(before);
    // The search resumes one byte after each hit, so overlapping hits count too.
    auto count = [&log](const std::string& text) {
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    // Once per message read from the host, the two lines before its length.
    EXPECT_GE(count("ReadFromHostSTDOUT: start\n"), 2);
    EXPECT_EQ(count("ReadFromHostSTDOUT: start\n"),
              count("ReadFromHostSTDOUT: reading message length\n"));
    EXPECT_EQ(count("ReadFromHostSTDOUT: reading message length\n"),
              count("ReadFromHostSTDOUT: reading message of length: "));
    // The length is logged as written before the message is.
    const size_t length = log.rfind("WriteToHostSTDIN: message length(27) successfully written");
    ASSERT_NE(length, std::string::npos);
    EXPECT_NE(log.find("WriteToHostSTDIN: successful", length), std::string::npos);
}

TEST_F(ControlTest, InterfacesTheControlAnswers) {
    // A control with no site; only its interfaces are asked about.
    Page page(nullptr);
    IDispatch* control = page.Control();
    ASSERT_TRUE(control);
    struct Case {
        const char* name;
        const IID* iid;
        HRESULT result;
    } cases[] = {
        {"IORVBrenmarControl", &IID_IORVBrenmarControl, S_OK},
        {"IDispatch", &IID_IDispatch, S_OK},
        {"IUnknown", &IID_IUnknown, S_OK},
        {"ISupportErrorInfo", &IID_ISupportErrorInfo, S_OK},
        {"IConnectionPointContainer", &IID_IConnectionPointContainer, S_OK},
        {"IObjectWithSite", &IID_IObjectWithSite, S_OK},
        {"IObjectSafety", &IID_IObjectSafety, S_OK},
        {"IObjectSafetySiteLock", &IID_IObjectSafetySiteLock, S_OK},
        // No form here: in-place activation, views, data transfer, class info.
        {"IViewObjectEx", &IID_IViewObjectEx, E_NOINTERFACE},
        {"IViewObject2", &IID_IViewObject2, E_NOINTERFACE},
        {"IViewObject", &IID_IViewObject, E_NOINTERFACE},
        {"IOleInPlaceObjectWindowless", &IID_IOleInPlaceObjectWindowless, E_NOINTERFACE},
        {"IOleInPlaceObject", &IID_IOleInPlaceObject, E_NOINTERFACE},
        {"IOleWindow", &IID_IOleWindow, E_NOINTERFACE},
        {"IOleInPlaceActiveObject", &IID_IOleInPlaceActiveObject, E_NOINTERFACE},
        {"IOleControl", &IID_IOleControl, E_NOINTERFACE},
        {"IDataObject", &IID_IDataObject, E_NOINTERFACE},
        {"IProvideClassInfo", &IID_IProvideClassInfo, E_NOINTERFACE},
        {"IProvideClassInfo2", &IID_IProvideClassInfo2, E_NOINTERFACE},
        {"IOleObject", &IID_IOleObject, E_NOINTERFACE},
        {"IPersistStreamInit", &IID_IPersistStreamInit, E_NOINTERFACE},
        {"IClassFactory", &IID_IClassFactory, E_NOINTERFACE},
    };
    ComPtr<IUnknown> identity;
    ASSERT_EQ(control->QueryInterface(IID_IUnknown, identity.PutVoid()), S_OK);
    for (const Case& c : cases) {
        ComPtr<IUnknown> got;
        EXPECT_EQ(control->QueryInterface(*c.iid, got.PutVoid()), c.result) << c.name;
        // A pointer comes back exactly when the call succeeds, and stays null on refusal.
        EXPECT_EQ(static_cast<bool>(got), c.result == S_OK) << c.name;
        if (!got) continue;
        // Every interface leads back to the one IUnknown.
        ComPtr<IUnknown> back;
        // COM requires the same IUnknown from every interface of one object, and this checks that
        // rule.
        got->QueryInterface(IID_IUnknown, back.PutVoid());
        EXPECT_EQ(back.Get(), identity.Get()) << c.name;
    }
    auto errors = page.Control()
                      ? ComPtr<IDispatch>(control).As<ISupportErrorInfo>(IID_ISupportErrorInfo)
                      : ComPtr<ISupportErrorInfo>();
    ASSERT_TRUE(errors);
    // Error info is offered for the control's own interface and not for plain IDispatch.
    EXPECT_EQ(errors->InterfaceSupportsErrorInfo(IID_IORVBrenmarControl), S_OK);
    EXPECT_EQ(errors->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
}

// A controlling object for aggregation: it counts its own references.
class Outer final : public IUnknown {
  public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown) {
            AddRef();
            *object = this;
            return S_OK;
        }
        return inner ? inner->QueryInterface(riid, object) : E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    ULONG refs = 1;
    ComPtr<IUnknown> inner;
};

TEST_F(ControlTest, AnAggregatedControlDelegatesToItsOuterObject) {
    std::shared_ptr<Apartment> apartment = Apartment::Enter();
    ComPtr<IClassFactory> factory;
    // The factory is taken straight from the linked code, not through the loaded library.
    ASSERT_EQ(GetControlClassFactory(IID_IClassFactory, factory.PutVoid()), S_OK);
    Outer outer;
    void* raw = nullptr;
    // With an outer object, only the inner IUnknown may be asked for; any other interface is
    // refused.
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IDispatch, &raw), CLASS_E_NOAGGREGATION);
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, outer.inner.PutVoid()), S_OK);
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(outer.QueryInterface(IID_IDispatch, dispatch.PutVoid()), S_OK);
    // The interface's references are the outer object's.
    EXPECT_EQ(outer.refs, 2u);
    ComPtr<IUnknown> identity;
    dispatch->QueryInterface(IID_IUnknown, identity.PutVoid());
    // Asked for IUnknown, the inner interface answers with the outer object, not its own identity.
    EXPECT_EQ(identity.Get(), &outer);
    identity.Reset();
    dispatch.Reset();
    EXPECT_EQ(outer.refs, 1u);
    outer.inner.Reset();
    factory.Reset();
    // Runs whatever the apartment still has queued, now that the control and factory are gone.
    apartment->RunPending();
}

}  // namespace
}  // namespace orv::kestrix::test
