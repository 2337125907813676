// The PKI library that the end-to-end tests have the host provision: one
// function whose output is as large as the caller asks, under the usual
// buffer-too-small convention, and an uninitialisation call.
#include "e2e/PatternText.h"

namespace {
constexpr int kAppOk = 0;
constexpr int kMoreData = 5;
}  // namespace

extern "C" {

// Writes PatternText(length) with a terminating zero into `out`, whose
// capacity is *size bytes; asks for more with MORE_DATA when it is short.
__attribute__((visibility("default"))) int E2EPattern(int length, char* out, int* size) {
    if (length < 0 || !size) return -1;
    const int needed = length + 1;
    if (!out || *size < needed) {
        *size = needed;
        return kMoreData;
    }
    orv::e2e::FillPattern(out, static_cast<size_t>(length));
    out[length] = '\0';
    *size = needed;
    return kAppOk;
}

__attribute__((visibility("default"))) int E2EUninit() { return kAppOk; }
}
