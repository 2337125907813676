/*
 * Tests ResponseText, which gathers response text from plain strings and from Json values and
 * gives it back as base64: whole, as a length, or as a slice starting at any offset. Every result
 * is checked against Base64Append run once over the joined text. A second test covers text that is
 * already base64 and goes out unchanged, and Json values that are not strings, which are dropped.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/ResponseText.h"
#include "host/TextUtils.h"

using namespace ORVBRENMARHOST_NAMESPACE;

namespace {

// The reference encoding: the whole text in one Base64Append call, with no piece boundaries that a
// slice could get wrong.
std::string WholeBase64(const std::string& text) {
    std::string out;
    Base64Append(out, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return out;
}

// Pieces of every length around the three bytes a base64 group takes, and a
// kept string value among them, read back in slices of any four characters.
TEST(ResponseText, SlicesOfPiecesAreSlicesOfTheWholeBase64) {
    // Each inner list gives piece lengths. {} is empty text, lengths 1 to 3 fall on either side of
    // a 3-byte group, and each piece takes the next letter so misplaced bytes show. For {2,0,5,7}
    // the text is "aa" + "" + "ccccc" + "ddddddd": the empty piece still uses up 'b'. That is 14
    // bytes, so the base64 has 4 * ceil(14 / 3) = 20 characters.
    const std::vector<std::vector<std::size_t>> layouts = {
        {}, {0}, {1}, {2}, {3}, {1, 1, 1, 1}, {2, 0, 5, 7}, {4, 3000, 1}, {999, 1000, 1001}};
    for (const auto& layout : layouts) {
        for (bool withValue : {false, true}) {
            ResponseText text;
            std::string whole;
            char next = 'a';
            for (std::size_t length : layout) {
                std::string piece(length, next++);
                whole += piece;
                // Only pieces longer than 1000 go in as Json string values, so {999,1000,1001}
                // mixes a value into plain pieces and {4,3000,1} puts one between them.
                if (withValue && length > 1000) {
                    text.Append(Json::Value(piece));
                } else {
                    text.Append(piece);
                }
            }
            SCOPED_TRACE(testing::Message() << layout.size() << " pieces, value " << withValue);
            const std::string expected = WholeBase64(whole);
            ASSERT_EQ(text.Base64Size(), expected.size());
            EXPECT_EQ(text.Base64(), expected);
            // Every slice length is a multiple of 4, and std::min cuts the last one short. With 20
            // characters and slices of 8, the starts are 0, 8 and 16, and the last slice has 4
            // characters.
            for (std::size_t slice : {4u, 8u, 400u, 1336u}) {
                std::string joined;
                for (std::size_t start = 0; start < expected.size(); start += slice) {
                    std::string part;
                    text.AppendBase64(start, std::min(slice, expected.size() - start), part);
                    EXPECT_EQ(part, expected.substr(start, slice)) << "at " << start;
                    joined += part;
                }
                EXPECT_EQ(joined, expected);
            }
        }
    }
}

TEST(ResponseText, EncodedTextGoesAsItIs) {
    ResponseText text = ResponseText::Encoded("QUJDRA==");
    EXPECT_EQ(text.Base64Size(), 8u);
    std::string part = "x";
    // Characters 4 to 7 of "QUJDRA==" are "RA==". They are added after the "x" already in part,
    // which shows AppendBase64 appends and does not clear its target.
    text.AppendBase64(4, 4, part);
    EXPECT_EQ(part, "xRA==");
    // Only string values are kept.
    ResponseText values;
    // The number 5 adds nothing, so the result is the encoding of "ab" alone.
    values.Append(Json::Value(5));
    values.Append(Json::Value("ab"));
    EXPECT_EQ(values.Base64(), WholeBase64("ab"));
}

}  // namespace
