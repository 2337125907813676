/*
 * Exercises TextCodec, which converts text between two named charsets, through three calls.
 * ConvertAll converts a whole text and replaces the output string. Convert takes one incremental
 * step: it appends to the output and advances the caller's pointer and count. Finish ends an
 * incremental conversion. Usable reports whether the charset pair was accepted. The cases cover
 * output growing past its first size, where a bad or cut input stops, a letter the target lacks,
 * the return to the initial shift state between texts, and unknown charset names.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/TextCodec.h"

namespace {

using orv::platform::TextCodec;

// Builds UTF-16LE bytes by hand, writing the low byte and then the high byte of each 16-bit unit,
// so the expectations do not depend on the codec under test.
std::string Utf16Le(const std::u16string& text) {
    std::string bytes;
    for (char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

TEST(TextCodec, ConvertsWholeTextsAndGrowsPastTheExpectedSize) {
    TextCodec codec("UTF-16LE", "UTF-8");
    ASSERT_TRUE(codec.Usable());
    std::string out;
    // "Zażółć gęślą" with line breaks, as names in certificates come.
    const std::string text = "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87\r\ng\xC4\x99\xC5\x9Bl\xC4\x85";
    // The trailing 1 is the size the output is expected to reach; the result is 26 bytes (13 units
    // of two bytes), so the output has to grow well past it.
    ASSERT_TRUE(codec.ConvertAll(text.data(), text.size(), out, 1));
    EXPECT_EQ(out, Utf16Le(u"Za\u017C\u00F3\u0142\u0107\r\ng\u0119\u015Bl\u0105"));

    // Each letter takes three bytes here and two there, past several rounds.
    std::string euros;
    // The 60000 input bytes become 40000 output bytes.
    for (int i = 0; i < 20000; ++i) euros += "\xE2\x82\xAC";
    ASSERT_TRUE(codec.ConvertAll(euros.data(), euros.size(), out));
    EXPECT_EQ(out, Utf16Le(std::u16string(20000, u'\u20AC')));
}

TEST(TextCodec, StopsAtTheUnitThatDoesNotConvert) {
    struct Case {
        const char* name;
        std::string input;
        int error;
        std::size_t stop;  // where `in` stands afterwards
        std::string converted;
    };
    // EILSEQ marks a byte that cannot start any sequence, and EINVAL marks a sequence cut off by
    // the end of input; in both cases `in` stops on the first byte of the failing unit, so "cd"
    // and the cut E2 82 stay unconsumed.
    const Case cases[] = {
        {"invalid byte",
         "ab\xFF"
         "cd",
         EILSEQ, 2, Utf16Le(u"ab")},
        {"truncated at the end", "ab\xE2\x82", EINVAL, 2, Utf16Le(u"ab")},
        {"all of it", "ab", 0, 2, Utf16Le(u"ab")},
    };
    TextCodec codec("UTF-16LE", "UTF-8");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* in = c.input.data();
        std::size_t left = c.input.size();
        // The output starts non-empty to show that Convert appends and keeps what was there.
        std::string out = "kept";
        EXPECT_EQ(codec.Convert(&in, &left, out), c.error);
        EXPECT_EQ(static_cast<std::size_t>(in - c.input.data()), c.stop);
        EXPECT_EQ(left, c.input.size() - c.stop);
        EXPECT_EQ(out, "kept" + c.converted);
        // The incremental conversion is ended before the same codec is reused for ConvertAll.
        codec.Finish(out);
        // A failed whole conversion leaves nothing behind.
        std::string whole = "old";
        // ConvertAll returns true only when all of the input converts; on failure even the prefix
        // "ab" that did convert is dropped, and "old" is gone too.
        EXPECT_EQ(codec.ConvertAll(c.input.data(), c.input.size(), whole), c.error == 0);
        EXPECT_EQ(whole, c.error == 0 ? c.converted : "");
    }
}

TEST(TextCodec, ALetterTheTargetLacksFails) {
    // The target has one byte per letter, so success depends only on whether the letter has a byte
    // in the code page.
    TextCodec codec("CP1250", "UTF-8");
    std::string out;
    EXPECT_TRUE(codec.ConvertAll("\xC5\xBC", 2, out));  // U+017C is in the code page
    EXPECT_EQ(out, "\xBF");
    EXPECT_FALSE(codec.ConvertAll("\xE2\x98\x83", 3, out));  // U+2603 is not
}

TEST(TextCodec, FinishingEndsAShiftedStateAndStartsAfresh) {
    TextCodec codec("ISO-2022-JP", "UTF-8");
    ASSERT_TRUE(codec.Usable());
    const std::string text = "\xE6\x97\xA5";  // U+65E5
    std::string first, second;
    ASSERT_TRUE(codec.ConvertAll(text.data(), text.size(), first));
    EXPECT_EQ(first, "\x1B$BF|\x1B(B");
    // The next text starts in the initial state again, so it shifts again.
    ASSERT_TRUE(codec.ConvertAll(text.data(), text.size(), second));
    EXPECT_EQ(second, first);
}

TEST(TextCodec, UnknownCharsetsAreNotUsable) {
    // A null name is handled like an unknown one: the codec is not usable, ConvertAll clears the
    // output and returns false, and Convert reports a nonzero error instead of converting.
    for (const char* name : {"NO-SUCH-CODESET", static_cast<const char*>(nullptr)}) {
        TextCodec codec("UTF-8", name);
        EXPECT_FALSE(codec.Usable());
        std::string out = "old";
        EXPECT_FALSE(codec.ConvertAll("a", 1, out));
        EXPECT_EQ(out, "");
        const char* in = "a";
        std::size_t left = 1;
        EXPECT_NE(codec.Convert(&in, &left, out), 0);
    }
}

}  // namespace
