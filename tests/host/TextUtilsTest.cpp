/*
 * Unit tests for the host text helpers: base64 encoding and decoding, hex formatting, conversion
 * between narrow charsets and wide text, the directory part of a path, quoting, splitting,
 * upper-casing, the local date string and in-place log trimming. Most tests run a table of cases
 * through one helper and compare each result with a literal expectation. A few build their input
 * in code instead, such as every byte value or every three-byte group, and compare against a
 * reference computed in the test. The log-trimming fixture writes a fresh file before each case.
 * Its failure test forks a child with a small file-size limit so that the write after truncation
 * fails.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "host/HostException.h"
#include "host/TextUtils.h"
#include "platform/Spawn.h"
#include "support/TestFiles.h"

namespace host = ORVBRENMARHOST_NAMESPACE;

namespace {

// Passes the string's bytes, embedded zeros included, to Base64Encode as a pointer and an unsigned
// count.
std::string Encode(const std::string& bytes) {
    return host::Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                              static_cast<unsigned>(bytes.size()));
}

// Each case is checked in both directions, encoding the input and decoding the output, so one
// table covers both functions.
TEST(Base64, EncodesStandardVectors) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Encode(c.in), c.out) << c.in;
        EXPECT_EQ(host::Base64Decode(c.out), c.in) << c.out;
    }
    // A null buffer with count zero is expected to encode to empty text.
    EXPECT_EQ(host::Base64Encode(nullptr, 0), "");
}

TEST(Base64, RoundTripsEveryByteValueAtEveryAlignment) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Starting at offsets 0, 1 and 2 shifts which byte values fall at each position of a
    // three-byte group, so every value is seen in every position and with every padding length.
    for (size_t start = 0; start < 3; ++start) {
        for (size_t length = 0; start + length <= all.size(); ++length) {
            std::string bytes = all.substr(start, length);
            std::string text = Encode(bytes);
            // Padded output is four characters per started group; e.g. length 4 gives (4 + 2) / 3
            // * 4 = 8.
            ASSERT_EQ(text.size(), (length + 2) / 3 * 4);
            ASSERT_EQ(host::Base64Decode(text), bytes) << start << " " << length;
        }
    }
}

// Long texts are encoded many bytes a step: every value of three bytes, in
// each of the places a group can take in a step, against a plain encoder.
TEST(Base64, LongTextsEncodeEveryGroupAsThePlainWayDoes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Reference encoder for whole groups only; every input built below is a multiple of three
    // bytes long, so it needs no padding.
    const auto plain = [](const std::string& bytes) {
        std::string out(bytes.size() / 3 * 4, '\0');
        for (size_t i = 0, o = 0; i + 3 <= bytes.size(); i += 3, o += 4) {
            // Packs three bytes into a 24-bit number, first byte highest; each output character
            // then takes six bits from the top, at shifts 18, 12, 6 and 0.
            const unsigned group = static_cast<unsigned char>(bytes[i]) << 16 |
                                   static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                   static_cast<unsigned char>(bytes[i + 2]);
            for (int k = 0; k < 4; ++k) out[o + k] = alphabet[(group >> (18 - 6 * k)) & 63];
        }
        return out;
    };
    // Each buffer holds 65536 consecutive three-byte values, so 256 buffers per place cover all
    // 2^24 group values.
    constexpr unsigned kGroups = 1u << 16;
    std::string bytes;
    // place puts 0 to 3 filler groups of 'x' in front, so the same value lands at a different
    // offset within each step of the encoder.
    for (unsigned place = 0; place < 4; ++place) {
        for (unsigned first = 0; first < (1u << 24); first += kGroups) {
            // Assigning the full length 3 * (place + kGroups) refills the leading filler with 'x'
            // on each round; the loop below overwrites only the groups after it.
            bytes.assign(3 * (place + kGroups), 'x');
            // at starts after the filler; e.g. with place 2 the first value is written at byte 6.
            for (unsigned value = first, at = 3 * place; value < first + kGroups; ++value) {
                bytes[at++] = static_cast<char>(value >> 16);
                bytes[at++] = static_cast<char>(value >> 8);
                bytes[at++] = static_cast<char>(value);
            }
            ASSERT_EQ(Encode(bytes), plain(bytes)) << place << " " << first;
        }
    }
}

// Wide text is encoded as UTF-16 units in little-endian order, so a code point above the BMP
// becomes a surrogate pair of four bytes, and null input encodes like empty text.
TEST(Base64, EncodesTextAsUtf16LittleEndian) {
    struct Case {
        const wchar_t* in;
        const char* out;
    } cases[] = {
        {nullptr, ""},
        {L"", ""},
        {L"A", "QQA="},                // 2 bytes
        {L"AB", "QQBCAA=="},           // 4
        {L"ABC", "QQBCAEMA"},          // 6
        {L"\u20AC", "rCA="},           // one unit above Latin-1
        {L"\U0001F600", "PdgA3g=="},   // a surrogate pair
        {L"a\U0001F600", "YQA92ADe"},  // 6 bytes with the pair
        {L"Žluťoučký kůň", "fQFsAHUAZQFvAHUADQFrAP0AIABrAG8BSAE="},
    };
    for (const Case& c : cases) EXPECT_EQ(host::Base64EncodeUtf16(c.in), c.out) << c.out;
}

// Decoding ignores CR and LF and skips the BEGIN and END marker lines around a block. It also
// stops at the first zero byte: in the 8-byte string, the '!' characters after the zero would
// otherwise be rejected.
TEST(Base64, SkipsLineBreaksAndPemLines) {
    EXPECT_EQ(host::Base64Decode("Zm9v\r\nYmFy\n"), "foobar");
    EXPECT_EQ(host::Base64Decode("Zm\n9vYg\n=="), "foob");
    EXPECT_EQ(host::Base64Decode("-----BEGIN DATA-----\nZm9v\nYmFy\n-----END DATA-----\n"),
              "foobar");
    EXPECT_EQ(host::Base64Decode("-----BEGIN DATA-----\r\nZm9v\r\n-----END DATA-----"), "foo");
    EXPECT_EQ(host::Base64Decode(std::string("Zm9v\0!!!", 8)), "foo");  // up to the first zero
    EXPECT_EQ(host::Base64Decode(""), "");
}

// Each text breaks one rule. It has a character outside the standard alphabet (space, tab, '-',
// '_' and non-ASCII bytes included), a length that is not a multiple of four, padding outside the
// last one or two places, or a BEGIN block that is never closed.
TEST(Base64, RejectsTextThatIsNotBase64) {
    const char* cases[] = {
        "Zm9v!",
        "Zm9",
        "Z",
        "Zm9vY",
        "Z===",
        "====",
        "Zm=v",
        "=Zm9",
        "Zg==Zg==",
        "!m9vYmFy",
        "Zm9vY!FyZm9v",
        "Zm9=YmFy",
        "Zm9vYmF\x80",
        "Zm9v YmFy",
        "Zm9v\tYmFy",
        "Zm9v-_",
        "Zg=",
        "\xc3\xa9\xc3\xa9",
        "-----BEGIN DATA-----\nZm9v\n",  // block never closed
    };
    for (const char* text : cases) {
        try {
            std::string decoded = host::Base64Decode(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const host::HostException& e) {
            // Each rejection is expected to throw HostException with this one code and message;
            // any other exception type escapes the try and fails the test.
            EXPECT_EQ(e.GetCode(), 10081);
            EXPECT_EQ(e.GetMessage(), "unable to decode base64 message");
        }
    }
}

// count is the number of bytes printed and group the number of bytes between separators. A group
// of 0, or one not smaller than count, gives no separator, and a null separator joins the groups
// directly.
TEST(ToHexString, GroupsAndSeparators) {
    const unsigned char bytes[] = {0x0a, 0xff, 0x00, 0x10, 0x7f};
    struct Case {
        unsigned count, group;
        const char* separator;
        const char* out;
    } cases[] = {
        {2, 1, ":", "0a:ff"},       {2, 1, nullptr, "0aff"},   {5, 2, "-", "0aff-0010-7f"},
        {5, 0, ":", "0aff00107f"},  {5, 5, " ", "0aff00107f"}, {0, 1, ":", ""},
        {3, 1, ", ", "0a, ff, 00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(host::ToHexString(bytes, c.count, c.group, c.separator), c.out) << c.out;
    // A null buffer gives empty text even when count is nonzero.
    EXPECT_EQ(host::ToHexString(nullptr, 4, 1, ":"), "");
}

// Each case round-trips between UTF-8 and wide text through both the "UTF-8" charset name and
// "char", which here converts as UTF-8. The cases cover sequences of one to four bytes, up to
// U+10FFFF.
TEST(Conversion, Utf8AndUtf32RoundTrip) {
    struct Case {
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"plain ASCII", L"plain ASCII"},
        {"caf\xc3\xa9", L"caf\u00e9"},
        {"\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbd", L"\u0800\u20ac\ufffd"},
        {"\xf0\x9f\x98\x80 \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", L"\U0001F600 \U00010000 \U0010FFFF"},
        {"", L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host::NarrowToWide(c.utf8, "UTF-8"), c.wide) << c.utf8;
        EXPECT_EQ(host::NarrowToWide(c.utf8, "char"), c.wide) << c.utf8;
        EXPECT_EQ(host::WideToNarrow(c.wide.c_str(), "UTF-8"), c.utf8) << c.utf8;
        EXPECT_EQ(host::WideToNarrow(c.wide, false), c.utf8) << c.utf8;
        EXPECT_EQ(host::ConvertToUTF8(c.utf8, "char"), c.utf8) << c.utf8;
    }
    // One code point outside the BMP is one wide unit here.
    EXPECT_EQ(host::NarrowToWide("\xf0\x9f\x98\x80", "UTF-8").size(), 1u);
    // ISO-8859-1 maps each byte to one code point, so 0xE9 becomes the UTF-8 pair C3 A9, and back.
    EXPECT_EQ(host::ConvertToUTF8("\xe9t\xe9", "ISO-8859-1"), "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(host::WideToNarrow(L"\u00e9t\u00e9", "ISO-8859-1"), "\xe9t\xe9");
}

// Invalid bytes, truncated, overlong, surrogate and above-U+10FFFF sequences, stray continuation
// bytes, unknown or null charsets, null input and a negative count each give empty text, not
// partial text.
TEST(Conversion, FailuresGiveEmptyResults) {
    const char* badUtf8[] = {"\xff",         "ok\xe2\x82", "\xc0\xaf",
                             "\xed\xa0\x80", "a\x80z",     "\xf4\x90\x80\x80"};
    for (const char* text : badUtf8) EXPECT_EQ(host::NarrowToWide(text, "UTF-8"), L"") << text;
    EXPECT_EQ(host::NarrowToWide("text", "NO-SUCH-CHARSET"), L"");
    EXPECT_EQ(host::NarrowToWide("text", nullptr), L"");
    EXPECT_EQ(host::NarrowToWide(nullptr, 0, "UTF-8"), L"");
    EXPECT_EQ(host::NarrowToWide("abc", -1, "UTF-8"), L"");

    // With true only ASCII is allowed; any code point above 0x7F gives empty text, even one that
    // Latin-1 could hold in a single byte.
    EXPECT_EQ(host::WideToNarrow(L"ascii only", true), "ascii only");
    EXPECT_EQ(host::WideToNarrow(L"caf\u00e9", true), "");
    EXPECT_EQ(host::WideToNarrow(std::wstring(L"\U0001F600"), true), "");
    EXPECT_EQ(host::WideToNarrow(L"x", "NO-SUCH-CHARSET"), "");
    EXPECT_EQ(host::WideToNarrow(static_cast<const wchar_t*>(nullptr), "UTF-8"), "");
    // A lone high surrogate and a value past U+10FFFF are invalid code points; each row ends with
    // a zero.
    const wchar_t invalid[][3] = {{L'a', static_cast<wchar_t>(0xD800), 0},
                                  {static_cast<wchar_t>(0x110000), 0, 0}};
    for (const wchar_t* text : invalid) EXPECT_EQ(host::WideToNarrow(text, false), "");
}

TEST(Conversion, CountedTextConvertsExactlyItsCount) {
    const char unterminated[] = {'a', 'b', 'c', '\xc3', '\xa9'};  // no zero after it
    // A positive count limits conversion to that many bytes without needing a terminator, and a
    // count that splits a multibyte sequence fails as a whole; count 0 reads up to the zero
    // terminator.
    EXPECT_EQ(host::NarrowToWide(unterminated, 3, "UTF-8"), L"abc");
    EXPECT_EQ(host::NarrowToWide(unterminated, 5, "UTF-8"), L"abc\u00e9");
    EXPECT_EQ(host::NarrowToWide(unterminated, 4, "UTF-8"), L"");  // cuts a sequence
    EXPECT_EQ(host::NarrowToWide("abc", 0, "UTF-8"), L"abc");
    // Texts of any length get a large enough output area.
    std::string longText;
    std::wstring longWide;
    // 5000 copies of a four-byte sequence give 20000 UTF-8 bytes and 5000 wide units.
    for (int i = 0; i < 5000; ++i) longText += "\xf0\x9f\x98\x80", longWide += L'\U0001F600';
    EXPECT_EQ(host::NarrowToWide(longText, "UTF-8"), longWide);
    EXPECT_EQ(host::WideToNarrow(longWide, false), longText);
}

// The directory part ends at the later of the last '/' and the last '\\', and keeps that
// separator; a path without either gives empty text.
TEST(Paths, DirectoryPartKeepsTheLastSeparator) {
    struct Case {
        const char* path;
        const char* dir;
    } cases[] = {
        {"C:\\Program Files\\Host\\host.exe", "C:\\Program Files\\Host\\"},
        {"/usr/lib/orv/ORVBrenmarHost", "/usr/lib/orv/"},
        {"/host", "/"},
        {"a/b\\c", "a/b\\"},
        {"a\\b/c", "a\\b/"},
        {"host.exe", ""},
        {"", ""},
        {"dir/", "dir/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host::GetDirectoryPath(c.path), c.dir) << c.path;
        std::wstring wide = host::NarrowToWide(c.path, "UTF-8");
        EXPECT_EQ(host::GetDirectoryPath(wide.c_str()), c.dir) << c.path;
    }
    // The wide overload returns UTF-8, so non-ASCII directory names come back as multibyte
    // sequences.
    EXPECT_EQ(host::GetDirectoryPath(L"/opt/\u00e9t\u00e9/\U0001F600/h"),
              "/opt/\xc3\xa9t\xc3\xa9/\xf0\x9f\x98\x80/");
    EXPECT_EQ(host::GetDirectoryPath(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(host::GetDirectoryPath(static_cast<const wchar_t*>(nullptr)), "");
}

TEST(Text, QuoteSplitAndUpper) {
    EXPECT_EQ(host::QuoteString("abc"), "\"abc\"");
    EXPECT_EQ(host::QuoteString(""), "\"\"");

    // SplitString splits on spaces only, so tabs and newlines stay inside tokens. Runs of spaces
    // give no empty tokens, and splitting stops at the first zero byte.
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"  1 int  out ", {"1", "int", "out"}},
        {"", {}},
        {"    ", {}},
        {"one", {"one"}},
        {"a\tb c\n", {"a\tb", "c\n"}},
        {std::string("a b\0c d", 7), {"a", "b"}},
    };
    for (const Case& c : cases) {
        // The prefilled "kept" checks that SplitString appends to its output rather than clearing
        // it.
        std::vector<std::string> out = {"kept"};
        host::SplitString(c.text, out);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.tokens.begin(), c.tokens.end());
        EXPECT_EQ(out, expected) << c.text;
    }

    // Only ASCII letters change; the two UTF-8 bytes of é pass through unchanged.
    EXPECT_EQ(host::ToUpper("abc-xyz 09 \xc3\xa9"), "ABC-XYZ 09 \xc3\xa9");
    std::string high;
    for (int i = 0x80; i < 0x100; ++i) high += static_cast<char>(i);
    EXPECT_EQ(host::ToUpper(high), high);  // no multibyte character is a single byte
    EXPECT_EQ(host::ToUpper(""), "");
}

TEST(Text, LocalDateIsToday) {
    auto today = [] {
        time_t now = time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        char text[16];
        strftime(text, sizeof text, "%Y-%m-%d", &local);
        return std::string(text);
    };
    // Reading the date before and after the call allows for midnight passing during the test; the
    // result must match one of the two, in YYYY-MM-DD form.
    std::string before = today();
    std::string date = host::GetLocalDateString();
    std::string after = today();
    EXPECT_TRUE(date == before || date == after) << date;
    EXPECT_EQ(date.size(), 10u);
}

// Each test gets its own temporary folder. Make overwrites log.txt with size bytes cycling a to z,
// so a kept tail can be recognised by its content.
class TrimLogFileTest : public ::testing::Test {
  protected:
    std::string Make(size_t size) {
        std::string bytes;
        for (size_t i = 0; i < size; ++i) bytes += static_cast<char>('a' + i % 26);
        std::ofstream(path, std::ios::binary) << bytes;
        return bytes;
    }
    orvtest::TempFolder folder;
    // path is built from folder, which is declared first and so is initialised before it.
    std::string path = folder.File("log.txt");
};

TEST_F(TrimLogFileTest, KeepsTheTailOverTheLimitOnly) {
    struct Case {
        size_t size;
        unsigned limit;
    } cases[] = {{100, 40}, {40, 40},       {39, 40},       {0, 40},
                 {50, 0},   {70000, 50000}, {50010, 50000}, {150000, 50000}};
    // Only files larger than the limit are cut, and the last limit bytes are kept. E.g. size 100
    // with limit 40 keeps bytes 60 to 99, size 40 stays whole, and limit 0 empties the file.
    for (const Case& c : cases) {
        std::string bytes = Make(c.size);
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        // Trimming a file that is at or under its limit still counts as success.
        EXPECT_TRUE(host::TrimLogFile(path, c.limit)) << c.size;
        std::string expected = c.size > c.limit ? bytes.substr(c.size - c.limit) : bytes;
        EXPECT_EQ(orvtest::ReadFile(path), expected) << c.size;
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(before.st_ino, after.st_ino);  // trimmed in place, never replaced
    }
}

TEST_F(TrimLogFileTest, ReportsFailures) {
    // An empty path, a missing file and a directory are each expected to return false.
    EXPECT_FALSE(host::TrimLogFile("", 10));
    EXPECT_FALSE(host::TrimLogFile(folder.File("missing.txt"), 10));
    EXPECT_FALSE(host::TrimLogFile(folder.Path(), 10));  // a folder is no log file

    // A write that fails after the file was emptied is a failure, not success.
    Make(100);
    // Forking keeps the file-size limit set below out of the test process.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
        // child, so the exit code reports TrimLogFile's result.
        signal(SIGXFSZ, SIG_IGN);
        // A 10-byte limit lets the trim empty the file but blocks writing back the 40-byte tail.
        rlimit limit{10, 10};
        setrlimit(RLIMIT_FSIZE, &limit);
        // _exit ends the child at once without running exit handlers; exit code 1 means
        // TrimLogFile returned false.
        _exit(host::TrimLogFile(path, 40) ? 0 : 1);
    }
    const std::optional<int> waited = orv::platform::WaitChild(child);
    ASSERT_TRUE(waited);
    const int status = *waited;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
