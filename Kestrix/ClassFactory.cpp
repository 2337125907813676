/*
 * Supplies the factory that DllGetClassObject hands out. Each request makes a fresh factory. Its
 * CreateInstance delegates to CreateORVBrenmarControl, and its LockServer moves the module's lock
 * count.
 */
#include "Kestrix/ClassFactory.h"

#include <new>

#include "Kestrix/ControlFactory.h"
#include "Kestrix/KestrixModule.h"

namespace orv::kestrix {

namespace {

using namespace orv::com;

class ControlClassFactory final : public SingleInterfaceObject<IClassFactory> {
  public:
    ControlClassFactory() : SingleInterfaceObject(IID_IClassFactory) {}

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // An aggregated object is reached only through its controlling one.
        if (outer && !(riid == IID_IUnknown)) return CLASS_E_NOAGGREGATION;
        // The control itself handles aggregation when outer is set.
        return CreateORVBrenmarControl(outer, riid, object);
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock)
            CKestrixModule::Lock();
        else
            CKestrixModule::Unlock();
        return S_OK;
    }

  private:
    ~ControlClassFactory() override = default;
    // A held factory keeps the module loaded, as a live object does.
    ModuleLockGuard moduleLock_;
};

}  // namespace

HRESULT GetControlClassFactory(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    auto* factory = new (std::nothrow) ControlClassFactory();
    if (!factory) return E_OUTOFMEMORY;
    // The extra reference keeps the factory alive through QueryInterface. The Release afterwards
    // frees it when riid was refused, or leaves only the caller's reference.
    factory->AddRef();
    HRESULT hr = factory->QueryInterface(riid, object);
    factory->Release();
    return hr;
}

}  // namespace orv::kestrix
