#include "Kestrix/webkit/PageSite.h"

#include <memory>
#include <string>

#include "Kestrix/ControlText.h"
#include "Kestrix/webkit/UrlZone.h"

namespace orv::kestrix::webkit {

using namespace orv::com;

namespace {

// How long a cookie request waits for the browser's answer.
constexpr guint kCookieReplyMs = 5000;

struct CookieReply {
    bool done = false;
    bool answered = false;
    std::string text;
};

std::string Utf8(LPCOLESTR text) {
    const std::wstring_view view(text);
    return WideToCodePage(view.data(), view.size(), kCodePageUtf8);
}

}  // namespace

ULONG PageSite::Release() {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
}

WebKitWebPage* PageSite::Page() const { return webkit_web_extension_get_page(extension_, pageId_); }

HRESULT PageSite::get_LocationURL(BSTR* url) {
    if (!url) return E_POINTER;
    *url = nullptr;
    WebKitWebPage* page = Page();
    const char* uri = page ? webkit_web_page_get_uri(page) : nullptr;
    if (!uri) return E_FAIL;
    const std::wstring text = Utf8ToWideLenient(uri);
    *url = SysAllocStringLen(text.data(), text.size());
    return *url ? S_OK : E_OUTOFMEMORY;
}

HRESULT PageSite::MapUrlToZone(LPCOLESTR url, DWORD* zone, DWORD) {
    if (!url || !zone) return E_POINTER;
    *zone = ZoneOfUrl(Utf8(url));
    return S_OK;
}

HRESULT PageSite::GetCookie(LPCOLESTR url, LPCOLESTR name, DWORD flags, BSTR* data) {
    if (!url || !name || !data) return E_POINTER;
    *data = nullptr;
    // The browser's answer always includes HttpOnly cookies.
    if (!(flags & INTERNET_COOKIE_HTTPONLY)) return HresultFromWin32(ERROR_INVALID_PARAMETER);
    WebKitWebPage* page = Page();
    if (!page) return E_FAIL;
    const std::string address = Utf8(url), cookieName = Utf8(name);
    WebKitUserMessage* message = webkit_user_message_new(
        kCookieMessage, g_variant_new("(ss)", address.c_str(), cookieName.c_str()));
    // The control asks synchronously, so the page's thread waits here for
    // the reply, a bounded time.
    // Shared with the callback, which may come after the wait gave up.
    auto reply = std::make_shared<CookieReply>();
    webkit_web_page_send_message_to_view(
        page, message, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer user) {
            std::unique_ptr<std::shared_ptr<CookieReply>> handle(
                static_cast<std::shared_ptr<CookieReply>*>(user));
            CookieReply* out = handle->get();
            WebKitUserMessage* answer = webkit_web_page_send_message_to_view_finish(
                WEBKIT_WEB_PAGE(source), result, nullptr);
            if (answer) {
                GVariant* parameters = webkit_user_message_get_parameters(answer);
                if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
                    const char* text = nullptr;
                    g_variant_get(parameters, "(&s)", &text);
                    out->text = text ? text : "";
                    out->answered = true;
                }
                g_object_unref(answer);
            }
            out->done = true;
        },
        new std::shared_ptr<CookieReply>(reply));
    // The loop sleeps until the reply or the deadline's source wakes it.
    bool timedOut = false;
    const guint deadline = g_timeout_add(
        kCookieReplyMs,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timedOut);
    while (!reply->done && !timedOut) g_main_context_iteration(nullptr, TRUE);
    if (!timedOut) g_source_remove(deadline);
    if (!reply->done || !reply->answered) return E_FAIL;
    if (reply->text.empty()) return HresultFromWin32(ERROR_NO_MORE_ITEMS);
    const std::wstring text = Utf8ToWideLenient(reply->text);
    *data = SysAllocStringLen(text.data(), text.size());
    return *data ? S_OK : E_OUTOFMEMORY;
}

}  // namespace orv::kestrix::webkit
