// Stands in for the browser control's library in the install step's test:
// its registration leaves a mark beside the registry files, or fails.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

extern "C" __attribute__((visibility("default"))) int32_t DllRegisterServer() {
    if (std::getenv("ORV_TEST_REGISTER_FAILS")) return static_cast<int32_t>(0x80004005u);
    const char* dir = std::getenv("ORV_REGISTRY_DIR");
    if (!dir) return static_cast<int32_t>(0x80004005u);
    std::ofstream(std::string(dir) + "/registered") << "yes\n";
    return 0;
}
