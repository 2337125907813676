// Large outputs that need escaping are escaped a chunk at a time as they are
// sent; every slice must read as the same slice of the general writer's
// text, whatever escapes the slices cut.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "host/EscapedText.h"
#include "host/JsonMessage.h"
#include "host/Receiver.h"
#include "host/TextUtils.h"

using namespace ORVBRENMARHOST_NAMESPACE;

namespace {

// The general writer's text of `value` between its quotes.
std::string WrittenBetweenQuotes(const std::string& value) {
    JsonMessage message;
    message.root = value;
    const std::string text = message.ToString();
    return text.substr(1, text.size() - 2);
}

std::string Repeat(const std::string& unit, std::size_t atLeast) {
    std::string out;
    while (out.size() < atLeast) out += unit;
    return out;
}

struct Output {
    const char* what;
    std::string text;
};

// Texts as libraries return them, and every byte the writer treats apart.
std::vector<Output> Outputs(std::size_t atLeast) {
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    controls += "\x7F~ ";
    std::mt19937 random(29);
    std::string noise;
    while (noise.size() < atLeast) noise += static_cast<char>(random() & 0xFF);
    std::string lines;
    for (std::size_t length = 64; lines.size() < atLeast; length = length == 86 ? 64 : length + 1)
        lines += std::string(length, 'M') + "\n";
    return {
        {"PEM lines",
         Repeat(
             "-----BEGIN "
             "CERTIFICATE-----\nMIIDdzCCAl+gAwIBAgIEAgAAuTANBgkqhkiG9w0BAQUFADBaMQswCQYDVQQGEwJJ\n"
             "-----END CERTIFICATE-----\r\n",
             atLeast)},
        {"lines of 64 to 86", lines},
        {"quotes and backslashes", Repeat("CN=\"a\\\\b\",O=\\\"x\\\"\t", atLeast)},
        {"control characters", Repeat(controls, atLeast)},
        // Two-, three- and four-byte letters, one after another and among ASCII.
        {"every UTF-8 length",
         Repeat("\xC3\xA9\xE6\x9D\xB1\xF0\x9F\x98\x80z\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"
                "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
                atLeast)},
        // Lone continuation bytes, overlong forms, encoded surrogates, leads
        // past four bytes, a lead before ASCII, and values past U+10FFFF.
        {"invalid UTF-8", Repeat("\x80\xBF\xC0\xAF\xE0\x80\xAF\xED\xA0\x80\xF8\xFF\xC3"
                                 "A\xE6\x9D"
                                 "B"
                                 "\xF0\x80\x80\x80\xF7\xBF\xBF\xBF\xF4\x90\x80\x80",
                                 atLeast)},
        {"random bytes", noise},
        // A lead whose bytes the text does not hold ends it.
        {"cut letter at the end", std::string(atLeast, 'a') + "\n\xF0\x9F\x98"},
    };
}

// Read through rooms of every small size and across the marks the text
// keeps, from places inside escapes as well as between them.
TEST(EscapedText, WritesTheWritersTextFromAnyPlace) {
    for (const Output& output : Outputs(40000)) {
        SCOPED_TRACE(output.what);
        const std::string expected = WrittenBetweenQuotes(output.text);
        const EscapedText text(output.text);
        ASSERT_EQ(text.Size(), expected.size());
        for (std::size_t room : {12u, 13u, 17u, 31u, 4096u}) {
            std::string whole;
            std::vector<char> block(room);
            EscapedText::Cursor cursor;
            while (std::size_t written = text.Write(cursor, block.data(), room))
                whole.append(block.data(), written);
            EXPECT_EQ(cursor.escaped, expected.size()) << room;
            EXPECT_TRUE(whole == expected) << "room " << room;
        }
        std::mt19937 random(7);
        for (int i = 0; i < 300; ++i) {
            const std::size_t at =
                i < 40 ? static_cast<std::size_t>(i) : random() % expected.size();
            const EscapedText::Cursor cursor = text.Seek(at);
            ASSERT_LE(cursor.escaped, at);
            // The place is the start of the escape or letter `at` falls into.
            EscapedText::Cursor next = cursor;
            char block[64];
            const std::size_t written = text.Write(next, block, sizeof block);
            ASSERT_GT(cursor.escaped + written, at);
            EXPECT_EQ(std::string(block, written), expected.substr(cursor.escaped, written))
                << "at " << at;
        }
        EXPECT_EQ(text.Seek(expected.size()).source, output.text.size());
    }
}

// Bytes that are not UTF-8, each maximal subpart one U+FFFD, and what
// follows read afresh, as a browser decodes them; the well-formed letters
// at the edges of each range stay what they are. Both writers, at every
// place within the sixteen bytes the large one reads at a time, followed
// by text and ending it.
TEST(EscapedText, BytesThatAreNotUtf8BecomeOneReplacementEachMaximalSubpart) {
    const struct {
        const char* what;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"a Latin-1 letter", "CN=Ren\xE9 Dupont", "CN=Ren\\ufffd Dupont"},
        {"a lead before ASCII",
         "x\xE2"
         "ABy",
         "x\\ufffdABy"},
        {"zlib's header", "\x78\xDA\x4B\x4C", "x\\ufffdKL"},
        {"lone continuation bytes", "\x80\xBF\x80", "\\ufffd\\ufffd\\ufffd"},
        {"lone lead bytes", "\xC3 \xE6 \xF0", "\\ufffd \\ufffd \\ufffd"},
        {"a lead before a letter", "\xC3\xC3\xA9", "\\ufffd\\u00e9"},
        {"truncated three bytes",
         "\xE6\x9D"
         "B\xE2\x82\xE2\x82\xAC",
         "\\ufffdB\\ufffd\\u20ac"},
        {"truncated four bytes",
         "\xF0\x9F\x98"
         "A\xF1\x80"
         "A\xF4\x8F"
         "A",
         "\\ufffdA\\ufffdA\\ufffdA"},
        {"overlong two bytes", "\xC0\xAF\xC1\xBF", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        {"overlong three bytes", "\xE0\x80\xAF\xE0\x9F\xBF",
         "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},
        {"overlong four bytes", "\xF0\x80\x80\x80\xF0\x8F\xBF\xBF",
         "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},
        {"surrogates", "\xED\xA0\x80\xED\xBF\xBF", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        {"bytes F5 to FF", "\xF5\x80\x80\x80\xF8\xFC\xFE\xFF",
         "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},
        {"the edges of the ranges",
         "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD"
         "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "\\u0080\\u07ff\\u0800\\ud7ff\\ue000\\ufffd\\ud800\\udc00\\udbff\\udfff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::size_t before = 0; before <= 16; ++before) {
            for (const char* after : {"", " end"}) {
                const std::string bytes = std::string(before, 'a') + c.bytes + after;
                const std::string expected = std::string(before, 'a') + c.expected + after;
                EXPECT_EQ(WrittenBetweenQuotes(bytes), expected) << before;
                const EscapedText text(bytes);
                std::string whole(text.Size() + 64, '\0');
                EscapedText::Cursor cursor;
                whole.resize(text.Write(cursor, whole.data(), whole.size()));
                EXPECT_EQ(whole, expected) << before;
            }
        }
    }
}

// A text of many megabytes is counted in parts, split between letters: its
// size and every place read from it are still the writer's. Parts that
// would start inside letters of several bytes are not split there.
TEST(EscapedText, ALargeTextCountedInPartsReadsAsAWhole) {
    std::string text;
    for (const Output& output : Outputs(1 << 20)) text += output.text.substr(0, 1 << 20);
    // Letters of three bytes, then continuation bytes only (each its own
    // U+FFFD), among which no part can start.
    text += Repeat("\xE6\x9D\xB1", 3 << 20);
    text += std::string(3 << 20, '\x80');
    text += Repeat("-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+gAwIBAgIEAgAA\n", 2 << 20);
    const std::string expected = WrittenBetweenQuotes(text);
    const EscapedText escaped(text);
    ASSERT_EQ(escaped.Size(), expected.size());
    std::mt19937 random(3);
    char block[4096];
    for (int i = 0; i < 2000; ++i) {
        const std::size_t at = random() % expected.size();
        EscapedText::Cursor cursor = escaped.Seek(at);
        ASSERT_LE(cursor.escaped, at);
        const std::size_t from = cursor.escaped;
        const std::size_t written = escaped.Write(cursor, block, sizeof block);
        ASSERT_GT(from + written, at);
        ASSERT_TRUE(expected.compare(from, written, block, written) == 0) << "at " << at;
    }
}

// A response holding such outputs, read in the chunks the receiver sends and
// in slices that cut escapes: each is the base64 of the general writer's
// text at that place.
TEST(EscapedText, ResponseChunksAreTheGeneralWritersText) {
    for (const Output& output : Outputs(800000)) {
        SCOPED_TRACE(output.what);
        JsonMessage message;
        ASSERT_TRUE(ParseJson(kResponseTemplate, message.root));
        Json::Value& values = message.root["function"]["outParamsVal"];
        values.append(output.text);
        values.append("between");
        values.append(Json::Value(Json::arrayValue)).append(output.text + "\"");
        const std::string written = message.ToString();
        const std::string expected =
            Base64Encode(reinterpret_cast<const unsigned char*>(written.data()), written.size());
        const ResponseText text = message.TakeText();
        ASSERT_EQ(text.Base64Size(), expected.size());
        EXPECT_TRUE(text.Base64() == expected);
        // The chunks as sent, then short slices from anywhere.
        std::vector<std::pair<std::size_t, std::size_t>> slices;
        for (std::size_t start = 0; start < expected.size(); start += kChunkCharacters)
            slices.emplace_back(start, kChunkCharacters);
        ASSERT_GT(slices.size(), 1u);
        std::mt19937 random(11);
        for (int i = 0; i < 400; ++i)
            slices.emplace_back(random() % expected.size() / 4 * 4, i % 2 ? 4 : 4 * 997);
        for (const auto& [start, slice] : slices) {
            std::string part = "head";
            text.AppendBase64(start, std::min(slice, expected.size() - start), part);
            EXPECT_TRUE(part == "head" + expected.substr(start, slice))
                << "slice " << slice << " at " << start;
        }
    }
}

}  // namespace
