// Plays the browser and the page around one control: a registry and data
// folder of its own, a site with the page's address, zone and cookie
// store, the page's apartment, a sink that counts MessageReady, and the
// page's calls through IDispatch.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "Kestrix/interface/KestrixLib.h"
#include "platform/com/Apartment.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/com/Site.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

namespace orv::kestrix::test {

using namespace std::chrono_literals;

// A registry folder and data root for the process: ORV_REGISTRY_DIR and
// ORV_PROGRAMDATA point at them while it lives. The data root stays for the
// whole process, since the control's log is set up once.
class ControlSandbox {
  public:
    ControlSandbox();
    ControlSandbox(const ControlSandbox&) = delete;
    ControlSandbox& operator=(const ControlSandbox&) = delete;

    const std::string& Root() const { return root_; }
    std::string RegistryDir() const { return root_ + "/registry"; }
    // The manifest and the user's native-messaging key that names it.
    void InstallHost(const std::string& hostPath);
    // A link named `mode` to the stand-in host, installed as the host.
    std::string InstallStandIn(const std::string& mode);
    // How many times the stand-in of `mode` has started.
    int StandInStarts(const std::string& mode) const;
    // Appends .reg lines to a hive file of the sandbox.
    void AddUserSettings(const std::string& lines);
    void AddMachineSettings(const std::string& lines);

    static std::string DataRoot();
    // The control's log file as it stands.
    static std::string ReadControlLog();

  private:
    orvtest::TempFolder folder_{"orv-control", 0755};
    std::string root_;
    // A sandbox made inside another one gives the outer one back its registry.
    orvtest::ScopedEnv registry_;
};

// The browser's side of the control: the page's address and zone, and its
// cookie store, which answers only what a test put in it.
class BrowserSite final : public BrowserSiteImpl {
  public:
    BrowserSite(std::wstring url, DWORD zone) : url_(std::move(url)), zone_(zone) {}

    // The browser shows another page.
    void Navigate(std::wstring url, DWORD zone) {
        url_ = std::move(url);
        zone_ = zone;
    }

    void SetCookie(const std::wstring& url, const std::wstring& name, const std::wstring& data) {
        cookies_[{url, name}] = data;
    }
    // Addresses the control asked the store about, in order.
    const std::vector<std::wstring>& AskedUrls() const { return asked_; }
    // While held, the store's answers wait, as a busy browser's do, until
    // AnswerHeld gives them.
    void HoldAnswers(bool hold) { hold_ = hold; }
    size_t HeldCount() const { return held_.size(); }
    void AnswerHeld();

    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override { return --refs_; }  // lives on the test's stack
    HRESULT get_LocationURL(BSTR* url) override;
    HRESULT MapUrlToZone(LPCOLESTR url, DWORD* zone, DWORD flags) override;
    HRESULT RequestCookie(LPCOLESTR url, LPCOLESTR name, DWORD flags, ICookieReply* reply) override;

  private:
    struct Held {
        ComPtr<ICookieReply> reply;
        HRESULT result;
        std::wstring data;
    };
    std::wstring url_;
    DWORD zone_;
    std::map<std::pair<std::wstring, std::wstring>, std::wstring> cookies_;
    std::vector<std::wstring> asked_;
    bool hold_ = false;
    std::vector<Held> held_;
    ULONG refs_ = 0;
};

// The page's event handler for MessageReady.
class PageSink final : public EventSinkImpl {
  public:
    PageSink() : EventSinkImpl(DIID__IORVBrenmarControlEvents) {}
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override;
    HRESULT Invoke(DISPID id, REFIID riid, LCID locale, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* exception, UINT* argError) override;

    int ReadyCount() const { return ready_; }
    // True when every call came on the thread that connected the sink.
    bool OnOwnerThread() const { return onOwner_; }

  private:
    ULONG refs_ = 0;
    int ready_ = 0;
    bool onOwner_ = true;
    std::thread::id owner_ = std::this_thread::get_id();
};

// How the browser treats a control before its page may script it.
enum class Container {
    // Asks IObjectSafety whether the page may script it, as a browser does
    // for pages of the Internet.
    AsksSafety,
    // Never asks: the container trusts the control.
    Trusted,
};

// The page: it creates the control through the module's class factory,
// gives it the site, asks the safety question (unless trusted), connects its
// sink and calls it by name through IDispatch, as a script does. The test's
// thread is the page's thread.
class Page {
  public:
    // site may be null: a control without a site.
    explicit Page(BrowserSite* site, Container container = Container::AsksSafety);
    ~Page();
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    IDispatch* Control() const { return control_.Get(); }
    const PageSink& Sink() const { return *sink_; }
    pid_t HostPid() const;
    // The control's answer to the safety question; S_FALSE when not asked.
    HRESULT SafetyAnswer() const { return safety_; }

    HRESULT Send(const std::string& utf8);
    // GetMessage's text, UTF-8; nothing when the call failed.
    std::optional<std::string> Get();
    UINT Available();

    // Runs the page's queued calls until pred holds or the time is up.
    bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s);
    // The next message, once one is announced; nothing when none comes.
    std::optional<std::string> Next(std::chrono::milliseconds limit = 10s);
    // Lets go of the control (its last reference, as a closed page does).
    void Release();

  private:
    std::shared_ptr<Apartment> apartment_;
    ComPtr<IDispatch> control_;
    PageSink* sink_;
    ComPtr<IConnectionPoint> point_;
    DWORD cookie_ = 0;
    HRESULT safety_ = S_FALSE;
};

// Runs the apartment until the module holds no lock, that is until every
// control, factory and host thread has ended.
bool WaitForModuleUnload(std::chrono::milliseconds limit = 15s);
// The process has ended and was reaped (by the control).
bool ProcessGone(pid_t pid);
// Compact JSON of a parsed message, or the member's value as text.
std::string Member(const std::string& json, const char* name);
std::string DecodeBase64(const std::string& text);

}  // namespace orv::kestrix::test
