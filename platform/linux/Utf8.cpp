/*
 * Validates, repairs and converts UTF-8 text. Every decision about a multi-byte sequence is left
 * to ReadUtf8Letter, which reports for each sequence whether it is valid, how many bytes it spans
 * and its code point. The strict check, the replacement pass and widening all step through the
 * text by those byte counts.
 */
#include "platform/Utf8.h"

namespace orv::platform {

namespace {

const unsigned char* Bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::size_t Utf8SequenceAt(std::string_view text, std::size_t at) {
    // Returns 0 both at or past the end and for an invalid sequence, so 0 is never a real sequence
    // length.
    if (at >= text.size()) return 0;
    const Utf8Letter letter = ReadUtf8Letter(Bytes(text) + at, Bytes(text) + text.size());
    return letter.valid ? letter.bytes : 0;
}

bool IsStrictUtf8(std::string_view text) {
    const unsigned char* p = Bytes(text);
    const unsigned char* const end = p + text.size();
    while (p < end) {
        // An ASCII byte is a whole sequence by itself, so it skips the decoder.
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const Utf8Letter letter = ReadUtf8Letter(p, end);
        if (!letter.valid) return false;
        p += letter.bytes;
    }
    return true;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    // Reserves half again the input size, so some invalid bytes can grow into the three-byte
    // kReplacement without a reallocation.
    out.reserve(text.size() + text.size() / 2);
    const unsigned char* const begin = Bytes(text);
    const unsigned char* const end = begin + text.size();
    for (const unsigned char* p = begin; p < end;) {
        const Utf8Letter letter = ReadUtf8Letter(p, end);
        if (letter.valid)
            out.append(reinterpret_cast<const char*>(p), letter.bytes);
        else
            out.append(kReplacement, 3);
        p += letter.bytes;
    }
    return out;
}

std::wstring WideFromUtf8(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    const unsigned char* const end = Bytes(text) + text.size();
    for (const unsigned char* p = Bytes(text); p < end;) {
        const Utf8Letter letter = ReadUtf8Letter(p, end);
        out.push_back(static_cast<wchar_t>(letter.codepoint));
        p += letter.bytes;
    }
    return out;
}

std::string Utf8FromWide(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t unit : text)
        if (!AppendUtf8(out, static_cast<unsigned>(unit))) AppendUtf8(out, kReplacementCharacter);
    return out;
}

}  // namespace orv::platform
