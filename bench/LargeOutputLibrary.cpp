// The library the large-output benchmark provisions: fills the caller's
// buffer with printable text, as a library returning a large document does.
#include <cstring>

extern "C" {

// Writes *size - 1 characters and a terminating zero into `out`.
__attribute__((visibility("default"))) int BenchFill(char* out, int* size) {
    if (!out || !size || *size < 1) return -1;
    static const char pattern[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const int count = *size - 1;
    for (int i = 0; i < count; ++i) out[i] = pattern[i & 63];
    out[count] = '\0';
    return 0;
}
}
