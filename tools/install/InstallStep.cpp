// The part of the post-install step that a script cannot do: the machine
// registry entry through which the browser control finds the Chrome manifest,
// and the control's own registration.
//
//   orv_install_step CHROME_MANIFEST [CONTROL_LIBRARY]
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "platform/Registry.h"

namespace {

constexpr const char* kChromeHostKey =
    "SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\orv.orvbrenmar.host";

int RegisterControl(const std::string& library) {
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "cannot load %s: %s\n", library.c_str(), dlerror());
        return 1;
    }
    using Register = int32_t (*)();
    auto registerServer = reinterpret_cast<Register>(dlsym(handle, "DllRegisterServer"));
    int status = 0;
    if (!registerServer) {
        std::fprintf(stderr, "%s has no DllRegisterServer\n", library.c_str());
        status = 1;
    } else if (const int32_t hr = registerServer(); hr < 0) {
        std::fprintf(stderr, "DllRegisterServer of %s failed: 0x%08x\n", library.c_str(),
                     static_cast<uint32_t>(hr));
        status = 1;
    }
    dlclose(handle);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || argv[1][0] != '/') {
        std::fprintf(stderr, "usage: %s CHROME_MANIFEST [CONTROL_LIBRARY]\n", argv[0]);
        return 2;
    }
    try {
        orv::platform::ModifyHive(
            orv::platform::Hive::LocalMachine, [&](orv::platform::RegistryHive& hive) {
                hive.SetValue(kChromeHostKey, orv::platform::RegistryValue::String("", argv[1]));
            });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot write the machine registry: %s\n", e.what());
        return 1;
    }
    return argc == 3 ? RegisterControl(argv[2]) : 0;
}
