#include "ControlHarness.h"

#include <json/reader.h>
#include <json/writer.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "Kestrix/ClassFactory.h"
#include "Kestrix/ControlLogging.h"
#include "Kestrix/KestrixModule.h"
#include "Kestrix/ORVBrenmarControl.h"
#include "Kestrix/interface/ControlText.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/com/ObjectSafety.h"
#include "support/JsonText.h"
#include "support/TestEncoding.h"
#include "support/TestEnvironment.h"

namespace orv::kestrix::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void AppendFile(const std::string& path, const std::string& lines) {
    // The temporary stream is flushed and closed at the end of this statement, so the chmod below
    // sees the finished file.
    std::ofstream(path, std::ios::app) << lines;
    chmod(path.c_str(), 0644);
}

std::string RegString(const std::string& text) {
    // Escapes text for a quoted .reg value: each '\' and '"' gets a preceding backslash, so a\b"c
    // becomes a\\b\"c.
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

// --- ControlSandbox --------------------------------------------------------

std::string ControlSandbox::DataRoot() {
    // Made once, as the control's log is set up once; removed at exit.
    static const orvtest::TempFolder folder("orv-control-data", 0755);
    // The static is built on the first call, so every sandbox in the process shares one data root.
    return folder.Path();
}

std::string ControlSandbox::ReadControlLog() {
    return orvtest::ReadFile(ControlLogPath().empty() ? DataRoot() + "/Orv BrenmarHost/logax.txt"
                                                      : ControlLogPath());
}

ControlSandbox::ControlSandbox()
    : root_(folder_.Path()), registry_("ORV_REGISTRY_DIR", RegistryDir()) {
    // The registry folder gets mode 0755, and ORV_PROGRAMDATA is overwritten so that the control's
    // data goes under DataRoot.
    fs::create_directories(RegistryDir());
    chmod(RegistryDir().c_str(), 0755);
    setenv("ORV_PROGRAMDATA", DataRoot().c_str(), 1);
}

void ControlSandbox::AddUserSettings(const std::string& lines) {
    AppendFile(RegistryDir() + "/HKCU.reg", lines);
}

void ControlSandbox::AddMachineSettings(const std::string& lines) {
    AppendFile(RegistryDir() + "/HKLM.reg", lines);
}

void ControlSandbox::InstallHost(const std::string& hostPath) {
    const std::string manifest = root_ + "/orv.orvbrenmar.host.json";
    Json::Value content;
    content["name"] = "orv.orvbrenmar.host";
    content["path"] = hostPath;
    content["type"] = "stdio";
    std::ofstream(manifest) << Json::writeString(Json::StreamWriterBuilder(), content);
    // The manifest path becomes the default value (@) of the host's key in the user settings.
    AddUserSettings("[SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\orv.orvbrenmar.host]\n@=\"" +
                    RegString(manifest) + "\"\n");
}

std::string ControlSandbox::InstallStandIn(const std::string& mode) {
    fs::create_directories(root_ + "/hosts");
    const std::string link = root_ + "/hosts/" + mode;
    // create_symlink throws when the link already exists, so each mode can be installed once per
    // sandbox; the mode is only the link's name.
    fs::create_symlink(ORV_STANDIN_HOST, link);
    InstallHost(link);
    return link;
}

int ControlSandbox::StandInStarts(const std::string& mode) const {
    std::ifstream in(root_ + "/hosts/" + mode + ".starts");
    int starts = 0;
    // Counts the lines of "<mode>.starts"; a missing file reads as 0 starts.
    for (std::string line; std::getline(in, line);) ++starts;
    return starts;
}

// --- BrowserSite -----------------------------------------------------------

HRESULT BrowserSite::get_LocationURL(BSTR* url) {
    if (!url) return E_POINTER;
    *url = SysAllocStringLen(url_.data(), url_.size());
    return S_OK;
}

HRESULT BrowserSite::MapUrlToZone(LPCOLESTR, DWORD* zone, DWORD) {
    if (!zone) return E_POINTER;
    *zone = zone_;
    return S_OK;
}

HRESULT BrowserSite::RequestCookie(LPCOLESTR url, LPCOLESTR name, DWORD flags,
                                   ICookieReply* reply) {
    if (!url || !name || !reply) return E_POINTER;
    // Every request is recorded, including those rejected for lacking INTERNET_COOKIE_HTTPONLY.
    asked_.push_back(url);
    if (!(flags & INTERNET_COOKIE_HTTPONLY)) return E_INVALIDARG;
    // An unknown cookie is answered with ERROR_NO_MORE_ITEMS as an HRESULT and empty data.
    Held answer{ComPtr<ICookieReply>(reply), HresultFromWin32(ERROR_NO_MORE_ITEMS), L""};
    if (auto it = cookies_.find({url, name}); it != cookies_.end()) {
        answer.result = S_OK;
        answer.data = it->second;
    }
    // With hold_ set, the reply waits for AnswerHeld, so a test can answer after the request has
    // returned.
    if (hold_) {
        held_.push_back(std::move(answer));
        return S_OK;
    }
    reply->CookieReady(answer.result, answer.data.c_str());
    return S_OK;
}

void BrowserSite::AnswerHeld() {
    // The list is moved out before answering, so replies that request more cookies land in a fresh
    // held_ rather than in the vector being walked. clear() gives the moved-from vector a definite
    // state.
    std::vector<Held> answers = std::move(held_);
    held_.clear();
    for (Held& answer : answers) answer.reply->CookieReady(answer.result, answer.data.c_str());
}

// --- PageSink --------------------------------------------------------------

ULONG PageSink::Release() {
    ULONG left = --refs_;
    // The count is returned from a local, because this object is gone after the delete.
    if (left == 0) delete this;
    return left;
}

HRESULT PageSink::Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT*,
                         EXCEPINFO*, UINT*) {
    // onOwner_ only ever turns false: a single call from another thread marks the sink for good.
    if (std::this_thread::get_id() != owner_) onOwner_ = false;
    // Only a parameterless method call of DISPID_MESSAGEREADY with IID_NULL counts; anything else
    // is refused without touching ready_.
    if (id != DISPID_MESSAGEREADY || !(riid == IID_NULL) || flags != DISPATCH_METHOD ||
        (params && params->cArgs != 0))
        return DISP_E_MEMBERNOTFOUND;
    ++ready_;
    return S_OK;
}

// --- Page ------------------------------------------------------------------

Page::Page(BrowserSite* site, Container asks)
    : apartment_(Apartment::Enter()), sink_(new PageSink) {
    // The Page holds one reference to the sink, given back in the destructor; an early return
    // below leaves control_ empty, so HostPid gives -1.
    sink_->AddRef();
    ComPtr<IClassFactory> factory;
    if (Failed(GetControlClassFactory(IID_IClassFactory, factory.PutVoid()))) return;
    if (Failed(factory->CreateInstance(nullptr, IID_IDispatch, control_.PutVoid()))) return;
    if (site) {
        auto withSite = control_.As<IObjectWithSite>(IID_IObjectWithSite);
        if (withSite) withSite->SetSite(static_cast<IServiceProvider*>(site));
    }
    if (asks == Container::AsksSafety) {
        auto safety = control_.As<IObjectSafety>(IID_IObjectSafety);
        // safety_ keeps the HRESULT, or E_NOINTERFACE when the control lacks IObjectSafety.
        safety_ = safety ? safety->SetInterfaceSafetyOptions(IID_IDispatch,
                                                             INTERFACESAFE_FOR_UNTRUSTED_CALLER,
                                                             INTERFACESAFE_FOR_UNTRUSTED_CALLER)
                         : E_NOINTERFACE;
    }
    auto container = control_.As<IConnectionPointContainer>(IID_IConnectionPointContainer);
    // cookie_ is kept so that Release can undo the connection.
    if (container &&
        Succeeded(container->FindConnectionPoint(DIID__IORVBrenmarControlEvents, point_.Put())))
        point_->Advise(static_cast<IDispatch*>(sink_), &cookie_);
}

Page::~Page() {
    // The control is disconnected and dropped before the sink's own reference goes.
    Release();
    sink_->Release();
}

void Page::Release() {
    DisconnectFromPage(control_.Get(), point_, cookie_);
    control_.Reset();
    apartment_->RunPending();
}

pid_t Page::HostPid() const {
    // The tests link the control itself, so its own record can be read.
    if (!control_) return -1;
    return static_cast<CORVBrenmarControl*>(control_.Get())->HostPid();
}

HRESULT Page::Send(const std::string& utf8) {
    const std::wstring text = Utf8ToWideLenient(utf8);
    VARIANT argument;
    argument.vt = VT_BSTR;
    argument.bstrVal = SysAllocStringLen(text.data(), text.size());
    VARIANT result;
    HRESULT hr = InvokeByName(control_.Get(), L"SendMessage", &argument, &result);
    VariantClear(&argument);
    VariantClear(&result);
    return hr;
}

std::optional<std::string> Page::Get() {
    VARIANT result;
    HRESULT hr = InvokeByName(control_.Get(), L"GetMessage", nullptr, &result);
    // A failed call gives nullopt; a result that is not a non-null BSTR gives an empty string.
    if (Failed(hr)) return std::nullopt;
    std::string text;
    if (result.vt == VT_BSTR && result.bstrVal)
        text = WideToCodePage(result.bstrVal, SysStringLen(result.bstrVal), kCodePageUtf8);
    VariantClear(&result);
    return text;
}

UINT Page::Available() {
    VARIANT result;
    if (Failed(InvokeByName(control_.Get(), L"MessageAvailable", nullptr, &result))) return 0;
    UINT n = 0;
    // Any of four integer variant types is read through uintVal.
    if (result.vt == VT_UI4 || result.vt == VT_UINT || result.vt == VT_I4 || result.vt == VT_INT)
        n = result.uintVal;
    VariantClear(&result);
    return n;
}

bool Page::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Pending work runs before each test, so pred is checked at least once even with a zero
        // limit. Between tests the apartment waits up to 10 ms, running work that arrives.
        apartment_->RunPending();
        if (pred()) return true;
        if (Clock::now() >= deadline) return false;
        apartment_->WaitAndRun(10ms);
    }
}

std::optional<std::string> Page::Next(std::chrono::milliseconds limit) {
    if (!WaitFor([this] { return Available() > 0; }, limit)) return std::nullopt;
    return Get();
}

// --- helpers ---------------------------------------------------------------

bool WaitForModuleUnload(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::shared_ptr<Apartment> apartment = Apartment::Current();
    for (;;) {
        // Without a current apartment, only the lock count is polled, every 10 ms.
        if (apartment) apartment->RunPending();
        if (CKestrixModule::LockCount() == 0) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

bool ProcessGone(pid_t pid) {
    // A pid of 0 or below is never reported as gone. kill with signal 0 only checks existence:
    // ESRCH means gone, while EPERM still means the process exists.
    if (pid <= 0) return false;
    // The control reaps its host: a reaped process no longer exists, and it
    // is not our child to wait for.
    return kill(pid, 0) != 0 && errno == ESRCH;
}

std::string Member(const std::string& json, const char* name) {
    const std::optional<Json::Value> root = orvtest::ParseJson(json);
    // Unparsable or non-object input gives an empty string. A string member comes back bare; any
    // other value, an absent one included, comes back as JsonText renders it.
    if (!root || !root->isObject()) return std::string();
    const Json::Value& value = (*root)[name];
    if (value.isString()) return value.asString();
    return orvtest::JsonText(value);
}

std::string DecodeBase64(const std::string& text) { return orvtest::FromBase64(text); }

}  // namespace orv::kestrix::test
