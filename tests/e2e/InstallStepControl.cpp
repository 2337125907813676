// Stands in for the browser control's library in the install step's test:
// it registers its own file under a class key as the control does, removes
// that key again, or fails.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/Registry.h"
#include "support/TestEnvironment.h"

namespace {

constexpr const char* kClassKey = "CLSID\\{0D1E2F30-0000-4000-8000-00000000CAFE}";
constexpr int32_t kFail = static_cast<int32_t>(0x80004005u);

std::string OwnPath() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&OwnPath), &info) || !info.dli_fname) return {};
    char* real = realpath(info.dli_fname, nullptr);
    std::string path = real ? real : "";
    std::free(real);
    return path;
}

int32_t Edit(const std::function<void(orv::platform::RegistryHive&)>& edit) {
    if (orvtest::Env("ORV_TEST_REGISTER_FAILS")) return kFail;
    try {
        orv::platform::ModifyHive(orv::platform::Hive::ClassesRoot, edit);
        return 0;
    } catch (...) {
        return kFail;
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t DllRegisterServer() {
    const std::string path = OwnPath();
    return Edit([&](orv::platform::RegistryHive& hive) {
        using orv::platform::RegistryValue;
        hive.SetValue(std::string(kClassKey) + "\\InprocServer32", RegistryValue::String("", path));
        hive.SetValue(std::string(kClassKey) + "\\ToolboxBitmap32",
                      RegistryValue::String("", path + ", 106"));
        hive.SetValue(kClassKey, RegistryValue::String("Other", "/elsewhere/" + path));
    });
}

extern "C" __attribute__((visibility("default"))) int32_t DllUnregisterServer() {
    return Edit([](orv::platform::RegistryHive& hive) { hive.DeleteKey(kClassKey); });
}
