// The text the test library writes, known to the test as well so that a big
// output can be compared byte for byte.
#pragma once

#include <cstddef>
#include <string>

namespace orv::e2e {

inline void FillPattern(char* out, size_t length) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Position-dependent, so a lost, doubled or reordered chunk shows.
    for (size_t i = 0; i < length; ++i) out[i] = kAlphabet[((i * 2654435761ull) >> 11) % 62];
}

inline std::string PatternText(size_t length) {
    std::string text(length, '\0');
    FillPattern(text.data(), length);
    return text;
}

}  // namespace orv::e2e
