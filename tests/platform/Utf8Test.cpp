/*
 * Checks the UTF-8 helpers. AppendUtf8 encodes one code point and refuses surrogates and values
 * past U+10FFFF. ReadUtf8Letter decodes what was written back to the same value and byte count.
 * WideFromUtf8 and Utf8FromWide convert between UTF-8 and wide strings, putting U+FFFD in place of
 * ill-formed input.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/Utf8.h"

namespace {

TEST(Utf8, ScalarValuesAreAppendedAndOthersRefused) {
    struct Case {
        unsigned codepoint;
        bool appended;
        std::string bytes;
    };
    // The cases sit at each point where the encoded length changes (0x7F/0x80, 0x7FF/0x800,
    // 0xFFFF/0x10000), at both ends of the surrogate range and at the top of the code space; a
    // refused value leaves `out` as it was.
    const Case cases[] = {
        {0x00, true, std::string(1, '\0')},
        {0x7F, true, "\x7F"},
        {0x80, true, "\xC2\x80"},
        {0x7FF, true, "\xDF\xBF"},
        {0x800, true, "\xE0\xA0\x80"},
        {0xD7FF, true, "\xED\x9F\xBF"},
        {0xD800, false, ""},
        {0xDFFF, false, ""},
        {0xE000, true, "\xEE\x80\x80"},
        {0xFFFF, true, "\xEF\xBF\xBF"},
        {0x10000, true, "\xF0\x90\x80\x80"},
        {0x10FFFF, true, "\xF4\x8F\xBF\xBF"},
        {0x110000, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codepoint);
        std::string out = "x";
        EXPECT_EQ(orv::platform::AppendUtf8(out, c.codepoint), c.appended);
        EXPECT_EQ(out, "x" + c.bytes);
        if (!c.appended) continue;
        // What is written reads back as the same letter.
        const auto* p = reinterpret_cast<const unsigned char*>(out.data()) + 1;
        const orv::platform::Utf8Letter letter =
            orv::platform::ReadUtf8Letter(p, p + c.bytes.size());
        EXPECT_TRUE(letter.valid);
        EXPECT_EQ(letter.codepoint, c.codepoint);
        EXPECT_EQ(letter.bytes, c.bytes.size());
    }
}

// Texts to and from wide memory lose no more than each bad part: a lone
// surrogate as a JSON reader writes it, an overlong form, a cut sequence.
TEST(Utf8, WideTextsKeepAllButTheirBadParts) {
    // ED B0 and F4 90 are not valid starts, so each of their bytes becomes its own replacement;
    // overlong C0 AF gives two replacements, while the cut E2 82 is a valid prefix and gives one.
    // The embedded NUL passes through because lengths are used, not terminators.
    const struct {
        std::string utf8;
        std::wstring wide;
    } toWide[] = {
        {"", L""},
        {"abc\xED\xB0\x80"
         "def.de",
         L"abc\uFFFD\uFFFD\uFFFDdef.de"},  // U+DC00 as three bytes
        {"a\xC0\xAFz", L"a\uFFFD\uFFFDz"},
        {"a\xE2\x82z", L"a\uFFFDz"},  // one maximal subpart
        {"a\xF4\x90\x80\x80z", L"a\uFFFD\uFFFD\uFFFD\uFFFDz"},
        {"\xFF", L"\uFFFD"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", L"caf\u00E9 \U0001F600"},
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    };
    for (const auto& c : toWide) EXPECT_EQ(orv::platform::WideFromUtf8(c.utf8), c.wide) << c.utf8;

    // Wide units that are not scalar values: both ends of the surrogate range, the first value
    // past U+10FFFF, and two values that only a 32-bit wchar_t holds. Each becomes the three bytes
    // of U+FFFD between x and y.
    const wchar_t bad[] = {0xD800, 0xDFFF, 0x110000, 0x7FFFFFFF, static_cast<wchar_t>(-1)};
    for (wchar_t unit : bad) {
        const wchar_t text[] = {L'x', unit, L'y'};
        EXPECT_EQ(orv::platform::Utf8FromWide(std::wstring_view(text, 3)), "x\xEF\xBF\xBDy")
            << static_cast<unsigned>(unit);
    }
    // U+10FFFF comes out as one four-byte sequence, so each wide unit is read as a whole code
    // point, not as half of a UTF-16 pair.
    EXPECT_EQ(orv::platform::Utf8FromWide(L"\u00E9\U0010FFFF"), "\xC3\xA9\xF4\x8F\xBF\xBF");
    EXPECT_EQ(orv::platform::Utf8FromWide(L""), "");
}

}  // namespace
