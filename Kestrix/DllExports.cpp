// The library's five entry points, as a browser calls them by name.
#include "Kestrix/ClassFactory.h"
#include "Kestrix/KestrixModule.h"
#include "Kestrix/Registration.h"
#include "Kestrix/interface/KestrixLib.h"

using namespace orv::com;
using orv::kestrix::CKestrixModule;

#define ORV_EXPORT extern "C" __attribute__((visibility("default")))

ORV_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!(clsid == orv::kestrix::CLSID_ORVBrenmarControl)) return CLASS_E_CLASSNOTAVAILABLE;
    return orv::kestrix::GetControlClassFactory(riid, object);
}

ORV_EXPORT HRESULT DllCanUnloadNow() { return CKestrixModule::LockCount() == 0 ? S_OK : S_FALSE; }

ORV_EXPORT HRESULT DllRegisterServer() {
    return orv::kestrix::RegisterControlClass(CKestrixModule::ModulePath());
}

ORV_EXPORT HRESULT DllUnregisterServer() { return orv::kestrix::UnregisterControlClass(); }

// Whether the registration is the user's or the machine's follows from who
// runs it (root writes the machine's classes), so the command line ("user"
// on Windows) changes nothing.
ORV_EXPORT HRESULT DllInstall(BOOL install, LPCOLESTR) {
    if (!install) return DllUnregisterServer();
    HRESULT hr = DllRegisterServer();
    if (Failed(hr)) DllUnregisterServer();
    return hr;
}
