#include "host/EscapedText.h"

#include <algorithm>
#include <array>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace ORVBRENMARHOST_NAMESPACE {

namespace {

constexpr std::size_t kStride = 16 << 10;
constexpr unsigned kReplacement = 0xFFFD;

// The character after the backslash of a short escape; 0 for none.
constexpr std::array<char, 128> kShortEscapes = [] {
    std::array<char, 128> table{};
    table['"'] = '"';
    table['\\'] = '\\';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    return table;
}();

// Characters the writer puts out for an ASCII byte.
constexpr std::array<unsigned char, 128> kAsciiLengths = [] {
    std::array<unsigned char, 128> table{};
    for (std::size_t c = 0; c < table.size(); ++c)
        table[c] = kShortEscapes[c] ? 2 : c < 0x20 ? 6 : 1;
    return table;
}();

struct Letter {
    unsigned codepoint;
    unsigned bytes;
};

// A letter at or past 0x80 read as the writer reads it: a lead byte takes
// as many bytes as it announces, whatever they are, when the string holds
// them; what does not make a letter is U+FFFD.
Letter ReadLetter(const unsigned char* p, const unsigned char* end) {
    const unsigned first = *p;
    const auto left = end - p;
    if (first < 0xE0) {
        if (left < 2) return {kReplacement, 1};
        const unsigned letter = ((first & 0x1F) << 6) | (p[1] & 0x3F);
        return {letter < 0x80 ? kReplacement : letter, 2};
    }
    if (first < 0xF0) {
        if (left < 3) return {kReplacement, 1};
        const unsigned letter = ((first & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        const bool surrogate = letter >= 0xD800 && letter <= 0xDFFF;
        return {surrogate || letter < 0x800 ? kReplacement : letter, 3};
    }
    if (first < 0xF8) {
        if (left < 4) return {kReplacement, 1};
        const unsigned letter = ((first & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        return {letter < 0x10000 ? kReplacement : letter, 4};
    }
    return {kReplacement, 1};
}

std::size_t EscapedLength(unsigned codepoint) {
    if (codepoint < 0x80) return kAsciiLengths[codepoint];
    return codepoint < 0x10000 ? 6 : 12;
}

char* WriteHex(unsigned value, char* out) {
    static const char digits[] = "0123456789abcdef";
    *out++ = '\\';
    *out++ = 'u';
    for (int shift = 12; shift >= 0; shift -= 4) *out++ = digits[(value >> shift) & 0xF];
    return out;
}

char* WriteLetter(unsigned codepoint, char* out) {
    if (codepoint < 0x80) {
        if (kAsciiLengths[codepoint] == 1) {
            *out++ = static_cast<char>(codepoint);
        } else if (kShortEscapes[codepoint]) {
            *out++ = '\\';
            *out++ = kShortEscapes[codepoint];
        } else {
            out = WriteHex(codepoint, out);
        }
    } else if (codepoint < 0x10000) {
        out = WriteHex(codepoint, out);
    } else {
        const unsigned above = codepoint - 0x10000;
        out = WriteHex(0xD800 + ((above >> 10) & 0x3FF), out);
        out = WriteHex(0xDC00 + (above & 0x3FF), out);
    }
    return out;
}

// The next letter from `p` on: its code point, bytes and escaped length.
struct Step {
    unsigned codepoint;
    unsigned bytes;
    std::size_t length;
};

Step Next(const unsigned char* p, const unsigned char* end) {
    if (*p < 0x80) return {*p, 1, kAsciiLengths[*p]};
    const Letter letter = ReadLetter(p, end);
    return {letter.codepoint, letter.bytes, EscapedLength(letter.codepoint)};
}

#ifdef __SSE2__
// Bit i set for byte i of the sixteen that the writer does not put out as
// it is: control characters, quotes, backslashes and bytes past ASCII.
unsigned SpecialBytes(__m128i bytes) {
    // Signed, bytes past ASCII are below 0x20 too.
    const __m128i control = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
    const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}

// Bit i set for byte i that takes a two-character escape the text of a
// certificate or a name is full of: line breaks, tabs, quotes, backslashes.
unsigned CommonEscapes(__m128i bytes) {
    __m128i found = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'));
    for (char c : {'\r', '\t', '"', '\\'})
        found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)));
    return static_cast<unsigned>(_mm_movemask_epi8(found));
}
#endif

}  // namespace

EscapedText::EscapedText(std::string_view text) : bytes(text) {
    const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = begin + text.size();
    const auto* p = begin;
    std::size_t added = 0;  // characters beyond the bytes read so far
    std::size_t nextMark = 0;
    while (p < end) {
        const auto read = static_cast<std::size_t>(p - begin);
        if (read >= nextMark) {
            marks.push_back({read, read + added});
            nextMark = read - read % kStride + kStride;
        }
#ifdef __SSE2__
        if (end - p >= 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const unsigned special = SpecialBytes(block);
            if (special == 0) {
                p += 16;
                continue;
            }
            const unsigned common = CommonEscapes(block);
            if ((special & ~common) == 0) {
                added += static_cast<std::size_t>(__builtin_popcount(common));
                p += 16;
                continue;
            }
            // Letters may run past the sixteen bytes: they are read one by one.
            for (const auto* stop = p + 16; p < stop;) {
                const Step step = Next(p, end);
                added += step.length - step.bytes;
                p += step.bytes;
            }
            continue;
        }
#endif
        const Step step = Next(p, end);
        added += step.length - step.bytes;
        p += step.bytes;
    }
    size = text.size() + added;
}

EscapedText::Cursor EscapedText::Seek(std::size_t at) const {
    const auto later = std::upper_bound(marks.begin(), marks.end(), at,
                                        [](std::size_t value, const Cursor& mark) {
                                            return value < mark.escaped;
                                        });
    if (later == marks.begin()) return Cursor{};
    Cursor cursor = *(later - 1);
    const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = begin + bytes.size();
    while (cursor.source < bytes.size()) {
        const Step step = Next(begin + cursor.source, end);
        if (cursor.escaped + step.length > at) break;
        cursor.source += step.bytes;
        cursor.escaped += step.length;
    }
    return cursor;
}

std::size_t EscapedText::Write(Cursor& at, char* out, std::size_t room) const {
    const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = begin + bytes.size();
    const auto* p = begin + at.source;
    char* o = out;
    char* const stop = out + room;
    while (p < end) {
#ifdef __SSE2__
        if (end - p >= 16 && stop - o >= 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const unsigned special = SpecialBytes(block);
            // All sixteen are stored; those before the first special count.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), block);
            const unsigned plain = special == 0 ? 16u : static_cast<unsigned>(__builtin_ctz(special));
            o += plain;
            p += plain;
            if (plain == 16) continue;
        }
#endif
        if (*p < 0x80 && kAsciiLengths[*p] == 1) {
            if (o == stop) break;
            *o++ = static_cast<char>(*p++);
            continue;
        }
        const Step step = Next(p, end);
        if (static_cast<std::size_t>(stop - o) < step.length) break;
        o = WriteLetter(step.codepoint, o);
        p += step.bytes;
    }
    const auto written = static_cast<std::size_t>(o - out);
    at.source = static_cast<std::size_t>(p - begin);
    at.escaped += written;
    return written;
}

}  // namespace ORVBRENMARHOST_NAMESPACE
