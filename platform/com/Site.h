// What a control asks of the browser that holds it. The browser gives the
// control a site (IObjectWithSite::SetSite); through the site's
// IServiceProvider the control finds the page's address, the zone that
// address lies in, and the browser's cookie store.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/ComBase.h"

namespace orv::com {

constexpr IID IID_IObjectWithSite = GUID::Parse("FC4801A3-2BA9-11CF-A229-00AA003D7352");
constexpr IID IID_IServiceProvider = GUID::Parse("6D5140C1-7436-11CE-8034-00AA006009FA");
constexpr IID IID_IWebBrowserApp = GUID::Parse("0002DF05-0000-0000-C000-000000000046");
constexpr IID IID_IWebBrowser2 = GUID::Parse("D30C1661-CDAF-11D0-8A3E-00C04FC9E26E");
constexpr IID IID_IInternetSecurityManager = GUID::Parse("79EAC9EE-BAF9-11CE-8C82-00AA004BA90B");
// The browser's cookie store has no Windows interface (Windows reads the
// system's store); this is the browser side's own.
constexpr IID IID_ICookieStore = GUID::Parse("D0BA1EF9-4CC0-426B-9822-EC6F66933903");

// Services are named by the interface that offers them.
constexpr GUID SID_SWebBrowserApp = IID_IWebBrowserApp;
constexpr GUID SID_SInternetSecurityManager = IID_IInternetSecurityManager;
constexpr GUID SID_SCookieStore = IID_ICookieStore;

// Security zones of page addresses.
enum : DWORD {
    URLZONE_LOCAL_MACHINE = 0,
    URLZONE_INTRANET = 1,
    URLZONE_TRUSTED = 2,
    URLZONE_INTERNET = 3,
    URLZONE_UNTRUSTED = 4,
};

class IObjectWithSite : public IUnknown {
  public:
    // NULL takes the site away.
    virtual HRESULT SetSite(IUnknown* site) = 0;
    // E_FAIL without a site.
    virtual HRESULT GetSite(REFIID riid, void** site) = 0;

  protected:
    ~IObjectWithSite() = default;
};

class IServiceProvider : public IUnknown {
  public:
    virtual HRESULT QueryService(REFGUID service, REFIID riid, void** object) = 0;

  protected:
    ~IServiceProvider() = default;
};

// The browser window that shows the page. Of Windows' interface only the
// page's address is carried.
class IWebBrowser2 : public IUnknown {
  public:
    virtual HRESULT get_LocationURL(BSTR* url) = 0;

  protected:
    ~IWebBrowser2() = default;
};

// Maps a page's address to its security zone.
class IInternetSecurityManager : public IUnknown {
  public:
    virtual HRESULT MapUrlToZone(LPCOLESTR url, DWORD* zone, DWORD flags) = 0;

  protected:
    ~IInternetSecurityManager() = default;
};

constexpr DWORD INTERNET_COOKIE_HTTPONLY = 0x2000;

// Where the cookie store's answer goes. result is as below: S_OK with the
// cookie text ("a=1", or "a=1; b=2" for no name);
// HresultFromWin32(ERROR_NO_MORE_ITEMS) when there is none;
// HresultFromWin32(ERROR_INVALID_PARAMETER) for an address it cannot use;
// any other failure when no answer came in time.
class ICookieReply : public IUnknown {
  public:
    virtual void CookieReady(HRESULT result, const wchar_t* data) = 0;

  protected:
    ~ICookieReply() = default;
};

// The browser's cookies for an address, as a page request to it would send
// them. The browser answers asynchronously, so the question only starts the
// lookup: the reply is called exactly once when RequestCookie succeeds (on
// the caller's thread, possibly before it returns, within a bounded time),
// and never when it fails. flags: INTERNET_COOKIE_HTTPONLY includes
// HttpOnly cookies.
class ICookieStore : public IUnknown {
  public:
    virtual HRESULT RequestCookie(LPCOLESTR url, LPCOLESTR name, DWORD flags,
                                  ICookieReply* reply) = 0;

  protected:
    ~ICookieStore() = default;
};

// IObjectWithSite for an object to inherit: it keeps the site.
class ObjectWithSiteImpl : public IObjectWithSite {
  public:
    HRESULT SetSite(IUnknown* site) override;
    HRESULT GetSite(REFIID riid, void** site) override;

  protected:
    ~ObjectWithSiteImpl() = default;
    // The site as set, or NULL.
    IUnknown* Site() const { return site_.Get(); }
    void DropSite() { site_.Reset(); }

  private:
    ComPtr<IUnknown> site_;
};

// The browser's side of a control's site, for a browser to inherit: it
// answers the four interfaces and offers the page, its zones and the cookie
// store as services of its own. The heir counts references and gives the
// page's address, zones and cookies.
class BrowserSiteImpl : public IServiceProvider,
                        public IWebBrowser2,
                        public IInternetSecurityManager,
                        public ICookieStore {
  public:
    HRESULT QueryInterface(REFIID riid, void** object) override;
    HRESULT QueryService(REFGUID service, REFIID riid, void** object) override;

  protected:
    ~BrowserSiteImpl() = default;
};

// QueryService through an object's site; E_FAIL without one.
HRESULT QueryServiceOfSite(IUnknown* site, REFGUID service, REFIID riid, void** object);

}  // namespace orv::com
