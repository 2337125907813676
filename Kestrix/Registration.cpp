#include "Kestrix/Registration.h"

#include <functional>
#include <new>

#include "Kestrix/interface/KestrixLib.h"
#include "platform/Registry.h"

namespace orv::kestrix {

namespace {

using orv::platform::RegistryHive;
using orv::platform::RegistryValue;

// The class's OLE status: recompose on resize, can't link inside, inside
// out, activate when visible, invisible at run time, client site first.
constexpr const char* kOleMisc = "132497";

std::string ClassKey() { return "CLSID\\" + CLSID_ORVBrenmarControl.ToString(); }

HRESULT EditClasses(const std::function<void(RegistryHive&)>& edit) {
    try {
        orv::platform::ModifyHive(orv::platform::Hive::ClassesRoot, edit);
        return S_OK;
    } catch (const orv::platform::RegistryError&) {
        return SELFREG_E_CLASS;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace

HRESULT RegisterControlClass(const std::string& modulePath) {
    if (modulePath.empty()) return SELFREG_E_CLASS;
    return EditClasses([&](RegistryHive& hive) {
        const std::string key = ClassKey();
        auto set = [&](const std::string& sub, const char* name, const std::string& text) {
            hive.SetValue(sub.empty() ? key : key + "\\" + sub, RegistryValue::String(name, text));
        };
        hive.CreateKey("CLSID");
        // Replaced as a whole: nothing of an older registration lingers.
        hive.DeleteKey(key);
        set("", "", "ORVBrenmarControl Class");
        hive.CreateKey(key + "\\Programmable");
        set("InprocServer32", "", modulePath);
        set("InprocServer32", "ThreadingModel", "Apartment");
        hive.CreateKey(key + "\\Control");
        set("ToolboxBitmap32", "", modulePath + ", 106");
        set("MiscStatus", "", "0");
        set("MiscStatus\\1", "", kOleMisc);
        set("TypeLib", "", LIBID_KestrixLib.ToString());
        set("Version", "", "1.0");
    });
}

HRESULT UnregisterControlClass() {
    try {
        // Nothing registered: nothing to write.
        if (!orv::platform::LoadHive(orv::platform::Hive::ClassesRoot).KeyExists(ClassKey()))
            return S_OK;
        HRESULT hr = EditClasses([](RegistryHive& hive) { hive.DeleteKey(ClassKey()); });
        if (Failed(hr)) return hr;
        // A user cannot remove the machine's registration, which still shows.
        if (orv::platform::LoadHive(orv::platform::Hive::ClassesRoot).KeyExists(ClassKey()))
            return SELFREG_E_CLASS;
        return S_OK;
    } catch (const orv::platform::RegistryError&) {
        return SELFREG_E_CLASS;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace orv::kestrix
