// IObjectSafety: the browser asks a control whether the page may script it
// before it lets the page do so. IObjectSafetySiteLock adds the list of
// sites the control allows.
#pragma once

#include "platform/com/ComBase.h"

namespace orv::com {

constexpr IID IID_IObjectSafety = GUID::Parse("CB5BDC81-93C1-11CF-8F20-00805F2CD064");
constexpr IID IID_IObjectSafetySiteLock = GUID::Parse("7FEB54AE-E3F9-40FC-AB5A-28A545C0F194");

constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_CALLER = 1;
constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_DATA = 2;

// One row of a site list. domain is a pattern ("*.a.org" sub-domains only,
// "=a.org" that name only, "a.org" the name and its sub-domains), or NULL
// with a zone marker in zone.
struct SiteLockEntry {
    int32_t action;  // 0 allows, anything else refuses
    const wchar_t* scheme;
    const wchar_t* domain;
    int32_t zone;  // 0 for a pattern; else one of the markers below
};

// Zone markers of a site list row.
constexpr int32_t kSiteLockIntranetOrTrusted = -1;
constexpr int32_t kSiteLockMyComputer = -2;
constexpr int32_t kSiteLockTrusted = -3;

class IObjectSafety : public IUnknown {
  public:
    virtual HRESULT GetInterfaceSafetyOptions(REFIID riid, DWORD* supported, DWORD* enabled) = 0;
    virtual HRESULT SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD enabled) = 0;

  protected:
    ~IObjectSafety() = default;
};

class IObjectSafetySiteLock : public IObjectSafety {
  public:
    virtual HRESULT QueryLockCapability(DWORD* capability) = 0;
    virtual HRESULT GetSiteList(const SiteLockEntry** list, DWORD* count) = 0;

  protected:
    ~IObjectSafetySiteLock() = default;
};

}  // namespace orv::com
