/*
 * Finds the control's library through the InprocServer32 value under its CLSID, loads it once with
 * dlopen and keeps its DllGetClassObject entry for the life of the process. NamesControlClass
 * decides whether a page's classid refers to the control. CreateControl then asks the library's
 * class factory for that one class and returns the new instance as IDispatch.
 */
#include "Kestrix/webkit/ControlLoader.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "Kestrix/interface/KestrixLib.h"
#include "platform/Registry.h"
#include "platform/com/ClassFactory.h"

namespace orv::kestrix::webkit {

using namespace orv::com;

namespace {

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);

GetClassObjectFn LoadClassObjectEntry() {
    // The static is set by the first call only: a missing registration, an unloadable library or
    // an absent entry point leaves nullptr, which later calls return without trying again.
    static GetClassObjectFn entry = []() -> GetClassObjectFn {
        std::string path;
        try {
            const auto classes = orv::platform::LoadHive(orv::platform::Hive::ClassesRoot);
            const auto* value = classes.FindValue(
                "CLSID\\" + CLSID_ORVBrenmarControl.ToString() + "\\InprocServer32", "");
            if (value) path = value->Text();
        } catch (const orv::platform::RegistryError&) {
            // A registry that cannot be read counts as an unregistered class.
            return nullptr;
        }
        // A relative name would be searched for along the library path.
        if (path.empty() || path.front() != '/') return nullptr;
        // The handle is never closed, so the entry point stays valid as long as the process.
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) return nullptr;
        return reinterpret_cast<GetClassObjectFn>(dlsym(module, "DllGetClassObject"));
    }();
    return entry;
}

}  // namespace

bool NamesControlClass(const std::string& classid) {
    std::string text = classid;
    // Whitespace anywhere is dropped first, so a space after the colon or a line break inside the
    // value does not matter.
    text.erase(std::remove_if(text.begin(), text.end(),
                              [](unsigned char c) { return std::isspace(c) != 0; }),
               text.end());
    if (text.size() < 6) return false;
    // Only the scheme is lower-cased; the GUID text is left as written for GUID::Parse.
    std::string scheme = text.substr(0, 6);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "clsid:") return false;
    const CLSID clsid = GUID::Parse(text.substr(6));
    // A classid whose text parses to GUID_NULL is refused outright.
    return !(clsid == GUID_NULL) && clsid == CLSID_ORVBrenmarControl;
}

HRESULT CreateControl(IDispatch** control) {
    if (!control) return E_POINTER;
    *control = nullptr;
    GetClassObjectFn entry = LoadClassObjectEntry();
    if (!entry) return CLASS_E_CLASSNOTAVAILABLE;
    ComPtr<IClassFactory> factory;
    HRESULT hr = entry(CLSID_ORVBrenmarControl, IID_IClassFactory, factory.PutVoid());
    if (Failed(hr)) return hr;
    // With no outer object the control is created unaggregated and handed back as IDispatch.
    return factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(control));
}

}  // namespace orv::kestrix::webkit
