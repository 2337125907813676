// The site lock: a page may script the control only from an approved site.
// The browser asks through IObjectSafety; the control judges the page's
// address (from its site) against ApprovedSites, first match deciding.
#pragma once

#include <string>

#include "platform/com/Bstr.h"
#include "platform/com/ComBase.h"
#include "platform/com/ObjectSafety.h"

namespace orv::kestrix {

using namespace orv::com;

// localhost over http and https, then the rows the build was configured with.
extern const SiteLockEntry* const ApprovedSites;
extern const DWORD ApprovedSiteCount;

class CSiteLock {
  public:
    // The page's address and zone through the site's services; false
    // without a site or when any step fails.
    static bool GetPageUrlAndZone(IUnknown* site, Bstr* url, DWORD* zone);
    // The scheme (lower case) and host of an absolute address, taken as it
    // is written: no unescaping. Userinfo and port are dropped. E_FAIL for
    // what is no such address, a scheme over 31 characters, a host over
    // 255, or a host holding '%' or any character a host name cannot hold.
    // An address without a host (file:///x) gives an empty domain.
    static HRESULT ParsePageUrl(const wchar_t* url, std::wstring* scheme, std::wstring* domain);
    static bool MatchDomainPattern(const wchar_t* pattern, const wchar_t* domain);
    static bool IsApprovedSite(const wchar_t* url, DWORD zone, const SiteLockEntry* list,
                               DWORD count);
    static bool IsPageApproved(IUnknown* site, const SiteLockEntry* list, DWORD count);
};

// IObjectSafetySiteLock for the control to inherit. Its checks ask the
// object's own QueryInterface (the control's) and its site.
class ObjectSafetySiteLockImpl : public IObjectSafetySiteLock {
  public:
    HRESULT GetInterfaceSafetyOptions(REFIID riid, DWORD* supported, DWORD* enabled) override;
    HRESULT SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD enabled) override;
    HRESULT QueryLockCapability(DWORD* capability) override;
    HRESULT GetSiteList(const SiteLockEntry** list, DWORD* count) override;

  protected:
    ~ObjectSafetySiteLockImpl() = default;
    // The control's site (from its IObjectWithSite), NULL without one.
    virtual IUnknown* SafetySite() const = 0;

  private:
    // One value for every interface; changed only on the owner's thread.
    DWORD options_ = 0;
};

}  // namespace orv::kestrix
