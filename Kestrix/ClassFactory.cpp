#include "Kestrix/ClassFactory.h"

#include <atomic>
#include <new>

#include "Kestrix/ControlFactory.h"
#include "Kestrix/KestrixModule.h"

namespace orv::kestrix {

namespace {

using namespace orv::com;

class ControlClassFactory final : public IClassFactory {
  public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (!(riid == IID_IUnknown) && !(riid == IID_IClassFactory)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        *object = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // An aggregated object is reached only through its controlling one.
        if (outer && !(riid == IID_IUnknown)) return CLASS_E_NOAGGREGATION;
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
    ~ControlClassFactory() = default;
    // A held factory keeps the module loaded, as a live object does.
    ModuleLockGuard moduleLock_;
    std::atomic<ULONG> refs_{0};
};

}  // namespace

HRESULT GetControlClassFactory(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    auto* factory = new (std::nothrow) ControlClassFactory();
    if (!factory) return E_OUTOFMEMORY;
    factory->AddRef();
    HRESULT hr = factory->QueryInterface(riid, object);
    factory->Release();
    return hr;
}

}  // namespace orv::kestrix
