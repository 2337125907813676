// The site the web process gives each control: the address of the frame
// whose document holds the element (read afresh at every question, from a
// frame it holds only weakly), the zone of that address, and the embedding
// browser's cookies, asked for with a user message.
#pragma once

#include <webkit2/webkit-web-extension.h>

#include <atomic>
#include <cstdint>

#include "platform/com/Site.h"

namespace orv::kestrix::webkit {

// The message the web process sends the browser for a page's cookies.
// Parameters "(ss)": the address and the cookie's name (empty: all of them).
// The reply's parameters "(s)": "name=value", or "a=1; b=2" for all, or ""
// when there is none. HttpOnly cookies are included.
inline constexpr char kCookieMessage[] = "orv-brenmar-cookie";

class PageSite final : public orv::com::BrowserSiteImpl {
  public:
    PageSite(WebKitWebExtension* extension, uint64_t pageId, WebKitFrame* frame);

    orv::com::ULONG AddRef() override { return ++refs_; }
    orv::com::ULONG Release() override;
    orv::com::HRESULT get_LocationURL(orv::com::BSTR* url) override;
    orv::com::HRESULT MapUrlToZone(orv::com::LPCOLESTR url, orv::com::DWORD* zone,
                                   orv::com::DWORD flags) override;
    orv::com::HRESULT RequestCookie(orv::com::LPCOLESTR url, orv::com::LPCOLESTR name,
                                    orv::com::DWORD flags, orv::com::ICookieReply* reply) override;

  private:
    ~PageSite();
    WebKitWebPage* Page() const;

    WebKitWebExtension* const extension_;
    const uint64_t pageId_;
    GWeakRef frame_;
    std::atomic<orv::com::ULONG> refs_{0};
};

}  // namespace orv::kestrix::webkit
