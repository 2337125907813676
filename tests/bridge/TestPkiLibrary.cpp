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
int g_fills = 0;
int g_asks = 0;

long PkiIndirectImpl() { return 31; }
}  // namespace

// The resolver of an indirect function, run by the loader.
extern "C" long (*ResolvePkiIndirect())() { return &PkiIndirectImpl; }

extern "C" {

__attribute__((visibility("default"))) int PkiCounter(const char* which) {
    if (std::strcmp(which, "allocations") == 0) return g_allocations;
    if (std::strcmp(which, "frees") == 0) return g_frees;
    if (std::strcmp(which, "uninits") == 0) return g_uninits;
    if (std::strcmp(which, "moreData") == 0) return g_moreDataCalls;
    if (std::strcmp(which, "fills") == 0) return g_fills;
    if (std::strcmp(which, "asks") == 0) return g_asks;
    return -1;
}

__attribute__((visibility("default"))) void PkiResetCounters() {
    g_allocations = g_frees = g_uninits = g_moreDataCalls = g_fills = g_asks = 0;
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

// An export that is a variable holding a function, not a function.
__attribute__((visibility("default"))) long (*PkiFreeVariable)(void*) = &PkiFree;

// An export the loader resolves through ResolvePkiIndirect.
__attribute__((visibility("default"))) long PkiIndirect()
    __attribute__((ifunc("ResolvePkiIndirect")));

// A text of the library's own, which it never allocated.
__attribute__((visibility("default"))) int PkiStaticText(const char** out) {
    static const char text[] = "static text";
    *out = text;
    return kAppOk;
}

// Points `end` into the caller's own text, `skip` bytes in, as a parser
// reports where it stopped.
__attribute__((visibility("default"))) int PkiTail(const char* text, int skip, const char** end) {
    *end = text + skip;
    return kAppOk;
}

// Writes the units of a wide text as hexadecimal numbers, one blank apart,
// so the caller sees exactly what arrived.
__attribute__((visibility("default"))) int PkiWideUnits(const wchar_t* text, char* out, int* size) {
    int used = 0;
    for (const wchar_t* unit = text; *unit != L'\0'; ++unit) {
        int n = std::snprintf(out + used, static_cast<std::size_t>(*size - used), "%s%x",
                              used ? " " : "", static_cast<unsigned>(*unit));
        if (n < 0 || used + n >= *size) return 1;
        used += n;
    }
    *size = used;
    return kAppOk;
}

// Writes x, the unit, y into `out` and points `view` at it.
__attribute__((visibility("default"))) int PkiWideBetween(wchar_t* out, long long unit,
                                                          const wchar_t** view) {
    const wchar_t text[] = {L'x', static_cast<wchar_t>(unit), L'y', L'\0'};
    std::memcpy(out, text, sizeof text);
    *view = out;
    return kAppOk;
}

// Hands out one block of its own through two pointers: the text and a
// cursor `skip` bytes into it, as a tokenizer gives the rest of a text.
__attribute__((visibility("default"))) int PkiSplitText(char** text, char** rest, int skip) {
    static const char twice[] = "twice";
    char* block = static_cast<char*>(std::malloc(sizeof twice));
    std::memcpy(block, twice, sizeof twice);
    ++g_allocations;
    *text = block;
    *rest = block + skip;
    return kAppOk;
}

// Points the middle level of `p` at the end of the caller's text, where no
// pointer fits: a library that gets its levels wrong.
__attribute__((visibility("default"))) int PkiDeepInto(const char* in, char*** p) {
    *p = reinterpret_cast<char**>(const_cast<char*>(in + std::strlen(in)));
    return kAppOk;
}

// Stores a pointer to a block of its own `offset` bytes into the caller's
// block, at any alignment, and points the middle level of `p` there.
__attribute__((visibility("default"))) int PkiPointInto(char* block, int offset, char*** p) {
    static const char text[] = "pointed text";
    char* at = static_cast<char*>(std::malloc(sizeof text));
    std::memcpy(at, text, sizeof text);
    ++g_allocations;
    std::memcpy(block + offset, &at, sizeof at);
    *p = reinterpret_cast<char**>(block + offset);
    return kAppOk;
}

// Fills as many bytes as `length` says, as a decompressor fills its output.
__attribute__((visibility("default"))) int PkiFillLength(char* out, unsigned long* length) {
    ++g_fills;
    std::memset(out, 'z', *length);
    return kAppOk;
}

// Asks for `wanted` bytes through MORE_DATA, then fills them.
__attribute__((visibility("default"))) int PkiAskFor(char* out, unsigned long* length,
                                                     unsigned long wanted) {
    ++g_asks;
    if (*length < wanted) {
        *length = wanted;
        return kMoreData;
    }
    std::memset(out, 'y', wanted);
    return kAppOk;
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
