/*
 * Checks the host's message framing on descriptors and the Receiver's handling of large responses.
 * A frame is a four-byte little-endian length followed by that many bytes of JSON text. ReadFrame
 * reads one from a descriptor and throws HostException 10004 on bad input. The send functions and
 * Receiver write their frames to the frame channel, which FrameSink swaps for a pipe it reads
 * back. A response's base64 text is cut into chunks of 999500 characters: QueueResponse returns
 * the first chunk and ProcessConfirm sends the next one per confirmation. The tests follow pending
 * chunks, chunks made ahead and unconfirmed bytes, then the directives for the extension id and
 * close.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/mman.h>
#include <unistd.h>

#include "host/HostException.h"
#include "host/JsonMessage.h"
#include "host/Receiver.h"
#include "host/StdoutMessages.h"
#include "logging/Logger.h"

namespace {

using namespace ORVBRENMARHOST_NAMESPACE;

// Prefixes the text with its size, low byte first, as ReadFrame expects: a 7-byte text gets 07 00
// 00 00.
std::string Frame(const std::string& text) {
    const auto size = static_cast<uint32_t>(text.size());
    return std::string{static_cast<char>(size), static_cast<char>(size >> 8),
                       static_cast<char>(size >> 16), static_cast<char>(size >> 24)} +
           text;
}

// A descriptor that reads `bytes` and then ends.
int InputOf(const std::string& bytes) {
    // An anonymous in-memory file. The bytes are written and the offset goes back to 0, so
    // ReadFrame sees them followed by end of input.
    int fd = memfd_create("frames", MFD_CLOEXEC);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    lseek(fd, 0, SEEK_SET);
    return fd;
}

struct FrameCase {
    const char* name;
    std::string bytes;
    const char* message;  // null: the frame reads as `text`
    std::string text;
};

TEST(FrameReader, EdgeCases) {
    const char* zero = "Messages of zero or negative length is not supported.";
    const char* brace = "Invalid message format, messages must start with '{'";
    const char* inside = "ReadStdinMessage(): end of input inside a message";
    // 3 << 20 is 3145728 bytes, so the text must be gathered over several reads.
    const std::string big(3 << 20, 'a');
    // The length is read as signed, so FF FF FF FF and a lone top bit count as negative and get
    // the zero-length message. Input that ends inside the four length bytes, or right after them,
    // gets the brace message, unlike input that is empty. 00 00 00 04 is 67108864, the largest
    // length allowed, so with only two bytes after it the input ends inside the message; one more
    // is refused before any text is read.
    const FrameCase cases[] = {
        {"smallest message", std::string("\x02\x00\x00\x00{}", 6), nullptr, "{}"},
        {"two frames, the first one read", Frame("{\"a\":1}") + Frame("{}"), nullptr, "{\"a\":1}"},
        {"text larger than a read step", Frame("{" + big + "}"), nullptr, "{" + big + "}"},
        {"end of input before a frame", "", zero, ""},
        {"one length byte", std::string("\x05", 1), brace, ""},
        {"three length bytes", std::string("\x05\x00\x00", 3), brace, ""},
        {"zero length", std::string("\x00\x00\x00\x00{}", 6), zero, ""},
        {"negative length", std::string("\xFF\xFF\xFF\xFF{}", 6), zero, ""},
        {"top bit only", std::string("\x00\x00\x00\x80", 4), zero, ""},
        {"leading blank", Frame(" {}"), brace, ""},
        {"no text after the length", std::string("\x05\x00\x00\x00", 4), brace, ""},
        {"end inside the text", std::string("\x10\x00\x00\x00{\"id\"", 9), inside, ""},
        {"the largest length, little text", std::string("\x00\x00\x00\x04{}", 6), inside, ""},
        {"one byte over the largest length", std::string("\x01\x00\x00\x04{}", 6),
         "ReadStdinMessage(): message length above the maximum of 67108864 bytes", ""},
        {"huge length", std::string("\xFF\xFF\xFF\x7F{}", 6),
         "ReadStdinMessage(): message length above the maximum of 67108864 bytes", ""},
    };
    Logger logger(nullptr);
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = InputOf(c.bytes);
        try {
            std::string text = ReadFrame(fd, logger);
            // Reaching here means no exception, so the case must expect none.
            EXPECT_EQ(c.message, nullptr);
            EXPECT_EQ(text, c.text);
        } catch (const HostException& e) {
            // Every refusal by ReadFrame carries code 10004.
            EXPECT_EQ(e.GetCode(), 10004);
            ASSERT_NE(c.message, nullptr) << e.GetMessage();
            EXPECT_EQ(e.GetMessage(), c.message);
        }
        close(fd);
    }
}

// Another thread sends the frame in 777-byte pieces, so ReadFrame must keep reading partial data
// until the whole length has arrived. The result is the frame minus its four length bytes.
TEST(FrameReader, ReadsFromAPipeAsItArrives) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const std::string frame = Frame("{\"content\":\"" + std::string(200000, 'b') + "\"}");
    std::thread writer([&] {
        for (size_t at = 0; at < frame.size(); at += 777)
            ASSERT_GT(write(ends[1], frame.data() + at, std::min<size_t>(777, frame.size() - at)),
                      0);
        // Closing the writing end lets a reader that wants more see end of input instead of
        // blocking.
        close(ends[1]);
    });
    Logger logger(nullptr);
    EXPECT_EQ(ReadFrame(ends[0], logger).size(), frame.size() - 4);
    writer.join();
    close(ends[0]);
}

// --- chunks ------------------------------------------------------------------

// String ids are quoted unless a browser reads them as the integer they
// spell; ids that came as numbers go back as the numbers they were.
TEST(ResponseChunk, IdsAreWrittenSoThatTheChunkStaysOneObject) {
    const struct {
        std::string id;
        const char* written;
        bool cameAsNumber = false;
    } cases[] = {
        {"17", "17"},
        {"0", "0"},
        {"-4", "-4"},
        {"123456789012345", "123456789012345"},
        {"1234567890123456", "1234567890123456"},
        {"9007199254740991", "9007199254740991"},
        {"-9007199254740991", "-9007199254740991"},
        {"9007199254740992", "\"9007199254740992\""},
        {"10000000000000000", "\"10000000000000000\""},
        {"", "\"\""},
        {"007", "\"007\""},
        {"-0", "\"-0\""},
        {"1.5", "\"1.5\""},
        {"abc", "\"abc\""},
        {"1,\"type\":\"error\"", "\"1,\\\"type\\\":\\\"error\\\"\""},
        {"a\\b\n\x01", "\"a\\\\b\\u000a\\u0001\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"17", "17", true},
        {"1.5", "1.5", true},
        {"1e+21", "1e+21", true},
        {"1152921504606846976", "1152921504606846976", true},
        {"-9007199254740993", "-9007199254740993", true},
        {"true", "true", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // After the id come length, then number, then content, and the chunk writes them in that
        // order after type.
        const std::string chunk = Receiver::BuildResponseChunk(c.id, 2, 1, "QUJD", c.cameAsNumber);
        EXPECT_EQ(chunk,
                  std::string("{\"id\":") + c.written +
                      ",\"type\":\"response\",\"length\":2,\"number\":1,\"content\":\"QUJD\"}");
        // Read back, the chunk gives the id it was built with.
        JsonMessage sent(chunk);
        EXPECT_EQ(sent.id, c.id);
        EXPECT_EQ(sent.type, "response");
    }
}

// Chunks hold at most 999500 characters of content: 999501 gives 999500 and 1, and an empty text
// still gives one empty chunk.
TEST(ResponseChunk, CutIntoPiecesOf999500Characters) {
    const struct {
        size_t length;
        std::vector<size_t> pieces;
    } cases[] = {
        {0, {0}},
        {1, {1}},
        {999500, {999500}},
        {999501, {999500, 1}},
        {1999000, {999500, 999500}},
        {1999001, {999500, 999500, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::string base64(c.length, 'Q');
        std::deque<std::string> chunks = Receiver::CutResponse("3", base64);
        ASSERT_EQ(chunks.size(), c.pieces.size());
        std::string joined;
        for (size_t k = 0; k < chunks.size(); ++k) {
            // Each chunk is an envelope numbered from 1 whose length is the chunk count, and the
            // contents joined in order give the text back.
            JsonMessage chunk(chunks[k]);
            EXPECT_EQ(chunk.id, "3");
            EXPECT_EQ(chunk.number, static_cast<int>(k + 1));
            EXPECT_EQ(chunk.length, static_cast<int>(chunks.size()));
            EXPECT_EQ(chunk.content.size(), c.pieces[k]);
            joined += chunk.content;
        }
        EXPECT_EQ(joined, base64);
    }
}

// --- messages and confirmations ----------------------------------------------

// Frames the code under test writes, read back from a pipe.
class FrameSink {
  public:
    FrameSink() {
        // Room for a whole chunk; only the reading end is non-blocking.
        EXPECT_EQ(pipe2(ends_, O_CLOEXEC), 0);
        // F_SETPIPE_SZ returns the size granted, which must be at least 1 MiB. That holds a chunk
        // of 999500 characters plus its envelope and length bytes, so the code under test never
        // blocks writing while the test thread has not yet read.
        EXPECT_GE(fcntl(ends_[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
        // A non-blocking read end lets Take drain what is there and stop when the pipe is empty.
        fcntl(ends_[0], F_SETFL, O_NONBLOCK);
        // The previous channel is kept so the destructor can restore it.
        previous_ = GetFrameChannel();
        SetFrameChannel(ends_[1]);
    }
    ~FrameSink() {
        SetFrameChannel(previous_);
        close(ends_[0]);
        close(ends_[1]);
    }
    // Every whole frame written so far.
    std::vector<std::string> Take() {
        char buffer[1 << 16];
        // Reads until read returns 0 or -1; -1 comes when nothing is waiting.
        for (ssize_t got; (got = read(ends_[0], buffer, sizeof buffer)) > 0;)
            bytes_.append(buffer, got);
        std::vector<std::string> frames;
        // Splits off whole frames; a frame whose bytes have not all arrived stays in bytes_ for
        // the next Take.
        while (bytes_.size() >= 4) {
            const auto* b = reinterpret_cast<const unsigned char*>(bytes_.data());
            // The top byte is widened to size_t before the 24-bit shift, so a value of 0x80 or
            // more does not overflow int.
            const size_t size =
                b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<size_t>(b[3]) << 24);
            if (bytes_.size() < 4 + size) break;
            frames.push_back(bytes_.substr(4, size));
            bytes_.erase(0, 4 + size);
        }
        return frames;
    }

  private:
    int ends_[2];
    int previous_;
    std::string bytes_;
};

// Members come out in the order type, number, content; the directives carry only type and content.
TEST(HostMessages, ExactTexts) {
    FrameSink sink;
    SendErrorMessage(10004, "QUJD");
    SendExtensionIDDirective();
    SendUpgradingDirective();
    SendUpgradingAxDirective();
    EXPECT_EQ(sink.Take(), (std::vector<std::string>{
                               "{\"type\":\"error\",\"number\":10004,\"content\":\"QUJD\"}",
                               "{\"type\":\"directive\",\"content\":\"extensionID\"}",
                               "{\"type\":\"directive\",\"content\":\"upgrading\"}",
                               "{\"type\":\"directive\",\"content\":\"upgradingAx\"}",
                           }));
    // A negative number and empty content are written as they are.
    SendErrorMessage(-1, "");
    EXPECT_EQ(sink.Take(),
              std::vector<std::string>{"{\"type\":\"error\",\"number\":-1,\"content\":\"\"}"});
}

TEST(HostMessages, WriteToAClosedPipeFailsWithoutASignal) {
    // With SIGPIPE ignored, writing to a pipe whose reader is closed fails with an error instead
    // of ending the process, and WriteFrame reports that as false. The setting stays for the rest
    // of the test program.
    signal(SIGPIPE, SIG_IGN);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    EXPECT_FALSE(WriteFrame(ends[1], "{}"));
    close(ends[1]);
}

// Returns the HostException code, or 0 when ProcessConfirm returns normally; any other exception
// leaves the test.
int ConfirmFailure(Receiver& receiver, const std::string& text) {
    JsonMessage confirm(text);
    try {
        receiver.ProcessConfirm(confirm);
    } catch (const HostException& e) {
        return e.GetCode();
    }
    return 0;
}

// The id is inserted as given, so a string id must arrive with its quotes.
std::string Confirm(const std::string& id, int number, int length) {
    return "{\"type\":\"confirm\",\"id\":" + id + ",\"number\":" + std::to_string(number) +
           ",\"length\":" + std::to_string(length) + "}";
}

// 2 × 999500 + 10 characters are cut into three chunks. QueueResponse returns the first chunk to
// its caller rather than writing it, so the sink receives only chunks sent in answer to
// confirmations. All three chunks count as pending.
TEST(Confirmations, ReleaseTheChunksOneByOne) {
    FrameSink sink;
    Receiver receiver;
    const std::string base64(2 * 999500 + 10, 'Q');
    std::deque<std::string> chunks = Receiver::CutResponse("8", base64);
    const std::vector<std::string> all(chunks.begin(), chunks.end());
    EXPECT_EQ(receiver.QueueResponse("8", base64), all[0]);
    EXPECT_EQ(receiver.PendingChunks("8"), 3u);

    EXPECT_EQ(ConfirmFailure(receiver, Confirm("8", 1, 3)), 0);
    EXPECT_EQ(sink.Take(), std::vector<std::string>{all[1]});
    // Chunk 1 again while chunk 2 is at the front: chunk 2 is sent again.
    EXPECT_EQ(ConfirmFailure(receiver, Confirm("8", 1, 3)), 0);
    EXPECT_EQ(sink.Take(), std::vector<std::string>{all[1]});
    // Another "length", not below "number", is accepted; the id may be a string.
    EXPECT_EQ(ConfirmFailure(receiver, Confirm("\"8\"", 2, 9)), 0);
    EXPECT_EQ(sink.Take(), std::vector<std::string>{all[2]});
    // Confirming the last chunk sends nothing and leaves no pending chunks.
    EXPECT_EQ(ConfirmFailure(receiver, Confirm("8", 3, 3)), 0);
    EXPECT_TRUE(sink.Take().empty());
    EXPECT_EQ(receiver.PendingChunks("8"), 0u);
    // The response is gone.
    EXPECT_EQ(ConfirmFailure(receiver, Confirm("8", 3, 3)), 10014);
}

// Each of these is refused with 10014: a number above the length, an id with no queued response,
// and a confirmation without an id. None of them sends a chunk or drops a pending one.
TEST(Confirmations, UnexpectedOnes) {
    FrameSink sink;
    Receiver receiver;
    receiver.QueueResponse("5", std::string(999501, 'Q'));
    EXPECT_EQ(ConfirmFailure(receiver, Confirm("5", 3, 2)), 10014);
    EXPECT_EQ(ConfirmFailure(receiver, Confirm("6", 1, 2)), 10014);
    EXPECT_EQ(ConfirmFailure(receiver, "{\"type\":\"confirm\",\"number\":1,\"length\":2}"), 10014);
    EXPECT_TRUE(sink.Take().empty());
    EXPECT_EQ(receiver.PendingChunks("5"), 2u);
}

// After chunk 1 of the first response is confirmed, a new two-chunk response under id 2 takes its
// place. The discarded Take empties the sink of the old chunk 2. The confirmations then follow the
// new response: they send its last chunk and then clear it.
TEST(Confirmations, ASecondResponseUnderThePendingIdReplacesTheFirst) {
    FrameSink sink;
    Receiver receiver;
    receiver.QueueResponse("2", std::string(3 * 999500, 'A'));
    ASSERT_EQ(ConfirmFailure(receiver, Confirm("2", 1, 3)), 0);
    const std::string last = Receiver::CutResponse("2", std::string(999501, 'B')).back();
    receiver.QueueResponse("2", std::string(999501, 'B'));
    sink.Take();
    EXPECT_EQ(ConfirmFailure(receiver, Confirm("2", 1, 2)), 0);
    EXPECT_EQ(sink.Take(), std::vector<std::string>{last});
    EXPECT_EQ(ConfirmFailure(receiver, Confirm("2", 2, 2)), 0);
    EXPECT_EQ(receiver.PendingChunks("2"), 0u);
}

// Chunks after the first are made ahead of their confirmation; two
// large responses confirmed in turns, and a chunk confirmed twice, still get
// every chunk as cut from their own text.
TEST(Confirmations, ChunksMadeAheadBelongToTheirResponse) {
    FrameSink sink;
    Receiver receiver;
    // a is 4 × 999500 − 3 characters, still four chunks, so its last chunk is shorter than b's.
    // Each confirmation of chunk n sends chunk n + 1 of that same response. Confirming a chunk of
    // b twice sends the same chunk twice.
    const std::string a(4 * 999500 - 3, 'A'), b(4 * 999500, 'B');
    const std::deque<std::string> aChunks = Receiver::CutResponse("1", a);
    const std::deque<std::string> bChunks = Receiver::CutResponse("2", b);
    receiver.QueueResponse("1", a);
    receiver.QueueResponse("2", b);
    for (int number = 1; number < 4; ++number) {
        SCOPED_TRACE(number);
        ASSERT_EQ(ConfirmFailure(receiver, Confirm("1", number, 4)), 0);
        EXPECT_EQ(sink.Take(), std::vector<std::string>{aChunks[number]});
        for (int again = 0; again < 2; ++again) {
            ASSERT_EQ(ConfirmFailure(receiver, Confirm("2", number, 4)), 0);
            EXPECT_EQ(sink.Take(), std::vector<std::string>{bChunks[number]});
        }
    }
}

// The chunk after the next is made while the page reads the current one:
// two are ready when a confirmation comes, never more, and a confirmation out
// of order still gets the front chunk again rather than one made ahead.
TEST(Confirmations, TwoChunksAreMadeAheadAndOrderStillHolds) {
    FrameSink sink;
    Receiver receiver;
    // 5 × 999500 − 8 characters give five chunks. Right after queuing, chunks 2 and 3 are already
    // made. After chunk 1 is confirmed and chunk 2 sent, chunks 3 and 4 are made.
    const std::string base64(5 * 999500 - 8, 'Z');
    const std::deque<std::string> chunks = Receiver::CutResponse("4", base64);
    ASSERT_EQ(chunks.size(), 5u);
    EXPECT_EQ(receiver.QueueResponse("4", base64), chunks[0]);
    EXPECT_EQ(receiver.ChunksMadeAhead("4"), (std::vector<int>{2, 3}));

    ASSERT_EQ(ConfirmFailure(receiver, Confirm("4", 1, 5)), 0);
    EXPECT_EQ(sink.Take(), std::vector<std::string>{chunks[1]});
    EXPECT_EQ(receiver.ChunksMadeAhead("4"), (std::vector<int>{3, 4}));

    // Confirmations of chunks made ahead but not sent, or sent before.
    for (int number : {3, 5, 4, 1}) {
        SCOPED_TRACE(number);
        // Confirmations of 3, 5, 4 and then 1 each resend chunk 2, the front unconfirmed chunk.
        // They leave four chunks pending and make nothing new ahead.
        ASSERT_EQ(ConfirmFailure(receiver, Confirm("4", number, 5)), 0);
        EXPECT_EQ(sink.Take(), std::vector<std::string>{chunks[1]});
        EXPECT_EQ(receiver.PendingChunks("4"), 4u);
    }
    EXPECT_EQ(receiver.ChunksMadeAhead("4"), (std::vector<int>{3, 4}));

    // In order, confirming chunk n sends chunk n + 1; by the last send nothing is left to make
    // ahead.
    for (int number = 2; number < 5; ++number) {
        SCOPED_TRACE(number);
        ASSERT_EQ(ConfirmFailure(receiver, Confirm("4", number, 5)), 0);
        EXPECT_EQ(sink.Take(), std::vector<std::string>{chunks[number]});
    }
    EXPECT_EQ(receiver.ChunksMadeAhead("4"), std::vector<int>{});
    // Confirming the last chunk sends nothing and brings the unconfirmed bytes to 0. The response
    // is then gone, so a repeat is 10014.
    ASSERT_EQ(ConfirmFailure(receiver, Confirm("4", 5, 5)), 0);
    EXPECT_TRUE(sink.Take().empty());
    EXPECT_EQ(receiver.UnconfirmedBytes(), 0u);
    EXPECT_EQ(ConfirmFailure(receiver, Confirm("4", 5, 5)), 10014);
}

// A confirmed small response leaves its entry to the next one; nothing of
// the old response may show under either id.
TEST(Confirmations, TheNextResponseAfterAConfirmedOneStandsAlone) {
    // UnconfirmedBytes is the full base64 length of the queued response, not the length of its
    // chunk texts: 4 for "REVG", 999501 for the large one.
    FrameSink sink;
    Receiver receiver;
    receiver.QueueResponse("1", "QUJD");
    ASSERT_EQ(ConfirmFailure(receiver, Confirm("1", 1, 1)), 0);
    EXPECT_EQ(receiver.UnconfirmedBytes(), 0u);
    EXPECT_EQ(receiver.QueueResponse("2", "REVG"), Receiver::CutResponse("2", "REVG").front());
    EXPECT_EQ(receiver.PendingChunks("1"), 0u);
    EXPECT_EQ(receiver.PendingChunks("2"), 1u);
    EXPECT_EQ(receiver.UnconfirmedBytes(), 4u);
    // The old id is unknown once its response has been confirmed.
    EXPECT_EQ(ConfirmFailure(receiver, Confirm("1", 1, 1)), 10014);
    ASSERT_EQ(ConfirmFailure(receiver, Confirm("2", 1, 1)), 0);
    // A response of several chunks after it.
    const std::string large(999501, 'Q');
    receiver.QueueResponse("3", large);
    EXPECT_EQ(receiver.PendingChunks("3"), 2u);
    EXPECT_EQ(receiver.UnconfirmedBytes(), large.size());
    ASSERT_EQ(ConfirmFailure(receiver, Confirm("3", 1, 2)), 0);
    // The last frame sent after confirming chunk 1 is chunk 2 as cut from this response's own
    // text.
    EXPECT_EQ(sink.Take().back(), Receiver::CutResponse("3", large).back());
    ASSERT_EQ(ConfirmFailure(receiver, Confirm("3", 2, 2)), 0);
    EXPECT_EQ(receiver.PendingChunks("3"), 0u);
    EXPECT_EQ(receiver.UnconfirmedBytes(), 0u);
}

// --- directives ---------------------------------------------------------------

TEST(Directives, CloseExtensionIdAndOthers) {
    // The receiver starts out running. ProcessDirective takes the envelope's content as stored:
    // JSON text with a trailing line feed for an object, or a bare word.
    Receiver receiver;
    EXPECT_TRUE(receiver.GetRun());
    receiver.ProcessDirective("{\"extensionID\":\"abcd\"}\n");
    EXPECT_EQ(receiver.GetExtensionID(), "abcd");
    // An id that is a number is read as its text.
    receiver.ProcessDirective("{\"extensionID\":5}\n");
    EXPECT_EQ(receiver.GetExtensionID(), "5");
    receiver.ProcessDirective("{\"extensionID\":\"abcd\"}\n");
    // Without a non-empty id only a warning.
    for (const char* unknown :
         {"{\"other\":1}\n", "{\"extensionID\":\"\"}\n", "{\"extensionID\":null}\n", "null\n"})
        EXPECT_NO_THROW(receiver.ProcessDirective(unknown)) << unknown;
    EXPECT_EQ(receiver.GetExtensionID(), "abcd");
    // JSON that is no object, or an id that has no text, raises the JSON
    // library's error, which ends the host.
    for (const char* wrong :
         {"[1]\n", "\"5\"\n", "7\n", "{\"extensionID\":{}}\n", "{\"extensionID\":[\"x\"]}\n"})
        EXPECT_THROW(receiver.ProcessDirective(wrong), Json::LogicError) << wrong;
    EXPECT_EQ(receiver.GetExtensionID(), "abcd");
    EXPECT_TRUE(receiver.GetRun());
    // Text that is neither JSON nor "close" fails as the constructor's preparse does, with 10012.
    try {
        receiver.ProcessDirective("open");
        FAIL();
    } catch (const HostException& e) {
        EXPECT_EQ(e.GetCode(), 10012);
        EXPECT_EQ(e.GetMessage(), "PreParse: unable to preparse document from string");
    }
    // Only "close" stops the run.
    receiver.ProcessDirective("close");
    EXPECT_FALSE(receiver.GetRun());
}

}  // namespace
