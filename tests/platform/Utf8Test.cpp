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

}  // namespace
