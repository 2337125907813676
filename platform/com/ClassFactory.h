// IClassFactory: how a module hands out new objects of a class.
#pragma once

#include "platform/com/ComBase.h"

namespace orv::com {

constexpr IID IID_IClassFactory = GUID::Parse("00000001-0000-0000-C000-000000000046");

class IClassFactory : public IUnknown {
  public:
    // outer: the controlling object when the new one is aggregated; riid
    // must then be IID_IUnknown (else CLASS_E_NOAGGREGATION).
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
    // TRUE keeps the module loaded until the matching FALSE.
    virtual HRESULT LockServer(BOOL lock) = 0;

  protected:
    ~IClassFactory() = default;
};

}  // namespace orv::com
