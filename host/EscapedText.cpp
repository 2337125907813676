#include "host/EscapedText.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/Utf8.h"

// The loops below run over every byte of outputs of hundreds of megabytes.
#define ORV_HOT inline __attribute__((always_inline))

namespace ORVBRENMARHOST_NAMESPACE {

namespace {

constexpr std::size_t kStride = 16 << 10;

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

// Two lowercase hex digits for each byte value.
constexpr std::array<char, 512> kHexPairs = [] {
    std::array<char, 512> table{};
    const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 256; ++i) {
        table[2 * i] = digits[i >> 4];
        table[2 * i + 1] = digits[i & 0xF];
    }
    return table;
}();

ORV_HOT char* WriteHex(unsigned value, char* out) {
    out[0] = '\\';
    out[1] = 'u';
    std::memcpy(out + 2, &kHexPairs[2 * ((value >> 8) & 0xFF)], 2);
    std::memcpy(out + 4, &kHexPairs[2 * (value & 0xFF)], 2);
    return out + 6;
}

ORV_HOT char* WriteAscii(unsigned char c, char* out) {
    if (kShortEscapes[c]) {
        out[0] = '\\';
        out[1] = kShortEscapes[c];
        return out + 2;
    }
    if (kAsciiLengths[c] == 1) {
        *out = static_cast<char>(c);
        return out + 1;
    }
    return WriteHex(c, out);
}

// A letter past ASCII: \u and its code point, two of them (a surrogate
// pair) past the first plane.
ORV_HOT char* WriteWide(unsigned codepoint, char* out) {
    if (codepoint < 0x10000) return WriteHex(codepoint, out);
    const unsigned above = codepoint - 0x10000;
    out = WriteHex(0xD800 + ((above >> 10) & 0x3FF), out);
    return WriteHex(0xDC00 + (above & 0x3FF), out);
}

// The next letter from `p` on: its code point, bytes and escaped length.
struct Step {
    unsigned codepoint;
    unsigned bytes;
    std::size_t length;
    bool valid;  // false for a part that is not UTF-8, read as U+FFFD
};

ORV_HOT Step Next(const unsigned char* p, const unsigned char* end) {
    if (*p < 0x80) return {*p, 1, kAsciiLengths[*p], true};
    const orv::platform::Utf8Letter letter = orv::platform::ReadUtf8Letter(p, end);
    return {letter.codepoint, letter.bytes, letter.codepoint < 0x10000 ? 6u : 12u, letter.valid};
}

ORV_HOT char* WriteStep(const Step& step, char* out) {
    return step.codepoint < 0x80 ? WriteAscii(static_cast<unsigned char>(step.codepoint), out)
                                 : WriteWide(step.codepoint, out);
}

#ifdef __SSE2__
ORV_HOT unsigned Bits(__m128i found) { return static_cast<unsigned>(_mm_movemask_epi8(found)); }
ORV_HOT __m128i Same(int c) { return _mm_set1_epi8(static_cast<char>(c)); }

// Bit i set for byte i of the sixteen that the writer does not put out as
// it is: control characters, quotes, backslashes and bytes past ASCII.
ORV_HOT unsigned SpecialBytes(__m128i bytes) {
    // Signed, bytes past ASCII are below 0x20 too.
    const __m128i control = _mm_cmplt_epi8(bytes, Same(0x20));
    const __m128i quote = _mm_cmpeq_epi8(bytes, Same('"'));
    const __m128i backslash = _mm_cmpeq_epi8(bytes, Same('\\'));
    return Bits(_mm_or_si128(control, _mm_or_si128(quote, backslash)));
}

// Bit i set for byte i of sixteen ASCII bytes that is a control character
// without a short escape, written as a \u escape of six characters.
ORV_HOT unsigned HexEscapes(__m128i bytes) {
    __m128i shortEscape = _mm_cmpeq_epi8(bytes, Same('\n'));
    for (char c : {'\b', '\f', '\r', '\t'})
        shortEscape = _mm_or_si128(shortEscape, _mm_cmpeq_epi8(bytes, Same(c)));
    return Bits(_mm_andnot_si128(shortEscape, _mm_cmplt_epi8(bytes, Same(0x20))));
}

// Sixteen bytes sorted by what the writer makes of them: bit i for byte i,
// and the characters they add to their bytes.
struct Block {
    unsigned escapes;  // bytes where an escape starts
    // Bytes of whole letters from the start; 0 when the letters are not
    // well formed, which the letter-by-letter reading then handles.
    unsigned whole;
    std::size_t added;  // by the whole letters
};

// Signed, the bytes past ASCII are the negative ones.
ORV_HOT Block Sort(__m128i bytes) {
    const __m128i high = _mm_cmplt_epi8(bytes, _mm_setzero_si128());
    __m128i shortEscape = _mm_cmpeq_epi8(bytes, Same('\n'));
    for (char c : {'"', '\\', '\b', '\f', '\r', '\t'})
        shortEscape = _mm_or_si128(shortEscape, _mm_cmpeq_epi8(bytes, Same(c)));
    const __m128i hexEscape =
        _mm_andnot_si128(_mm_or_si128(high, shortEscape), _mm_cmplt_epi8(bytes, Same(0x20)));
    const __m128i following = _mm_cmplt_epi8(bytes, Same(0xC0));
    const __m128i leads = _mm_andnot_si128(following, high);
    const __m128i leads3 = _mm_and_si128(_mm_cmpgt_epi8(bytes, Same(0xDF)), high);
    const __m128i leads4 = _mm_and_si128(_mm_cmpgt_epi8(bytes, Same(0xEF)), high);
    Block block{};
    block.escapes = Bits(_mm_or_si128(_mm_or_si128(shortEscape, hexEscape), leads));
    const unsigned leadBits = Bits(leads);
    // Leads that never start a letter (C0, C1, F5-FF) and second bytes
    // outside their lead's range (overlong forms, surrogates, past
    // U+10FFFF) are left to the letter-by-letter reading. Signed, the
    // continuation bytes 80-BF are the least values.
    const unsigned badLeads =
        Bits(_mm_and_si128(_mm_cmpgt_epi8(bytes, Same(0xBF)), _mm_cmplt_epi8(bytes, Same(0xC2)))) |
        (Bits(_mm_cmpgt_epi8(bytes, Same(0xF4))) & Bits(high));
    const unsigned below =
        (Bits(_mm_cmpeq_epi8(bytes, Same(0xE0))) << 1) & Bits(_mm_cmplt_epi8(bytes, Same(0xA0)));
    const unsigned above =
        (Bits(_mm_cmpeq_epi8(bytes, Same(0xED))) << 1) & Bits(_mm_cmpgt_epi8(bytes, Same(0x9F)));
    const unsigned belowFour =
        (Bits(_mm_cmpeq_epi8(bytes, Same(0xF0))) << 1) & Bits(_mm_cmplt_epi8(bytes, Same(0x90)));
    const unsigned aboveFour =
        (Bits(_mm_cmpeq_epi8(bytes, Same(0xF4))) << 1) & Bits(_mm_cmpgt_epi8(bytes, Same(0x8F)));
    const unsigned unusual = badLeads | ((below | above | belowFour | aboveFour) & 0xFFFF);
    // Where the leads want the bytes that follow them.
    const unsigned wanted = (leadBits << 1) | (Bits(leads3) << 2) | (Bits(leads4) << 3);
    if (unusual != 0 || (wanted & 0xFFFF) != Bits(following)) return block;
    // A letter that runs past the sixteen bytes is left to the next block.
    block.whole = wanted >> 16 ? 31 - static_cast<unsigned>(__builtin_clz(leadBits)) : 16;
    // One character more for a short escape, five for a \u escape, four
    // for a letter of two bytes, three for one of three and eight for one
    // of four (a surrogate pair).
    __m128i weights = _mm_and_si128(shortEscape, Same(1));
    weights = _mm_add_epi8(weights, _mm_and_si128(hexEscape, Same(5)));
    weights = _mm_add_epi8(weights, _mm_and_si128(leads, Same(4)));
    weights = _mm_sub_epi8(weights, _mm_and_si128(leads3, Same(1)));
    weights = _mm_add_epi8(weights, _mm_and_si128(leads4, Same(5)));
    const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    weights = _mm_and_si128(weights, _mm_cmplt_epi8(index, Same(static_cast<int>(block.whole))));
    const __m128i sums = _mm_sad_epu8(weights, _mm_setzero_si128());
    block.added = static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                  static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    block.escapes &= (1u << block.whole) - 1;
    return block;
}

#endif

}  // namespace

namespace {

// Bits set in a 16-bit mask of a block. popcount would call the library on
// processors without the instruction, which the build does not assume.
inline std::size_t CountBits(unsigned mask) {
    mask = mask - ((mask >> 1) & 0x5555u);
    mask = (mask & 0x3333u) + ((mask >> 2) & 0x3333u);
    mask = (mask + (mask >> 4)) & 0x0F0Fu;
    return (mask + (mask >> 8)) & 0x1Fu;
}

}  // namespace

// Counts the characters that bytes [from, to) of `text` add, `from` and
// `to` being places between letters; notes a mark from `from` on every
// kStride bytes, its escaped place without what came before `from`.
std::size_t EscapedText::Count(std::string_view text, std::size_t from, std::size_t to,
                               std::vector<Cursor>& found) {
    const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = begin + text.size();
    const auto* const last = begin + to;
    const auto* p = begin + from;
    std::size_t added = 0;  // characters beyond the bytes read so far
    std::size_t nextMark = from;
    while (p < last) {
        const auto read = static_cast<std::size_t>(p - begin);
        if (read >= nextMark) {
            found.push_back({read, read + added});
            nextMark = read - read % kStride + kStride;
        }
#ifdef __SSE2__
        if (last - p >= 16) {
            const __m128i loaded = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const unsigned special = SpecialBytes(loaded);
            if (special == 0) {
                p += 16;
                continue;
            }
            if (Bits(loaded) == 0) {
                // ASCII only, as in a certificate's text.
                added += CountBits(special) + 4 * CountBits(HexEscapes(loaded));
                p += 16;
                continue;
            }
            const Block block = Sort(loaded);
            if (block.whole != 0) {
                added += block.added;
                p += block.whole;
                continue;
            }
            // Not well formed: read letter by letter.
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
    return added;
}

namespace {

// Large texts are counted in parts on threads of their own, so that the
// first chunk does not wait for one thread to read all of it.
constexpr std::size_t kPartBytes = 4 << 20;
constexpr unsigned kMostParts = 4;

// A place between letters at or after `at` and before `before`: a byte that
// is no continuation byte (80-BF) starts a letter wherever it stands, as no
// letter, nor any run read as U+FFFD, takes one after its first byte.
// `before` when there is none.
std::size_t PlaceBetweenLetters(std::string_view text, std::size_t at, std::size_t before) {
    for (std::size_t i = at; i < before; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return i;
    return before;
}

}  // namespace

EscapedText::EscapedText(std::string_view text) : bytes(text) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const auto parts = static_cast<unsigned>(
        std::min<std::size_t>({kMostParts, cores, text.size() / kPartBytes + 1}));
    // Where each part starts; the last one ends the text.
    std::vector<std::size_t> starts{0};
    for (unsigned k = 1; k < parts; ++k) {
        const std::size_t nominal = text.size() / parts * k;
        const std::size_t within = std::min(nominal + kStride, text.size());
        const std::size_t start =
            PlaceBetweenLetters(text, std::max(nominal, starts.back() + 1), within);
        if (start < within) starts.push_back(start);
    }
    starts.push_back(text.size());
    const std::size_t count = starts.size() - 1;
    std::vector<std::size_t> added(count, 0);
    std::vector<std::vector<Cursor>> found(count);
    std::vector<std::exception_ptr> failures(count);
    std::vector<std::thread> threads;
    const auto countPart = [&](std::size_t k) {
        try {
            added[k] = Count(text, starts[k], starts[k + 1], found[k]);
        } catch (...) {
            failures[k] = std::current_exception();
        }
    };
    struct Joined {
        std::vector<std::thread>& threads;
        ~Joined() {
            for (std::thread& thread : threads)
                if (thread.joinable()) thread.join();
        }
    } joined{threads};
    std::size_t here = 1;  // parts from here on are counted on this thread
    for (; here < count; ++here) {
        try {
            threads.emplace_back(countPart, here);
        } catch (const std::system_error&) {
            break;
        }
    }
    countPart(0);
    for (std::size_t k = here; k < count; ++k) countPart(k);
    for (std::thread& thread : threads) thread.join();
    std::size_t before = 0;  // characters the parts so far added
    for (std::size_t k = 0; k < count; ++k) {
        if (failures[k]) std::rethrow_exception(failures[k]);
        for (Cursor mark : found[k]) marks.push_back({mark.source, mark.escaped + before});
        before += added[k];
    }
    size = text.size() + before;
}

EscapedText::Cursor EscapedText::Seek(std::size_t at) const {
    const auto later = std::upper_bound(
        marks.begin(), marks.end(), at,
        [](std::size_t value, const Cursor& mark) { return value < mark.escaped; });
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
    // Until here letters are read one by one: the block was not well formed.
    const auto* lettersUntil = p;
    while (p < end) {
#ifdef __SSE2__
        // Sixteen bytes make at most 96 characters, and the copies of plain
        // runs store sixteen bytes at a time.
        if (p >= lettersUntil && end - p >= 32 && stop - o >= 128) {
            const __m128i loaded = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const unsigned special = SpecialBytes(loaded);
            if (special == 0) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o), loaded);
                o += 16;
                p += 16;
                continue;
            }
            std::size_t done = 0;  // bytes of the block written
            const auto copy = [&](std::size_t upTo) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done)));
                o += upTo - done;
            };
            if (Bits(loaded) == 0) {
                // ASCII only, as in a certificate's text.
                for (unsigned escapes = special; escapes != 0; escapes &= escapes - 1) {
                    const auto next = static_cast<unsigned>(__builtin_ctz(escapes));
                    copy(next);
                    o = WriteAscii(p[next], o);
                    done = next + 1;
                }
                copy(16);
                p += 16;
                continue;
            }
            const Block block = Sort(loaded);
            if (block.whole == 0) {
                lettersUntil = p + 16;
                continue;
            }
            for (unsigned escapes = block.escapes; escapes != 0; escapes &= escapes - 1) {
                const auto next = static_cast<unsigned>(__builtin_ctz(escapes));
                copy(next);
                const Step step = Next(p + next, end);
                o = WriteStep(step, o);
                done = next + step.bytes;
            }
            copy(block.whole);
            p += block.whole;
            continue;
        }
#endif
        if (*p < 0x80 && kAsciiLengths[*p] == 1) {
            if (o == stop) break;
            *o++ = static_cast<char>(*p++);
            continue;
        }
        const Step step = Next(p, end);
        if (static_cast<std::size_t>(stop - o) < step.length) break;
        o = WriteStep(step, o);
        p += step.bytes;
    }
    const auto written = static_cast<std::size_t>(o - out);
    at.source = static_cast<std::size_t>(p - begin);
    at.escaped += written;
    return written;
}

bool EscapedText::AppendQuoted(std::string_view bytes, std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    bool valid = true;
    out.reserve(out.size() + bytes.size() + 2);
    out += '"';
    while (p < end) {
        const auto* plain = p;
        while (plain < end && *plain < 0x80 && kAsciiLengths[*plain] == 1) ++plain;
        out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(plain - p));
        p = plain;
        if (p == end) break;
        char escaped[12];
        const Step step = Next(p, end);
        valid = valid && step.valid;
        out.append(escaped, static_cast<std::size_t>(WriteStep(step, escaped) - escaped));
        p += step.bytes;
    }
    out += '"';
    return valid;
}

}  // namespace ORVBRENMARHOST_NAMESPACE
