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

}  // namespace orv::com
