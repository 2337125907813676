#include "host/TextUtils.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "host/HostException.h"
#include "platform/TextCodec.h"

namespace ORVBRENMARHOST_NAMESPACE {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// iconv's names for the charsets the callers use: the narrow code page is
// UTF-8 here and wide text is the platform's wchar_t (UTF-32).
const char* IconvName(const char* charset) {
    if (!charset) return nullptr;
    if (strcasecmp(charset, "char") == 0) return "UTF-8";
    if (strcasecmp(charset, "wchar_t") == 0) return "WCHAR_T";
    return charset;
}

// Converts `size` bytes in full; false on an unknown charset, an invalid or
// truncated sequence, or a character the target cannot represent. The output
// area starts at `expected` bytes and grows when a charset needs more.
bool Convert(const char* from, const char* to, const char* data, size_t size, size_t expected,
             std::string& out) {
    orv::platform::TextCodec codec(to, from);
    return codec.ConvertAll(data, size, out, expected);
}

std::wstring BytesToWide(const std::string& bytes) {
    std::wstring wide(bytes.size() / sizeof(wchar_t), L'\0');
    std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(wchar_t));
    // The result ends at the first zero, as it did when the terminator was converted too.
    size_t zero = wide.find(L'\0');
    if (zero != std::wstring::npos) wide.resize(zero);
    return wide;
}

// The alphabet read backwards; -1 for a character outside it.
constexpr std::array<signed char, 256> kBase64Values = [] {
    std::array<signed char, 256> values{};
    for (signed char& v : values) v = -1;
    for (int i = 0; i < 64; ++i)
        values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<signed char>(i);
    return values;
}();

int Base64Value(unsigned char c) { return kBase64Values[c]; }

// The base64 characters of the first `size` bytes of the text without line
// breaks and without the BEGIN/END lines of a PEM-style block; false when
// such a block is not closed.
bool Base64Payload(const std::string& text, std::size_t size, std::string& payload) {
    payload.clear();
    payload.reserve(size);
    std::size_t pos = 0;
    bool inBlock = false;
    if (text.compare(0, 11, "-----BEGIN ") == 0) {
        inBlock = true;
        pos = text.find('\n');
        if (pos == std::string::npos || pos >= size) return false;
        ++pos;
    }
    while (pos < size) {
        std::size_t end = std::min(text.find('\n', pos), size);
        std::size_t lineEnd = end;
        if (lineEnd > pos && text[lineEnd - 1] == '\r') --lineEnd;
        if (inBlock && text.compare(pos, std::min<std::size_t>(9, lineEnd - pos), "-----END ") == 0)
            return true;
        for (std::size_t i = pos; i < lineEnd; ++i)
            if (text[i] != '\r') payload += text[i];
        pos = end + 1;
    }
    return !inBlock;
}

// Decodes whole groups of four; false on anything that is not base64.
bool DecodeGroups(const char* payload, std::size_t size, std::string& result) {
    if (size % 4 != 0) return false;
    const std::size_t start = result.size();
    result.resize(start + size / 4 * 3);
    char* out = result.data() + start;
    // Only the last group can hold padding.
    std::size_t i = 0;
    for (; i + 4 < size; i += 4) {
        const auto* in = reinterpret_cast<const unsigned char*>(payload + i);
        const int a = Base64Value(in[0]), b = Base64Value(in[1]);
        const int c = Base64Value(in[2]), d = Base64Value(in[3]);
        if ((a | b | c | d) < 0) return false;
        const unsigned group = (static_cast<unsigned>(a) << 18) | (static_cast<unsigned>(b) << 12) |
                               (static_cast<unsigned>(c) << 6) | static_cast<unsigned>(d);
        *out++ = static_cast<char>(group >> 16);
        *out++ = static_cast<char>((group >> 8) & 0xFF);
        *out++ = static_cast<char>(group & 0xFF);
    }
    for (; i < size; i += 4) {
        bool last = i + 4 == size;
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(payload[i + k]);
            if (c == '=' && last && k >= 2) {
                ++pad;
                v[k] = 0;
                continue;
            }
            v[k] = pad ? -1 : Base64Value(c);
            if (v[k] < 0) return false;
        }
        unsigned group = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        *out++ = static_cast<char>(group >> 16);
        if (pad < 2) *out++ = static_cast<char>((group >> 8) & 0xFF);
        if (pad < 1) *out++ = static_cast<char>(group & 0xFF);
    }
    result.resize(static_cast<std::size_t>(out - result.data()));
    return true;
}

}  // namespace

std::string QuoteString(const std::string& text) { return "\"" + text + "\""; }

std::string Base64Decode(const std::string& text) {
    const std::size_t size = std::min(text.find('\0'), text.size());
    std::string result;
    bool ok;
    // The common case, one line of base64, is decoded where it is.
    const auto lineBreak = [&](char c) { return std::memchr(text.data(), c, size) != nullptr; };
    if (text.compare(0, 11, "-----BEGIN ") != 0 && !lineBreak('\r') && !lineBreak('\n')) {
        ok = DecodeGroups(text.data(), size, result);
    } else {
        std::string payload;
        ok = Base64Payload(text, size, payload) &&
             DecodeGroups(payload.data(), payload.size(), result);
    }
    if (!ok) ThrowHostException(kHostBase64Decode, "unable to decode base64 message");
    return result;
}

std::string Base64Encode(const unsigned char* data, unsigned length) {
    std::string out;
    if (!data || length == 0) return out;
    out.reserve((length + 2) / 3 * 4);
    Base64Append(out, data, length);
    return out;
}

std::string Base64EncodeUtf16(const wchar_t* text) {
    std::vector<unsigned char> bytes;
    auto unit = [&](uint32_t u) {
        bytes.push_back(static_cast<unsigned char>(u & 0xFF));
        bytes.push_back(static_cast<unsigned char>(u >> 8));
    };
    for (const wchar_t* p = text; p && *p; ++p) {
        const auto c = static_cast<uint32_t>(*p);
        if (c >= 0x10000) {
            unit(0xD800 | ((c - 0x10000) >> 10));
            unit(0xDC00 | ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    return Base64Encode(bytes.data(), static_cast<unsigned>(bytes.size()));
}

#if defined(__x86_64__) || defined(__i386__)
namespace {

// Twelve bytes become sixteen characters a step: the bytes are spread to
// one group of three per 32-bit lane, the four 6-bit values of each group
// moved into bytes of their own with two multiplications, and each value
// turned into its character by adding the offset of its range of the
// alphabet. Reads sixteen bytes per step; returns the bytes it took.
__attribute__((target("ssse3"))) std::size_t EncodeBlocks(const unsigned char* data,
                                                          std::size_t length, char* out) {
    const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m128i offsets =
        _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    std::size_t done = 0;
    for (; done + 16 <= length; done += 12, out += 16) {
        __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + done));
        in = _mm_shuffle_epi8(in, spread);
        const __m128i high = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0FC0FC00)),
                                             _mm_set1_epi32(0x04000040));
        const __m128i low = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003F03F0)),
                                            _mm_set1_epi32(0x01000010));
        const __m128i values = _mm_or_si128(high, low);
        // 0 for a-z (26-51), 1-12 for digits, '+' and '/', 13 for A-Z (0-25).
        __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
        range = _mm_or_si128(
            range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
        const __m128i text = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), values);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), text);
    }
    return done;
}

bool HasSsse3() {
    // Asked once; the processor's features may not be read yet when static
    // construction encodes.
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return has;
}

}  // namespace
#endif

namespace {

// Encodes `length` bytes into the (4 * ceil(length / 3)) characters at `p`.
void EncodeInto(const unsigned char* data, std::size_t length, char* p) {
    std::size_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (length >= 64 && HasSsse3()) {
        i = EncodeBlocks(data, length, p);
        p += i / 3 * 4;
    }
#endif
    // The rest, and everything on processors without SSSE3.
    for (; i + 3 <= length; i += 3) {
        const unsigned group = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        *p++ = kBase64Alphabet[group >> 18];
        *p++ = kBase64Alphabet[(group >> 12) & 0x3F];
        *p++ = kBase64Alphabet[(group >> 6) & 0x3F];
        *p++ = kBase64Alphabet[group & 0x3F];
    }
    std::size_t rest = length - i;
    if (rest > 0) {
        unsigned group = data[i] << 16;
        if (rest == 2) group |= data[i + 1] << 8;
        *p++ = kBase64Alphabet[(group >> 18) & 0x3F];
        *p++ = kBase64Alphabet[(group >> 12) & 0x3F];
        *p++ = rest == 2 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
        *p++ = '=';
    }
}

// Bytes encoded a step through a buffer that stays in the cache: the text
// is written to `out` once, where growing it first would fill it with
// zeros that are at once written over.
constexpr std::size_t kEncodeStep = 3 << 10;

}  // namespace

void Base64Append(std::string& out, const unsigned char* data, std::size_t length) {
    if (!data || length == 0) return;
    char step[kEncodeStep / 3 * 4];
    for (std::size_t at = 0; at < length; at += kEncodeStep) {
        const std::size_t piece = std::min(kEncodeStep, length - at);
        EncodeInto(data + at, piece, step);
        out.append(step, (piece + 2) / 3 * 4);
    }
}

std::string ToHexString(const unsigned char* data, unsigned count, unsigned groupSize,
                        const char* separator) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    if (!data) return out;
    for (unsigned i = 0; i < count; ++i) {
        if (separator && groupSize > 0 && i > 0 && i % groupSize == 0) out += separator;
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

std::wstring NarrowToWide(const std::string& text, const char* charset) {
    if (text.empty()) return std::wstring();
    return NarrowToWide(text.data(), static_cast<int>(text.size()), charset);
}

std::wstring NarrowToWide(const char* text, int length, const char* charset) {
    if (!text || length < 0) return std::wstring();
    size_t size = length == 0 ? std::strlen(text) : static_cast<size_t>(length);
    if (size == 0) return std::wstring();
    // Plain ASCII in UTF-8, the common case of log texts, needs no converter.
    const char* from = IconvName(charset);
    if (from && (strcasecmp(from, "UTF-8") == 0 || strcasecmp(from, "UTF8") == 0)) {
        size_t ascii = 0;
        while (ascii < size && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
        // Like a converted text, the result ends at the first zero.
        if (ascii == size) return std::wstring(text, text + strnlen(text, size));
    }
    std::string bytes;
    if (!Convert(from, "WCHAR_T", text, size, size * sizeof(wchar_t), bytes)) return std::wstring();
    std::wstring wide = BytesToWide(bytes);
    // glibc's UTF-8 decoder lets sequences beyond U+10FFFF through.
    for (wchar_t unit : wide)
        if (static_cast<unsigned long>(unit) > 0x10FFFF) return std::wstring();
    return wide;
}

std::string WideToNarrow(const wchar_t* text, const char* charset) {
    if (!text || !*text) return std::string();
    size_t units = std::wcslen(text);
    // iconv would pass values beyond U+10FFFF on as invalid UTF-8.
    for (size_t i = 0; i < units; ++i)
        if (static_cast<unsigned long>(text[i]) > 0x10FFFF) return std::string();
    std::string out;
    if (!Convert("WCHAR_T", IconvName(charset), reinterpret_cast<const char*>(text),
                 units * sizeof(wchar_t), units * 4, out))  // UTF-8 takes at most 4 bytes
        return std::string();
    size_t zero = out.find('\0');
    if (zero != std::string::npos) out.resize(zero);
    return out;
}

std::string WideToNarrow(const wchar_t* text, bool ascii) {
    return WideToNarrow(text, ascii ? "ASCII" : "UTF-8");
}

std::string WideToNarrow(std::wstring text, bool ascii) {
    return WideToNarrow(text.c_str(), ascii ? "ASCII" : "UTF-8");
}

std::string ConvertToUTF8(const std::string& text, const char* charset) {
    return WideToNarrow(NarrowToWide(text, charset).c_str(), "UTF-8");
}

std::wstring Wide(std::string_view utf8) {
    if (utf8.empty() || utf8.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        return std::wstring();
    return NarrowToWide(utf8.data(), static_cast<int>(utf8.size()), "UTF-8");
}

std::wstring Wide(const char* utf8) { return utf8 ? Wide(std::string_view(utf8)) : std::wstring(); }

std::string GetDirectoryPath(const wchar_t* path) {
    if (!path) return std::string();
    std::wstring text(path);
    size_t cut = text.find_last_of(L"/\\");
    if (cut == std::wstring::npos) return std::string();
    return WideToNarrow(text.substr(0, cut + 1).c_str(), "UTF-8");
}

std::string GetDirectoryPath(const char* path) {
    if (!path) return std::string();
    std::string text(path);
    size_t cut = text.find_last_of("/\\");
    if (cut == std::string::npos) return std::string();
    return text.substr(0, cut + 1);
}

std::string GetLocalDateString() {
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::snprintf(
        text, sizeof text, "%04hu-%02hu-%02hu", static_cast<unsigned short>(local.tm_year + 1900),
        static_cast<unsigned short>(local.tm_mon + 1), static_cast<unsigned short>(local.tm_mday));
    return text;
}

std::string CutPageText(const std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "...(cut, " + std::to_string(text.size()) + " bytes)";
}

void ReleaseText(std::string& text) { std::string().swap(text); }

void SplitString(const std::string& text, std::vector<std::string>& out) {
    std::string copy = text.substr(0, text.find('\0'));
    size_t pos = 0;
    while (pos < copy.size()) {
        size_t start = copy.find_first_not_of(' ', pos);
        if (start == std::string::npos) break;
        size_t end = copy.find(' ', start);
        if (end == std::string::npos) end = copy.size();
        out.push_back(copy.substr(start, end - start));
        pos = end;
    }
}

std::string ToUpper(std::string text) {
    // toupper takes an unsigned char value; a plain char above 0x7F is negative.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace ORVBRENMARHOST_NAMESPACE
