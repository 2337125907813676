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

// A text of many megabytes is counted in parts, split between letters: its
// size and every place read from it are still the writer's. Parts that
// would start inside letters of several bytes are not split there.
TEST(EscapedText, ALargeTextCountedInPartsReadsAsAWhole) {
    std::string text;
    for (const Output& output : Outputs(1 << 20)) text += output.text.substr(0, 1 << 20);
    // Letters of three bytes only, so that no place between letters is seen.
    text += Repeat("\xE6\x9D\xB1", 3 << 20);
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
