#include "Kestrix/ORVBrenmarControl.h"

#include <exception>
#include <new>
#include <optional>
#include <tuple>

#include "Kestrix/AxException.h"
#include "Kestrix/ControlFactory.h"
#include "Kestrix/HostLocator.h"
#include "Kestrix/PageMessages.h"
#include "Kestrix/PageOrigin.h"
#include "Kestrix/interface/ControlText.h"
#include "platform/com/ObjectSafety.h"

namespace orv::kestrix {

namespace {

// The interfaces that have a form here, in the order they are searched.
// In-place activation, views, data transfer and class information have
// none and are refused.
const InterfaceEntry kInterfaceMap[] = {
    {&IID_IORVBrenmarControl, InterfaceCast<CORVBrenmarControl, IORVBrenmarControl>},
    {&IID_IDispatch, InterfaceCast<CORVBrenmarControl, IDispatch>},
    {&IID_ISupportErrorInfo, InterfaceCast<CORVBrenmarControl, ISupportErrorInfo>},
    {&IID_IConnectionPointContainer, InterfaceCast<CORVBrenmarControl, IConnectionPointContainer>},
    {&IID_IObjectWithSite, InterfaceCast<CORVBrenmarControl, IObjectWithSite>},
    {&IID_IObjectSafety, InterfaceCast<CORVBrenmarControl, IObjectSafety>},
    {&IID_IObjectSafetySiteLock, InterfaceCast<CORVBrenmarControl, IObjectSafetySiteLock>},
};

}  // namespace

HRESULT CreateORVBrenmarControl(IUnknown* outer, REFIID riid, void** object) {
    return CORVBrenmarControl::Create(outer, riid, object);
}

HRESULT CORVBrenmarControl::Create(IUnknown* outer, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    CORVBrenmarControl* control = nullptr;
    try {
        control = new CORVBrenmarControl(outer);
    } catch (const std::exception&) {
        return E_OUTOFMEMORY;
    }
    control->log_->Debug(L"FinalConstruct: start");
    control->inner_.AddRef();
    const HRESULT hr = control->inner_.QueryInterface(riid, object);
    // A refused interface leaves no reference: the new object goes.
    control->inner_.Release();
    return hr;
}

CORVBrenmarControl::CORVBrenmarControl(IUnknown* outer)
    : outer_(outer ? outer : &inner_), events_(this, DIID__IORVBrenmarControlEvents) {
    // Logging first, so that the link and this object log through it; its
    // failure is reported once the page's queue exists.
    std::optional<AxException> loggingFailure;
    try {
        ConfigureControlLogging();
    } catch (const AxException& e) {
        loggingFailure = e;
    }
    // The link holds the page's queue; the thread reaches this object only
    // through the notification, which Detach takes away before it goes.
    link_ = HostLink::Create(
        kComponentId, [this] { Fire_MessageReady(); },
        [](bool start) {
            if (start)
                CKestrixModule::Lock();
            else
                CKestrixModule::Unlock();
        });
    log_ = std::make_unique<Logger>(L"CORVBrenmarControl");
    try {
        if (loggingFailure) throw *loggingFailure;
        ControlRootLogger().Info(L"CORVBrenmarControl: start");
        log_->InfoF(L"CORVBrenmarControl: component version: %ls",
                    LogText(kComponentVersion).c_str());
        log_->InfoF(L"CORVBrenmarControl: component Id: %ls", LogText(kComponentId).c_str());
    } catch (...) {
        // A control that failed here stays failed: it never gets a host.
        hostStart_ = HostStart::Done;
        ReportStartFailure();
    }
}

void CORVBrenmarControl::StartHostOnce() {
    if (hostStart_ != HostStart::Waiting) return;
    // Marked first: the error event of a failed start may call back in.
    hostStart_ = HostStart::Done;
    try {
        StartHost();
    } catch (...) {
        ReportStartFailure();
    }
}

void CORVBrenmarControl::ReportStartFailure() {
    ReportCurrentException();
    log_->Info(L"CORVBrenmarControl: error message send. Finishing the loop.");
    FinalRelease();
}

void CORVBrenmarControl::StartHost() {
    std::string manifestPath;
    if (!GetManifestFilePath(manifestPath, *log_))
        ThrowAxException(kAxNoHostPath,
                         "CORVBrenmarControl: unable to get manifest path from registry.");
    if (!GetHostFilePath(hostPath_, manifestPath, *log_))
        ThrowAxException(kAxNoHostPath,
                         "CORVBrenmarControl: unable to get host path from manifest.");
    log_->InfoF(L"CORVBrenmarControl: host path: %ls", LogText(hostPath_).c_str());
    link_->Start(hostPath_);
}

CORVBrenmarControl::~CORVBrenmarControl() {
    FinalRelease();
    link_->Detach();
    log_->Info(L"~CORVBrenmarControl");
}

// --- IUnknown ----------------------------------------------------------

HRESULT CORVBrenmarControl::Inner::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown) {
        AddRef();
        *object = static_cast<IUnknown*>(this);
        return S_OK;
    }
    return QueryFromMap(owner_, kInterfaceMap, std::size(kInterfaceMap), riid, object);
}

ULONG CORVBrenmarControl::Inner::AddRef() { return ++refs_; }

ULONG CORVBrenmarControl::Inner::Release() {
    const ULONG left = --refs_;
    if (left == 0) delete owner_;
    return left;
}

HRESULT CORVBrenmarControl::QueryInterface(REFIID riid, void** object) {
    return outer_->QueryInterface(riid, object);
}
ULONG CORVBrenmarControl::AddRef() { return outer_->AddRef(); }
ULONG CORVBrenmarControl::Release() { return outer_->Release(); }

// --- the page's methods ------------------------------------------------

HRESULT CORVBrenmarControl::SendMessage(BSTR msgIn) {
    StartHostOnce();
    // The text ends at its first zero, as the page's string would.
    const std::size_t length =
        msgIn ? std::wstring_view(msgIn, SysStringLen(msgIn)).find(L'\0') : 0;
    const std::size_t count =
        msgIn ? (length == std::wstring_view::npos ? SysStringLen(msgIn) : length) : 0;
    if (count == 0) {
        log_->Warn(L"SendMessage: zero message length");
        return S_OK;
    }
    // The page's handlers, called from here, may let the control go.
    const ComPtr<IUnknown> hold(outer_);
    try {
        const std::string message = WideToCodePage(msgIn, count, kCodePageUtf8);
        log_->DebugF(L"SendMessage: received message from page of %zu bytes", message.size());
        std::string content;
        if (!CheckDirective(message, content, *log_)) {
            QueueForHost({message, nullptr, message.size()});
            return S_OK;
        }
        if (content == "connectExtension") {
            WriteToPage(kConnectExtensionAnswer);
            return S_OK;
        }
        if (content == "extensionVersion") {
            WriteToPage(kExtensionVersionAnswer);
            return S_OK;
        }
        if (!CheckPurposeCookie(message, *log_))
            ThrowAxException(kAxHostIo, "SendMessage: unknown directive.");
        StartCookieRequest(message);
        return S_OK;
    } catch (...) {
        FailSend();
        return E_FAIL;
    }
}

void CORVBrenmarControl::FailSend() {
    outbox_.clear();
    outboxBytes_ = 0;
    ReportCurrentException();
    log_->Info(L"SendMessage: error message send. Finishing the loop.");
    FinalRelease();
}

HRESULT CORVBrenmarControl::GetMessage(BSTR* msgOut) {
    StartHostOnce();
    if (!msgOut) return E_POINTER;
    *msgOut = nullptr;
    std::optional<std::string> message = link_->TakeForPage();
    if (message && !message->empty()) {
        const std::wstring text = Utf8ToWideLenient(*message);
        *msgOut = SysAllocStringLen(text.data(), text.size());
        if (!*msgOut) return E_OUTOFMEMORY;
    }
    log_->InfoF(L"GetMessage: remaining messages %i", static_cast<int>(link_->PageCount()));
    return S_OK;
}

HRESULT CORVBrenmarControl::MessageAvailable(UINT* n) {
    StartHostOnce();
    if (!n) return E_POINTER;
    *n = static_cast<UINT>(link_->PageCount());
    log_->InfoF(L"MessageAvailable: %i messages available", static_cast<int>(*n));
    return S_OK;
}

// --- messages for the page ---------------------------------------------

void CORVBrenmarControl::WriteToPage(const std::string& message) {
    link_->QueueForPage(message);
    Fire_MessageReady();
}

void CORVBrenmarControl::WriteErrorToPage(int code, const std::string& text) {
    WriteToPage(ErrorMessageText(code, text));
}

void CORVBrenmarControl::ReportCurrentException() {
    const auto [code, text] = CurrentExceptionError();
    WriteErrorToPage(code, text);
}

void CORVBrenmarControl::FinalRelease() { link_->SendClose(); }

HRESULT CORVBrenmarControl::Fire_MessageReady() {
    // Sinks of other threads get the call queued on their own thread, so
    // nothing here refers to this object.
    return events_.ForEachSink([](IUnknown* sink) -> HRESULT {
        ComPtr<IDispatch> dispatch;
        HRESULT hr = sink->QueryInterface(IID_IDispatch, dispatch.PutVoid());
        if (Failed(hr)) return hr;
        DISPPARAMS none;
        return dispatch->Invoke(DISPID_MESSAGEREADY, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                &none, nullptr, nullptr, nullptr);
    });
}

// --- cookies -------------------------------------------------------------

struct CORVBrenmarControl::CookieJob {
    CookieRequest request;
    Json::ArrayIndex next = 0;  // the list's item to ask for next
    std::wstring joined;        // the cookies found so far
    // The item asked for, and the store's answer once it came.
    std::wstring url, name;
    bool asking = false;
    bool answered = false;
    HRESULT result = S_OK;
    std::wstring data;
};

// Holds its request only weakly: a control that failed or went has dropped
// the request, and a late answer then finds nothing to touch.
class CORVBrenmarControl::CookieReply final : public ICookieReply {
  public:
    CookieReply(CORVBrenmarControl* owner, std::weak_ptr<CookieJob> job)
        : owner_(owner), job_(std::move(job)) {}
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (!(riid == IID_IUnknown)) return E_NOINTERFACE;
        AddRef();
        *object = static_cast<IUnknown*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    void CookieReady(HRESULT result, const wchar_t* data) override {
        // Only the outbox holds the request, and the control holds the
        // outbox: a live request means a live control.
        const std::shared_ptr<CookieJob> job = job_.lock();
        if (!job || !job->asking || job->answered) return;
        job->answered = true;
        job->result = result;
        job->data = data ? data : L"";
        owner_->OnCookieAnswer();
    }

  private:
    ~CookieReply() = default;
    CORVBrenmarControl* const owner_;
    const std::weak_ptr<CookieJob> job_;
    std::atomic<ULONG> refs_{0};
};

void CORVBrenmarControl::QueueForHost(Outgoing item) {
    if (outboxBytes_ + item.bytes > HostLink::kMaxPendingToHost) {
        log_->Error(L"SendMessage: too many messages wait for the browser's cookies.");
        ThrowAxException(kAxHostIo, "WriteToHostSTDIN: the host does not read its input.");
    }
    outboxBytes_ += item.bytes;
    outbox_.push_back(std::move(item));
    if (!pumping_) Pump();
}

void CORVBrenmarControl::StartCookieRequest(const std::string& message) {
    // The completed call is larger still, so it could never reach the host.
    if (message.size() > HostLink::kMaxToHost) {
        log_->Error(L"WriteToHostSTDIN: maximum host input message size exceeded.");
        ThrowAxException(kAxHostIo, "maximum host input message size exceeded.");
    }
    auto job = std::make_shared<CookieJob>();
    job->request = ParseCookieRequest(message, *log_);
    // Only the page's own origin: the store hands out HttpOnly cookies, which
    // the page's script could not read itself.
    ComPtr<IWebBrowser2> browser;
    Bstr pageUrl;
    const bool located = Succeeded(QueryServiceOfSite(Site(), SID_SWebBrowserApp, IID_IWebBrowser2,
                                                      browser.PutVoid())) &&
                         Succeeded(browser->get_LocationURL(pageUrl.Put()));
    for (Json::ArrayIndex i = 0; i < job->request.list.size(); ++i) {
        const std::wstring url = CookieRequestItem(job->request, i).first;
        if (!located || !SameOrigin(pageUrl.View(), url)) {
            log_->Error(L"GetCookieData: the address is not of the page's origin.");
            ThrowAxException(kAxCookie, "GetCookieData: the address is not of the page's origin.");
        }
    }
    QueueForHost({std::string(), std::move(job), message.size()});
}

void CORVBrenmarControl::Pump() {
    pumping_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{pumping_};
    while (!outbox_.empty()) {
        Outgoing& front = outbox_.front();
        if (const std::shared_ptr<CookieJob> job = front.job) {
            if (job->asking && !job->answered) return;
            if (job->answered) {
                std::wstring data;
                job->asking = job->answered = false;
                if (!GetCookieData(*job, data))
                    ThrowAxException(kAxCookie, "unable to retrieve cookie");
                if (job->next > 0) job->joined += L"; ";
                job->joined += data;
                ++job->next;
                continue;
            }
            if (job->next < job->request.list.size()) {
                AskForCookie(job);
                continue;
            }
            front.text = FinishCookieRequest(job->request, job->joined);
            front.job.reset();
        }
        const std::string text = std::move(front.text);
        outboxBytes_ -= front.bytes;
        outbox_.pop_front();
        link_->SendToHost(text);
    }
}

void CORVBrenmarControl::AskForCookie(const std::shared_ptr<CookieJob>& job) {
    std::tie(job->url, job->name) = CookieRequestItem(job->request, job->next);
    log_->DebugF(L"Retrieving cookie for url: %ls, name: %ls", job->url.c_str(), job->name.c_str());
    job->asking = true;
    ComPtr<ICookieStore> store;
    if (Failed(QueryServiceOfSite(Site(), SID_SCookieStore, IID_ICookieStore, store.PutVoid()))) {
        log_->Error(L"GetCookieData: the browser has no cookie store.");
        job->answered = true;
        job->result = E_FAIL;
        return;
    }
    ComPtr<CookieReply> reply(new CookieReply(this, job));
    const HRESULT hr = store->RequestCookie(job->url.c_str(), job->name.c_str(),
                                            INTERNET_COOKIE_HTTPONLY, reply.Get());
    if (Failed(hr) && !job->answered) {
        job->answered = true;
        job->result = hr;
    }
}

bool CORVBrenmarControl::GetCookieData(CookieJob& job, std::wstring& data) {
    const HRESULT hr = job.result;
    if (hr == HresultFromWin32(ERROR_INSUFFICIENT_BUFFER)) {
        log_->Debug(L"GetCookieData: Insufficient buffer size error while retrieving cookie data.");
        return false;
    }
    if (hr == HresultFromWin32(ERROR_NO_MORE_ITEMS)) {
        log_->DebugF(L"GetCookieData: No cookie item available for url: %ls, name: %ls",
                     job.url.c_str(), job.name.c_str());
        return false;
    }
    if (hr == HresultFromWin32(ERROR_INVALID_PARAMETER)) {
        log_->Error(L"GetCookieData: Invalid parameter error");
        return false;
    }
    if (Failed(hr)) return false;
    data = std::move(job.data);
    job.data.clear();
    log_->DebugF(L"GetCookieData: cookie retrieved for url: %ls, name: %ls", job.url.c_str(),
                 job.name.c_str());
    return true;
}

void CORVBrenmarControl::OnCookieAnswer() {
    // An answer that comes while the outbox is worked on is taken there.
    if (pumping_) return;
    const ComPtr<IUnknown> hold(outer_);
    try {
        Pump();
    } catch (...) {
        FailSend();
    }
}

// --- the site lock --------------------------------------------------------

HRESULT CORVBrenmarControl::SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD enabled) {
    const HRESULT hr = ObjectSafetySiteLockImpl::SetInterfaceSafetyOptions(riid, mask, enabled);
    // Only the question whether the page may script the control counts.
    if (!(riid == IID_IDispatch) && !(riid == IID_IORVBrenmarControl)) return hr;
    if (Failed(hr)) {
        // A question the control never answers yes to (safe for data) says
        // nothing about the page; only a refused page blocks the start.
        if (hostStart_ == HostStart::Waiting && !(mask & ~INTERFACESAFE_FOR_UNTRUSTED_CALLER))
            hostStart_ = HostStart::Refused;
    } else if (mask & enabled & INTERFACESAFE_FOR_UNTRUSTED_CALLER) {
        StartHostOnce();
    }
    return hr;
}

// --- the rest of the COM face -------------------------------------------

HRESULT CORVBrenmarControl::InterfaceSupportsErrorInfo(REFIID riid) {
    return riid == IID_IORVBrenmarControl ? S_OK : S_FALSE;
}

HRESULT CORVBrenmarControl::EnumConnectionPoints(IEnumConnectionPoints** points) {
    return CreateConnectionPointEnumerator({&events_}, points);
}

HRESULT CORVBrenmarControl::FindConnectionPoint(REFIID iid, IConnectionPoint** point) {
    if (!point) return E_POINTER;
    *point = nullptr;
    if (!(iid == DIID__IORVBrenmarControlEvents)) return CONNECT_E_NOCONNECTION;
    events_.AddRef();
    *point = &events_;
    return S_OK;
}

}  // namespace orv::kestrix
