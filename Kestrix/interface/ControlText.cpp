/*
 * Text helpers for the control's message paths: quoting, base64 in both directions, and conversion
 * between UTF-8 and wide strings. One alphabet drives both the encoder and the decode table built
 * from it at compile time. The strict converters and the lenient one share NextCodePoint, which
 * checks one UTF-8 sequence at a time. The strict ones give up on the first bad sequence and
 * return empty, while the lenient one puts in U+FFFD and moves on.
 */
#include "Kestrix/interface/ControlText.h"

#include <array>

#include "platform/Utf8.h"

namespace orv::kestrix {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte starts as -1 and only the 64 alphabet characters get their index, so '=', whitespace
// and any byte over 0x7F all read as invalid.
constexpr std::array<signed char, 256> DecodeTable() {
    std::array<signed char, 256> table{};
    for (auto& entry : table) entry = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    return table;
}
constexpr auto kDecode = DecodeTable();

// Code page 0 is accepted alongside 65001 and converted the same way, as UTF-8.
bool KnownCodePage(unsigned codePage) {
    return codePage == kCodePageAnsi || codePage == kCodePageUtf8;
}

// Decodes one UTF-8 sequence at text[i]; false for a malformed, overlong or
// surrogate sequence.
bool NextCodePoint(const std::string& text, std::size_t& i, char32_t& out) {
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    unsigned char lead = byte(i);
    int extra;
    char32_t value;
    // C0, C1 and F5 to FF can never start a valid sequence, and continuation bytes 80 to BF cannot
    // lead one, so all of these fall to the final else.
    if (lead < 0x80) {
        out = lead;
        ++i;
        return true;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        value = lead & 0x07;
    } else {
        return false;
    }
    // The sequence's last byte is at i + extra, so that index must be below size; a truncated tail
    // fails here instead of reading past the end.
    if (i + static_cast<std::size_t>(extra) >= text.size()) return false;
    for (int k = 1; k <= extra; ++k) {
        unsigned char next = byte(i + static_cast<std::size_t>(k));
        if ((next & 0xC0) != 0x80) return false;
        value = (value << 6) | (next & 0x3F);
    }
    // Overlong forms are caught by the smallest value each length may carry: E0 80 80 decodes to
    // 0, below 0x800, and fails, while C3 A9 gives 3 << 6 | 0x29 = 0xE9 and passes.
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return false;
    out = value;
    i += static_cast<std::size_t>(extra) + 1;
    return true;
}

bool AppendUtf8(std::string& out, char32_t c) { return orv::platform::AppendUtf8(out, c); }

}  // namespace

std::string Quote(const std::string& text) { return "\"" + text + "\""; }

std::string Base64Encode(const char* data, int length) {
    std::string out;
    if (!data || length <= 0) return out;
    auto size = static_cast<std::size_t>(length);
    // (size + 2) / 3 * 4 is the padded length: 2 input bytes reserve 4 characters.
    out.reserve((size + 2) / 3 * 4);
    unsigned bits = 0;
    int held = 0;
    // Bytes go in eight bits at a time and six-bit groups come out from the top of what is held;
    // at most 13 live bits matter, so high bits lost to the shift never do. For "Ma" it emits T
    // (19), then W (22), and leaves 4 bits, which the tail shifts left into E before one '=' pads
    // to "TWE=".
    for (std::size_t i = 0; i < size; ++i) {
        bits = (bits << 8) | static_cast<unsigned char>(data[i]);
        held += 8;
        while (held >= 6) {
            held -= 6;
            out += kAlphabet[(bits >> held) & 0x3F];
        }
    }
    if (held > 0) out += kAlphabet[(bits << (6 - held)) & 0x3F];
    while (out.size() % 4 != 0) out += '=';
    return out;
}

std::string Base64DecodeLenient(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    unsigned bits = 0;
    int held = 0;
    // This reverses the encoder: six bits go in, and a byte comes out whenever eight are held.
    // "TWE=" yields M, then a, and the '=' stops the loop with two unused bits.
    for (char c : text) {
        int value = kDecode[static_cast<unsigned char>(c)];
        if (value < 0) break;  // '=' is outside the alphabet too
        bits = (bits << 6) | static_cast<unsigned>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>((bits >> held) & 0xFF);
        }
    }
    // Leftover bits of a lone final character make no byte, as in a group of
    // one.
    return out;
}

std::wstring CodePageToWide(const std::string& text, unsigned codePage) {
    std::wstring out;
    if (text.empty() || !KnownCodePage(codePage)) return out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        // One bad sequence anywhere empties the whole result.
        if (!NextCodePoint(text, i, c)) return std::wstring();
        out += static_cast<wchar_t>(c);
    }
    return out;
}

std::string WideToCodePage(const wchar_t* text, std::size_t count, unsigned codePage) {
    std::string out;
    if (!text || count == 0 || !KnownCodePage(codePage)) return out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        if (!AppendUtf8(out, static_cast<char32_t>(text[i]))) return std::string();
    return out;
}

std::string WideToCodePage(const std::wstring& text, unsigned codePage) {
    return WideToCodePage(text.data(), text.size(), codePage);
}

std::wstring Utf8ToWideLenient(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        if (NextCodePoint(text, i, c)) {
            out += static_cast<wchar_t>(c);
        } else {
            out += L'\uFFFD';
            ++i;
        }
    }
    return out;
}

}  // namespace orv::kestrix
