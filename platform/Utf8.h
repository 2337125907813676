// Strict UTF-8, as every layer checks it: no overlong forms, no surrogates,
// nothing above U+10FFFF. Text that is not is read by maximal subparts, as
// browsers decode it: each longest start of a sequence that cannot be
// finished becomes one U+FFFD, and the byte that broke it is read afresh.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::platform {

inline constexpr unsigned kReplacementCharacter = 0xFFFD;

struct Utf8Letter {
    unsigned codepoint;  // kReplacementCharacter when not `valid`
    unsigned bytes;      // at least 1
    bool valid;
};

// The letter that starts at `p`, before `end`.
inline Utf8Letter ReadUtf8Letter(const unsigned char* p, const unsigned char* end) {
    const unsigned first = *p;
    if (first < 0x80) return {first, 1, true};
    unsigned size = 0;
    // The range the second byte must be in; later ones are 80-BF.
    unsigned low = 0x80, high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
        size = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        size = 3;
        if (first == 0xE0) low = 0xA0;   // overlong below
        if (first == 0xED) high = 0x9F;  // surrogates above
    } else if (first >= 0xF0 && first <= 0xF4) {
        size = 4;
        if (first == 0xF0) low = 0x90;   // overlong below
        if (first == 0xF4) high = 0x8F;  // past U+10FFFF above
    } else {
        return {kReplacementCharacter, 1, false};
    }
    unsigned codepoint = first & (0x7Fu >> size);
    for (unsigned i = 1; i < size; ++i) {
        if (p + i >= end || p[i] < low || p[i] > high) return {kReplacementCharacter, i, false};
        codepoint = (codepoint << 6) | (p[i] & 0x3Fu);
        low = 0x80;
        high = 0xBF;
    }
    return {codepoint, size, true};
}

// Writes `codepoint` (at most U+10FFFF and no surrogate: the caller checks)
// in UTF-8 at `p`, which has room for four bytes; returns the end.
inline char* PutUtf8(char* p, unsigned codepoint) {
    if (codepoint < 0x80) {
        *p++ = static_cast<char>(codepoint);
    } else if (codepoint < 0x800) {
        *p++ = static_cast<char>(0xC0 | (codepoint >> 6));
        *p++ = static_cast<char>(0x80 | (codepoint & 0x3F));
    } else if (codepoint < 0x10000) {
        *p++ = static_cast<char>(0xE0 | (codepoint >> 12));
        *p++ = static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (codepoint & 0x3F));
    } else {
        *p++ = static_cast<char>(0xF0 | (codepoint >> 18));
        *p++ = static_cast<char>(0x80 | ((codepoint >> 12) & 0x3F));
        *p++ = static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (codepoint & 0x3F));
    }
    return p;
}

inline bool IsUnicodeScalar(unsigned codepoint) {
    return codepoint <= 0x10FFFF && (codepoint < 0xD800 || codepoint > 0xDFFF);
}

// Appends a scalar value in UTF-8; false, appending nothing, for anything else.
inline bool AppendUtf8(std::string& out, unsigned codepoint) {
    if (!IsUnicodeScalar(codepoint)) return false;
    char bytes[4];
    out.append(bytes, static_cast<std::size_t>(PutUtf8(bytes, codepoint) - bytes));
    return true;
}

// The length of the sequence at `at`, 0 when no strict UTF-8 sequence starts there.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at);
bool IsStrictUtf8(std::string_view text);
// `text` with each maximal subpart that is not UTF-8 replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text);
// Texts that cross to and from wide (UTF-32) memory, where nothing may be lost
// whole for one bad part: each maximal subpart that is not UTF-8, and each
// unit that is no Unicode scalar value, becomes one U+FFFD.
std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);

}  // namespace orv::platform
