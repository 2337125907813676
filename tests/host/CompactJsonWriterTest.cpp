// The compact writer must give jsoncpp's writers' text byte for byte:
// responses, log lines and the escapes of large outputs all rely on it.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "host/CompactJsonWriter.h"

using namespace ORVBRENMARHOST_NAMESPACE;

namespace {

// Builds the reference text with jsoncpp's StreamWriterBuilder: an empty indentation puts the
// whole document on one line with no spaces between tokens, and commentStyle None leaves out any
// comments attached to values.
std::string StreamWriterText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    // newStreamWriter hands back a raw pointer that the caller must delete, so the unique_ptr owns
    // the writer.
    const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    std::ostringstream out;
    writer->write(value, &out);
    return out.str();
}

// The older compact writer, deprecated in jsoncpp, which gives the same text
// with a line feed after it.
std::string FastWriterText(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::FastWriter writer;
    // Without the trailing line feed, all three texts can be compared byte for byte.
    writer.omitEndingLineFeed();
    return writer.write(value);
#pragma GCC diagnostic pop
}

// Drops the result of AppendCompactJson; the last test checks that result separately.
std::string CompactText(const Json::Value& value) {
    std::string out;
    AppendCompactJson(value, out);
    return out;
}

// Every byte value below 0x80, and letters of each UTF-8 length.
std::string AllAsciiAndLetters() {
    std::string text;
    // Starts at 0, so the text holds NUL, every control byte, the quote, the backslash and DEL.
    // The writers must agree on each of them, whether they escape it or keep it.
    for (int c = 0; c < 0x80; ++c) text += static_cast<char>(c);
    return text + "\xC3\xA9\xC5\xBE\xE2\x82\xAC\xEF\xBF\xBF\xF0\x9F\x94\x91\xF4\x8F\xBF\xBF";
}

// A random document of valid UTF-8 texts, as pages and libraries send them.
Json::Value RandomValue(std::mt19937& random, int depth) {
    // Pieces are chosen so that random texts often put escapable bytes next to multibyte letters.
    static const char* const kPieces[] = {"a",    "\"",          "\\",           "/",
                                          "\n",   "\t",          "\x01",         "\x1F",
                                          "\x7F", "\xC3\xA9",    "\xE2\x82\xAC", "\xF0\x9F\x94\x91",
                                          " ",    "PEM-----\r\n"};
    const auto text = [&] {
        std::string out;
        // Up to eleven pieces, or none, so empty texts occur too.
        for (int n = static_cast<int>(random() % 12); n > 0; --n)
            out += kPieces[random() % (sizeof kPieces / sizeof *kPieces)];
        if (random() % 8 == 0) out += std::string(1, '\0') + "after";
        return out;
    };
    // Below depth 4 all seven cases are possible. At depth 4 only cases 0 to 4 remain, which are
    // never containers, so nesting never goes past four levels.
    switch (depth > 3 ? random() % 5 : random() % 7) {
        case 0:
            return Json::Value();
        case 1:
            // random() gives 0 to 2^32-1. Subtracting 2^31 spreads the values over -2147483648 to
            // 2147483647, so negative numbers are tested as well.
            return Json::Value(static_cast<Json::Int64>(random()) - (Json::Int64{1} << 31));
        case 2:
            return Json::Value(
                std::ldexp(static_cast<double>(random()), static_cast<int>(random() % 200) - 100));
        case 3:
            return Json::Value(random() % 2 == 0);
        case 4: {
            const std::string t = text();
            return Json::Value(t.data(), t.data() + t.size());
        }
        case 5: {
            Json::Value array(Json::arrayValue);
            for (int n = static_cast<int>(random() % 4); n > 0; --n)
                array.append(RandomValue(random, depth + 1));
            return array;
        }
        default: {
            Json::Value object(Json::objectValue);
            // A name that is drawn twice overwrites the earlier member, so an object can end up
            // with fewer members than were drawn.
            for (int n = static_cast<int>(random() % 4); n > 0; --n) {
                const std::string name = text();
                object[name] = RandomValue(random, depth + 1);
            }
            return object;
        }
    }
}

}  // namespace

TEST(CompactJsonWriter, WritesWhatTheStreamWriterWrites) {
    const std::string letters = AllAsciiAndLetters();
    Json::Value object(Json::objectValue);
    // The full test text serves as both a name and a value, so escaping is checked in both
    // positions.
    object[letters] = Json::Value(letters.data(), letters.data() + letters.size());
    // An empty name paired with an empty object.
    object[""] = Json::Value(Json::objectValue);
    Json::Value nested(Json::arrayValue);
    nested.append(Json::Value(Json::arrayValue));
    nested.append(Json::Value(Json::objectValue));
    nested.append(Json::Value());
    const struct {
        const char* what;
        Json::Value value;
    } cases[] = {
        {"null", Json::Value()},
        {"true", Json::Value(true)},
        {"false", Json::Value(false)},
        {"zero", Json::Value(0)},
        {"negative", Json::Value(-42)},
        {"smallest int64", Json::Value(std::numeric_limits<Json::Int64>::min())},
        {"largest uint64", Json::Value(std::numeric_limits<Json::UInt64>::max())},
        {"unsigned", Json::Value(4000000000u)},
        {"a tenth", Json::Value(0.1)},
        {"a third", Json::Value(1.0 / 3)},
        {"negative zero", Json::Value(-0.0)},
        {"whole real", Json::Value(2.0)},
        {"huge", Json::Value(1e300)},
        {"tiny", Json::Value(5e-324)},
        {"not a number", Json::Value(std::nan(""))},
        {"infinity", Json::Value(std::numeric_limits<double>::infinity())},
        {"minus infinity", Json::Value(-std::numeric_limits<double>::infinity())},
        {"empty text", Json::Value("")},
        {"every ASCII byte and letters",
         Json::Value(letters.data(), letters.data() + letters.size())},
        {"empty array", Json::Value(Json::arrayValue)},
        {"empty object", Json::Value(Json::objectValue)},
        {"odd names", object},
        {"nested", nested},
    };
    for (const auto& c : cases) {
        // Each case is checked against both reference writers, and c.what labels the failure.
        EXPECT_EQ(CompactText(c.value), StreamWriterText(c.value)) << c.what;
        EXPECT_EQ(CompactText(c.value), FastWriterText(c.value)) << c.what;
    }
}

TEST(CompactJsonWriter, RandomDocumentsReadTheSame) {
    // The fixed seed makes the 3000 documents the same on every run. ASSERT stops at the first
    // mismatch and reports its index.
    std::mt19937 random(20261217);
    for (int i = 0; i < 3000; ++i) {
        const Json::Value value = RandomValue(random, 0);
        const std::string text = CompactText(value);
        ASSERT_EQ(text, StreamWriterText(value)) << "document " << i;
        ASSERT_EQ(text, FastWriterText(value)) << "document " << i;
    }
}

TEST(CompactJsonWriter, BytesThatAreNoUtf8BecomeReplacementCharacters) {
    const std::string bad = "a\xC3(\xED\xA0\x80z\xFF";
    std::string out;
    EXPECT_FALSE(AppendCompactJson(Json::Value(bad.data(), bad.data() + bad.size()), out));
    EXPECT_EQ(out, "\"a\\ufffd(\\ufffd\\ufffd\\ufffdz\\ufffd\"");
    Json::Value named(Json::objectValue);
    named[bad] = 1;
    out.clear();
    // Rejected bytes in a member name also make the result false; only the result is checked here.
    EXPECT_FALSE(AppendCompactJson(named, out));
    out.clear();
    // Well-formed multibyte text gives true.
    EXPECT_TRUE(AppendCompactJson(Json::Value("caf\xC3\xA9 \xF0\x9F\x94\x91"), out));
}
