/*
 * Keeps a control's site and reaches browser services through it, and gives the browser side one
 * object that serves as site, page, zone mapper and cookie store. A control asks its site for
 * IServiceProvider, then calls QueryService; BrowserSiteImpl answers each of its three services
 * with its own QueryInterface.
 */
#include "platform/com/Site.h"

namespace orv::com {

HRESULT ObjectWithSiteImpl::SetSite(IUnknown* site) {
    site_ = ComPtr<IUnknown>(site);
    return S_OK;
}

HRESULT ObjectWithSiteImpl::GetSite(REFIID riid, void** site) {
    if (!site) return E_POINTER;
    *site = nullptr;
    if (!site_) return E_FAIL;
    return site_->QueryInterface(riid, site);
}

HRESULT QueryServiceOfSite(IUnknown* site, REFGUID service, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!site) return E_FAIL;
    ComPtr<IServiceProvider> provider;
    HRESULT hr = site->QueryInterface(IID_IServiceProvider, provider.PutVoid());
    if (Failed(hr)) return hr;
    return provider->QueryService(service, riid, object);
}

HRESULT BrowserSiteImpl::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // IUnknown is answered through the IServiceProvider base, the same pointer every IUnknown
    // request gets.
    if (riid == IID_IUnknown || riid == IID_IServiceProvider)
        *object = static_cast<IServiceProvider*>(this);
    else if (riid == IID_IWebBrowser2)
        *object = static_cast<IWebBrowser2*>(this);
    else if (riid == IID_IInternetSecurityManager)
        *object = static_cast<IInternetSecurityManager*>(this);
    else if (riid == IID_ICookieStore)
        *object = static_cast<ICookieStore*>(this);
    else
        return E_NOINTERFACE;
    // Each of the four bases carries its own AddRef, so one base is named to make the call
    // unambiguous.
    static_cast<IServiceProvider*>(this)->AddRef();
    return S_OK;
}

HRESULT BrowserSiteImpl::QueryService(REFGUID service, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // The service chooses nothing by itself: any of the three gives whichever of the four
    // interfaces riid asks for.
    if (service == SID_SWebBrowserApp || service == SID_SInternetSecurityManager ||
        service == SID_SCookieStore)
        return QueryInterface(riid, object);
    return E_NOINTERFACE;
}

}  // namespace orv::com
