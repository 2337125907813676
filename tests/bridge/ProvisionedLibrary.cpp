// A library for provisioning tests: installed from a package, loaded, then
// called by name, with the usual buffer-too-small convention.
#include <cstring>

namespace {
constexpr int kAppOk = 0;
constexpr int kMoreData = 7;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int ProvAnswer() { return 42; }

// Copies "echo: " + text into `out`, whose capacity is *size bytes.
__attribute__((visibility("default"))) int ProvEcho(const char* text, char* out, int* size) {
    if (!text || !size) return -1;
    const char prefix[] = "echo: ";
    const int needed = static_cast<int>(sizeof prefix - 1 + std::strlen(text) + 1);
    if (!out || *size < needed) {
        *size = needed;
        return kMoreData;
    }
    std::strcpy(out, prefix);
    std::strcat(out, text);
    *size = needed;
    return kAppOk;
}
}
