// The control a page creates: it starts its own host, relays the page's
// messages to it and the host's back, answers some directives itself,
// completes cookie requests, and tells the page through MessageReady that
// messages wait. Apartment-threaded: every method is called on the thread
// that created it; only the host link's thread runs elsewhere.
//
// The host starts only once the page may use the control: when the browser
// has asked IObjectSafety and the site lock let the page script it, or at
// the first call of a container that never asks. A page the lock refused
// never makes a host start.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>

#include "Kestrix/ControlLogging.h"
#include "Kestrix/HostLink.h"
#include "Kestrix/KestrixModule.h"
#include "Kestrix/SiteLock.h"
#include "Kestrix/interface/KestrixLib.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/com/OleIids.h"
#include "platform/com/Site.h"

namespace orv::kestrix {

class CORVBrenmarControl final : public IORVBrenmarControlDispatchImpl,
                                 public ISupportErrorInfo,
                                 public IConnectionPointContainer,
                                 public ObjectWithSiteImpl,
                                 public ObjectSafetySiteLockImpl {
  public:
    // See CreateORVBrenmarControl.
    static HRESULT Create(IUnknown* outer, REFIID riid, void** object);

    // IUnknown, delegated to the controlling object when aggregated.
    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IORVBrenmarControl
    HRESULT SendMessage(BSTR msgIn) override;
    HRESULT GetMessage(BSTR* msgOut) override;
    HRESULT MessageAvailable(UINT* n) override;

    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override;
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

    // IObjectSafety: the site lock's answer also decides the host's start.
    HRESULT SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD enabled) override;

    // The host this control started; -1 before or without one. For tests.
    pid_t HostPid() const { return link_->HostPid(); }

  protected:
    IUnknown* SafetySite() const override { return Site(); }

  private:
    // The object's own IUnknown: it counts references and answers the map.
    class Inner final : public IUnknown {
      public:
        explicit Inner(CORVBrenmarControl* owner) : owner_(owner) {}
        HRESULT QueryInterface(REFIID riid, void** object) override;
        ULONG AddRef() override;
        ULONG Release() override;

      private:
        CORVBrenmarControl* const owner_;
        std::atomic<ULONG> refs_{0};
    };

    explicit CORVBrenmarControl(IUnknown* outer);
    ~CORVBrenmarControl();

    // Starts the host unless it was started, tried, or refused; a failure
    // goes to the page.
    void StartHostOnce();
    void StartHost();
    // In a handler of a failed start: the error goes to the page and the
    // host, if there is one, is told to close.
    void ReportStartFailure();
    void WriteToPage(const std::string& message);
    void WriteErrorToPage(int code, const std::string& text);
    // Queues the error the current exception stands for.
    void ReportCurrentException();
    void FinalRelease();
    HRESULT Fire_MessageReady();

    // Messages for the host leave in the page's order. A cookie request
    // waits for the browser's answers, which come later from its event
    // loop, and holds back the messages behind it until it is complete.
    struct CookieJob;
    class CookieReply;
    struct Outgoing {
        std::string text;
        std::shared_ptr<CookieJob> job;  // set while the text is still to be made
        std::size_t bytes = 0;
    };
    void QueueForHost(Outgoing item);
    void StartCookieRequest(const std::string& message);
    // Sends what is ready, asks for the next cookie; raises the failure of
    // either.
    void Pump();
    void AskForCookie(const std::shared_ptr<CookieJob>& job);
    // The store's answer for the item asked; false when it found nothing.
    bool GetCookieData(CookieJob& job, std::wstring& data);
    void OnCookieAnswer();
    // A page's send failed: the error goes to the page, the host is told to
    // close, and nothing held for it is sent.
    void FailSend();

    std::deque<Outgoing> outbox_;
    std::size_t outboxBytes_ = 0;
    bool pumping_ = false;

    ModuleLockGuard moduleLock_;
    Inner inner_{this};
    IUnknown* const outer_;
    ConnectionPoint events_;
    std::shared_ptr<HostLink> link_;
    std::unique_ptr<Logger> log_;
    std::string hostPath_;
    enum class HostStart { Waiting, Done, Refused };
    HostStart hostStart_ = HostStart::Waiting;
};

}  // namespace orv::kestrix
