/*
 * Converts text between narrow and wide forms through a TextCodec, with one shared loop for both
 * directions. Convert feeds the input to the codec and appends each converted piece to the result.
 * When the codec reports a unit it cannot convert or an incomplete one, that unit goes to an
 * escape function and conversion carries on after it. The ORVHttpClientLib helpers wrap the orvstd
 * functions for null pointers and C strings.
 */
#include "httpclient/TextConvert.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "platform/TextCodec.h"

namespace orvstd {

namespace {

std::string IconvName(const std::string& name) {
    // Empty and "char" both mean UTF-8, and "wchar_t" maps to iconv's WCHAR_T; any other name
    // passes through unchanged.
    if (name.empty() || name == "char") return "UTF-8";
    if (name == "wchar_t") return "WCHAR_T";
    return name;
}

// The converted bytes as units of the target.
template <typename Out>
void AppendUnits(std::basic_string<Out>& result, const std::string& bytes) {
    if constexpr (std::is_same_v<Out, char>) {
        result += bytes;
    } else {
        const size_t used = result.size();
        // Only whole units are kept. With a 4-byte wchar_t, 7 bytes give one unit and the last 3
        // bytes are dropped.
        result.resize(used + bytes.size() / sizeof(Out));
        std::memcpy(result.data() + used, bytes.data(), bytes.size() / sizeof(Out) * sizeof(Out));
    }
}

// One loop for both directions: In and Out are the unit types, Escape the
// replacement for a unit that cannot be converted.
template <typename Out, typename In, typename Escape>
std::basic_string<Out> Convert(const std::basic_string<In>& text, const std::string& from,
                               const std::string& to, size_t expectedUnits, Escape escape) {
    std::basic_string<Out> result;
    // Empty input returns before any codec is opened, so an unknown encoding does not throw for
    // it.
    if (text.empty()) return result;
    orv::platform::TextCodec codec(IconvName(to).c_str(), IconvName(from).c_str());
    if (!codec.Usable())
        throw std::runtime_error("iconv_open from encoding '" + from + "' to '" + to + "' failed");
    const char* in = reinterpret_cast<const char*>(text.data());
    size_t inLeft = text.size() * sizeof(In);
    std::string bytes;
    while (true) {
        const int err = codec.Convert(&in, &inLeft, bytes, expectedUnits * sizeof(Out));
        // A zero result means the input is used up. Finish is called on the bytes before they are
        // appended, and the result is complete.
        if (err == 0) {
            codec.Finish(bytes);
            AppendUnits(result, bytes);
            return result;
        }
        // Both errors go to the escape. The bytes converted so far are appended first, so the
        // escape lands in order, and then in and inLeft move past what the escape consumed.
        if (err == EILSEQ || err == EINVAL) {
            AppendUnits(result, bytes);
            bytes.clear();
            const In* input = reinterpret_cast<const In*>(in);
            const In* before = input;
            result += escape(input, static_cast<unsigned>(inLeft / sizeof(In)));
            inLeft -= (input - before) * sizeof(In);
            in = reinterpret_cast<const char*>(input);
            // An escape that consumes nothing ends the conversion with what has been produced. The
            // defaults do this when no units are left.
            if (input == before) return result;  // nothing consumed: stop rather than loop
            continue;
        }
        // Any other codec error throws, with the errno in the message.
        throw std::runtime_error("iconv from encoding '" + from + "' to '" + to +
                                 "' failed with errno " + std::to_string(err));
    }
}

}  // namespace

std::wstring ConvertToWide(const std::string& text, const std::string& encoding) {
    std::string from = encoding.empty() ? "char" : encoding;
    // The size hint is one wide unit per input byte, capped at 524288 units.
    return Convert<wchar_t>(text, from, "wchar_t", std::min<size_t>(text.size(), 524288),
                            EscapeNarrowUnit);
}

std::string ConvertToNarrow(const std::wstring& text, const std::string& encoding) {
    std::string to = encoding.empty() ? "char" : encoding;
    // The hint allows four narrow bytes per wide unit, capped at 1048576 bytes.
    return Convert<char>(text, "wchar_t", to, std::min<size_t>(4 * text.size(), 1048576),
                         EscapeWideUnit);
}

std::wstring EscapeNarrowUnit(const char*& input, unsigned remaining) {
    if (remaining == 0) return std::wstring();
    wchar_t buf[16];
    // The unit is printed as its unsigned byte value, so byte 0xE9 gives '\xe9' rather than a
    // sign-extended number.
    swprintf(buf, 16, L"'\\x%x'", static_cast<unsigned>(static_cast<unsigned char>(*input)));
    ++input;
    return buf;
}

std::string EscapeWideUnit(const wchar_t*& input, unsigned remaining) {
    if (remaining == 0) return std::string();
    char buf[24];
    snprintf(buf, sizeof buf, "'\\x%x'", static_cast<unsigned>(*input));
    ++input;
    return buf;
}

}  // namespace orvstd

namespace ORVHttpClientLib {

std::string ToNarrowText(const wchar_t* text, bool ascii) {
    if (!text) return std::string();
    // With ascii, any character ASCII cannot hold goes to EscapeWideUnit.
    return orvstd::ConvertToNarrow(text, ascii ? "ASCII" : "");
}

std::wstring ToWideText(const char* text, int length, const char* encoding) {
    if (!text) return std::wstring();
    // A length of 0 or below means up to the terminating zero.
    size_t n = length > 0 ? static_cast<size_t>(length) : std::strlen(text);
    return orvstd::ConvertToWide(std::string(text, n), encoding ? encoding : "");
}

std::wstring ToWideText(const std::string& text, const char* encoding) {
    if (text.empty()) return std::wstring();
    return orvstd::ConvertToWide(text, encoding ? encoding : "");
}

}  // namespace ORVHttpClientLib
