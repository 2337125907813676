// A small PKI-style library for the bridge's tests: C exports that follow the
// conventions the host relies on (APP_OK 0, MORE_DATA 5, a free-buffer
// function, an uninitialisation call) and count what the host did with them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <stdexcept>

#ifndef PKI_NAME
#define PKI_NAME "pki"
#endif

namespace {
constexpr int kAppOk = 0;
constexpr int kMoreData = 5;
constexpr char kCertificate[] = "CN=Test Certificate";

int g_allocations = 0;
int g_frees = 0;
int g_uninits = 0;
int g_moreDataCalls = 0;
int g_handleObject = 0;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int PkiCounter(const char* which) {
    if (std::strcmp(which, "allocations") == 0) return g_allocations;
    if (std::strcmp(which, "frees") == 0) return g_frees;
    if (std::strcmp(which, "uninits") == 0) return g_uninits;
    if (std::strcmp(which, "moreData") == 0) return g_moreDataCalls;
    return -1;
}

__attribute__((visibility("default"))) void PkiResetCounters() {
    g_allocations = g_frees = g_uninits = g_moreDataCalls = 0;
}

// Answers MORE_DATA with the size it needs when the buffer is too small.
__attribute__((visibility("default"))) int PkiGetCertificate(char* buffer, unsigned long* length) {
    if (length == nullptr) return 1;
    if (buffer == nullptr || *length < sizeof kCertificate) {
        *length = sizeof kCertificate;
        return kMoreData;
    }
    std::memcpy(buffer, kCertificate, sizeof kCertificate);
    *length = sizeof kCertificate - 1;
    return kAppOk;
}

// Never satisfied: asks for one byte more each time.
__attribute__((visibility("default"))) int PkiAlwaysMoreData(char* buffer, int* length) {
    ++g_moreDataCalls;
    if (buffer != nullptr && *length > 0) buffer[0] = 'x';
    *length += 1;
    return kMoreData;
}

// Hands out a block of its own, to be released with PkiFree.
__attribute__((visibility("default"))) int PkiAllocText(char** out, int* length) {
    static const char text[] = "allocated by " PKI_NAME;
    char* block = static_cast<char*>(std::malloc(sizeof text));
    std::memcpy(block, text, sizeof text);
    ++g_allocations;
    *out = block;
    *length = static_cast<int>(sizeof text - 1);
    return kAppOk;
}

__attribute__((visibility("default"))) long PkiFree(void* block) {
    ++g_frees;
    std::free(block);
    return 0;
}

// Describes every argument it received, so the caller can check each width.
__attribute__((visibility("default"))) int PkiEcho(char c, short s, int i, long l, long long e,
                                                   float f, double d, void* p, const char* text,
                                                   const wchar_t* wide, wchar_t w, char* out,
                                                   int* outSize) {
    char line[512];
    int n = std::snprintf(line, sizeof line,
                          "c=%d s=%d i=%d l=%ld e=%lld f=%.2f d=%.3f p=%p t=%s w=%ls wc=%d", c, s,
                          i, l, e, static_cast<double>(f), d, p, text, wide, static_cast<int>(w));
    if (n < 0 || n + 1 > *outSize) {
        *outSize = n + 1;
        return kMoreData;
    }
    std::memcpy(out, line, static_cast<std::size_t>(n) + 1);
    *outSize = n + 1;
    return kAppOk;
}

__attribute__((visibility("default"))) void* PkiOpen() { return &g_handleObject; }

__attribute__((visibility("default"))) int PkiUse(void* handle) {
    return handle == &g_handleObject ? kAppOk : 9;
}

// A failure of the library's own: an ordinary result with its output set.
__attribute__((visibility("default"))) int PkiFail(int* out) {
    *out = 77;
    return 42;
}

// Fails the way a C++ library may: by throwing through the caller.
__attribute__((visibility("default"))) int PkiThrows(int how) {
    if (how == 1) throw std::runtime_error("card removed");
    throw 42;
}

__attribute__((visibility("default"))) long PkiWhoAmI() { return PKI_NAME[3] == '2' ? 2 : 1; }

__attribute__((visibility("default"))) int PkiUninit() {
    ++g_uninits;
    return kAppOk;
}

__attribute__((visibility("default"))) int PkiUninitFails() {
    ++g_uninits;
    return -1;
}

}  // extern "C"
