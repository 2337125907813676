#include "Kestrix/webkit/PageSite.h"

#include <memory>
#include <string>

#include "Kestrix/interface/ControlText.h"
#include "Kestrix/webkit/UrlZone.h"

namespace orv::kestrix::webkit {

using namespace orv::com;

namespace {

// How long a cookie question waits for the browser's answer.
constexpr guint kCookieReplyMs = 5000;

// One question in flight, shared by the answer's callback and the deadline:
// whichever comes first replies, the other finds it done.
struct CookieQuestion {
    ComPtr<ICookieReply> reply;
    guint deadline = 0;
    bool done = false;

    void Answer(HRESULT result, const std::wstring& data) {
        if (done) return;
        done = true;
        if (deadline) g_source_remove(deadline);
        deadline = 0;
        // The reply may call into the page; nothing of this question is
        // used after it.
        ComPtr<ICookieReply> target = std::move(reply);
        target->CookieReady(result, data.c_str());
    }
};

std::string Utf8(LPCOLESTR text) {
    const std::wstring_view view(text);
    return WideToCodePage(view.data(), view.size(), kCodePageUtf8);
}

}  // namespace

PageSite::PageSite(WebKitWebExtension* extension, uint64_t pageId, WebKitFrame* frame)
    : extension_(extension), pageId_(pageId) {
    g_weak_ref_init(&frame_, frame);
}

PageSite::~PageSite() { g_weak_ref_clear(&frame_); }

ULONG PageSite::Release() {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
}

WebKitWebPage* PageSite::Page() const { return webkit_web_extension_get_page(extension_, pageId_); }

HRESULT PageSite::get_LocationURL(BSTR* url) {
    if (!url) return E_POINTER;
    *url = nullptr;
    // The frame's own address, not the top page's: a frame of another site
    // is judged, and gets cookies, as that site.
    auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&frame_));
    if (!frame) return E_FAIL;
    const char* uri = webkit_frame_get_uri(frame);
    const std::wstring text = Utf8ToWideLenient(uri ? uri : "");
    g_object_unref(frame);
    if (!uri) return E_FAIL;
    *url = SysAllocStringLen(text.data(), text.size());
    return *url ? S_OK : E_OUTOFMEMORY;
}

HRESULT PageSite::MapUrlToZone(LPCOLESTR url, DWORD* zone, DWORD) {
    if (!url || !zone) return E_POINTER;
    *zone = ZoneOfUrl(Utf8(url));
    return S_OK;
}

HRESULT PageSite::RequestCookie(LPCOLESTR url, LPCOLESTR name, DWORD flags, ICookieReply* reply) {
    if (!url || !name || !reply) return E_POINTER;
    // The browser's answer always includes HttpOnly cookies.
    if (!(flags & INTERNET_COOKIE_HTTPONLY)) return HresultFromWin32(ERROR_INVALID_PARAMETER);
    WebKitWebPage* page = Page();
    if (!page) return E_FAIL;
    const std::string address = Utf8(url), cookieName = Utf8(name);
    auto question = std::make_shared<CookieQuestion>();
    question->reply = ComPtr<ICookieReply>(reply);
    // The answer comes from the main loop later; the page's call that asked
    // has returned by then.
    question->deadline = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kCookieReplyMs,
        [](gpointer data) -> gboolean {
            const auto pending = *static_cast<std::shared_ptr<CookieQuestion>*>(data);
            pending->deadline = 0;
            pending->Answer(E_FAIL, std::wstring());
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<CookieQuestion>(question),
        [](gpointer data) { delete static_cast<std::shared_ptr<CookieQuestion>*>(data); });
    WebKitUserMessage* message = webkit_user_message_new(
        kCookieMessage, g_variant_new("(ss)", address.c_str(), cookieName.c_str()));
    webkit_web_page_send_message_to_view(
        page, message, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<std::shared_ptr<CookieQuestion>> handle(
                static_cast<std::shared_ptr<CookieQuestion>*>(data));
            const std::shared_ptr<CookieQuestion> pending = *handle;
            WebKitUserMessage* answer = webkit_web_page_send_message_to_view_finish(
                WEBKIT_WEB_PAGE(source), result, nullptr);
            HRESULT hr = E_FAIL;
            std::wstring text;
            if (answer) {
                GVariant* parameters = webkit_user_message_get_parameters(answer);
                if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
                    const char* cookies = nullptr;
                    g_variant_get(parameters, "(&s)", &cookies);
                    text = Utf8ToWideLenient(cookies ? cookies : "");
                    hr = text.empty() ? HresultFromWin32(ERROR_NO_MORE_ITEMS) : S_OK;
                }
                g_object_unref(answer);
            }
            pending->Answer(hr, text);
        },
        new std::shared_ptr<CookieQuestion>(question));
    return S_OK;
}

}  // namespace orv::kestrix::webkit
