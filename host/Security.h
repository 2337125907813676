// Verification of the processes at the other ends of the host's pipes before
// any message is read: a trusted browser, started directly or through the
// system shell. Every failure is HostException kHostSecurity.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "logging/HostNamespace.h"
#include "platform/Processes.h"

namespace ORVBRENMARHOST_NAMESPACE {

class Logger;

// Who the browser says is calling, taken from the command line it gave.
struct CallerOrigin {
    enum Kind {
        None,              // no origin on the command line
        ChromeExtension,   // "chrome-extension://ID/"
        FirefoxExtension,  // manifest path, then the extension id
        BrowserControl,    // the browser control's own command line
    };
    Kind kind = None;
    std::string extensionId;   // UTF-8; the control's component id for BrowserControl
    std::string manifestPath;  // Firefox only
};

// Parses the arguments a browser or the browser control passes (argv[1..]).
CallerOrigin ParseCallerOrigin(int argc, wchar_t** argv);

class Security {
  public:
    enum BrowserType {
        Chrome = 0,
        Opera = 1,
        InternetExplorer = 2,
        Firefox = 3,
        Edge = 4,
        EdgeChromium = 5,
        UnknownBrowser = 6,
    };

    Security(int argc, wchar_t** argv);
    virtual ~Security();
    Security(const Security&) = delete;
    Security& operator=(const Security&) = delete;

    // The whole check; returns, or raises HostException kHostSecurity.
    void SecurityCheck();

    // Pipe peers and their executables; raises kHostSecurity when they cannot be
    // established.
    void GetBrowserAndCmdPID(std::wstring& browserPath, std::wstring& clientPath);
    // The browser's executable is under root's sole control, or named in the
    // machine's list of trusted browsers.
    bool VerifyEmbeddedSignature(const wchar_t* path);
    // The path is the system shell.
    bool CheckCmdPath(const wchar_t* path);
    void GetBrowser(std::wstring browserPath);

    // The browser's process id when it started the host itself; else 0.
    unsigned long GetBrowserProcessId() const { return browserProcessId; }
    BrowserType GetBrowserType() const { return browserType; }
    const CallerOrigin& GetCallerOrigin() const { return origin; }
    bool IsStartedByBrowserControl() const { return origin.kind == CallerOrigin::BrowserControl; }

    // The origin of the caller that passed the last check of this process,
    // for code that runs later on any thread; kind None before that.
    static CallerOrigin VerifiedCallerOrigin();

  private:
    bool PeersUnchanged() const;

    unsigned long browserProcessId = 0;
    std::wstring firstArgument;
    std::wstring secondArgument;
    BrowserType browserType = UnknownBrowser;
    CallerOrigin origin;
    Logger* logger;

    // What GetBrowserAndCmdPID saw, so that the end of the check can tell
    // whether the parent changed meanwhile.
    orv::platform::ProcessStamp parentStamp{};
    orv::platform::ProcessStamp grandparentStamp{};
    orv::platform::ProcessImage browserImage{};
    orv::platform::ProcessImage clientImage{};
    bool browserIsGrandparent = false;
    bool peersRead = false;
};

// The text of an errno value (0 gives ""); stores the value in *code.
std::string GetLastErrorText(uint32_t* code);

}  // namespace ORVBRENMARHOST_NAMESPACE
