// The parts of the receiver that run on two threads: the frame writer shared
// by the main thread and the worker, and the hand-off to the worker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "host/HostException.h"
#include "host/JsonMessage.h"
#include "host/Receiver.h"
#include "host/StdoutMessages.h"
#include "host/TextUtils.h"

namespace {

using namespace ORVBRENMARHOST_NAMESPACE;
using namespace std::chrono_literals;

// Collects the frames written to the frame channel on a thread of its own.
class FrameCollector {
  public:
    // The reader thread drains the pipe while writers run: a frame of 100000 bytes is larger than
    // a pipe's buffer, so without a reader the writers would block. The loop ends when read
    // returns 0, which happens once every write end is closed, or when read fails.
    FrameCollector() {
        EXPECT_EQ(pipe2(ends_, O_CLOEXEC), 0);
        previous_ = GetFrameChannel();
        SetFrameChannel(ends_[1]);
        reader_ = std::thread([this] {
            char buffer[1 << 16];
            for (ssize_t got; (got = read(ends_[0], buffer, sizeof buffer)) > 0;)
                bytes_.append(buffer, got);
        });
    }
    // Every frame, after the writers are done.
    std::vector<std::string> Finish() {
        // The order matters. The old channel goes back first so no new frame targets the pipe.
        // Closing the write end then lets the reader see end of file, so join returns. bytes_ is
        // only read after join, so no thread touches it at the same time.
        SetFrameChannel(previous_);
        close(ends_[1]);
        reader_.join();
        close(ends_[0]);
        std::vector<std::string> frames;
        size_t at = 0;
        // Each frame is a 4-byte little-endian length and then that many bytes. For example, 05 00
        // 00 00 "hello" gives the frame "hello" and moves at to 9. Bytes left over after the last
        // whole frame make the check at the end fail.
        while (at + 4 <= bytes_.size()) {
            const auto* b = reinterpret_cast<const unsigned char*>(bytes_.data() + at);
            const size_t size =
                b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<size_t>(b[3]) << 24);
            // substr would quietly cut an overlong frame short; this check reports the cut.
            EXPECT_LE(at + 4 + size, bytes_.size());
            frames.push_back(bytes_.substr(at + 4, size));
            at += 4 + size;
        }
        EXPECT_EQ(at, bytes_.size());
        return frames;
    }

  private:
    // pipe2 fills ends_: [0] is the read end and [1] is the write end.
    int ends_[2];
    // Starts at 1, standard output; the constructor replaces it with the channel that was in use.
    int previous_ = 1;
    std::thread reader_;
    std::string bytes_;
};

// Four threads each send 20 frames of one letter repeated: thread t sends letter 'a' + t, 100000 +
// t times. If bytes from two writers mixed inside a frame, the JSON would fail to parse, the
// letters would not all match, or the length would not fit the letter.
TEST(FrameWriter, FramesOfSeveralThreadsNeverInterleave) {
    FrameCollector collector;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            // Frames larger than a pipe's buffer take several writes each.
            const std::string text =
                "{\"t\":\"" + std::string(100000 + t, static_cast<char>('a' + t)) + "\"}";
            for (int i = 0; i < 20; ++i) SendStdoutMessage(text);
        });
    for (std::thread& writer : writers) writer.join();
    std::vector<std::string> frames = collector.Finish();
    ASSERT_EQ(frames.size(), 80u);
    for (const std::string& frame : frames) {
        JsonMessage message(frame);
        const std::string t = message.root["t"].asString();
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(t, std::string(t.size(), t[0]));
        // t[0] - 'a' gives back the thread index: for 'c' it is 2, so the length must be 100002.
        EXPECT_EQ(t.size(), 100000u + static_cast<size_t>(t[0] - 'a'));
    }
}

std::string CallText(const std::string& id, const std::string& description) {
    const std::string content =
        Base64Encode(reinterpret_cast<const unsigned char*>(description.data()),
                     static_cast<unsigned>(description.size()));
    // The id goes in without quotes, so a digit string such as "4" becomes a JSON number. The
    // description goes in base64-encoded as content.
    return "{\"id\":" + id + ",\"type\":\"call\",\"content\":\"" + content + "\"}";
}

std::unique_ptr<JsonMessage> Call(const std::string& id, const std::string& description) {
    return std::make_unique<JsonMessage>(CallText(id, description));
}

const char kUsbCall[] =
    R"({"library":"ORVBrenmarHost","function":{"name":"GetUsbSupport","return":"int",)"
    R"("inParams":["int*"],"inParamsVal":[0],"outParams":["p1 int* int"]}})";

// Stands in for the program's handler: answers each call with its function's name.
void AnswerWithName(JsonMessage& request, JsonMessage& response) {
    // The test expects the answer to name GetUsbSupport, which is found only inside the encoded
    // description. So the request this handler gets holds the decoded description as its root.
    response.root["name"] = request.root["function"]["name"];
}

// The response text that one chunk frame carries.
std::string ChunkText(const std::string& frame) { return Base64Decode(JsonMessage(frame).content); }

// Three calls are queued before the worker starts and one after it. The test polls up to 2000
// times 5 ms, which is 10 s, until call 4 has its chunk, and only then stops the queue.
TEST(Worker, PerformsQueuedCallsInArrivalOrder) {
    FrameCollector collector;
    {
        Receiver receiver(AnswerWithName);
        WorkerQueue queue(receiver);
        for (int id = 1; id <= 3; ++id) queue.Append(Call(std::to_string(id), kUsbCall));
        std::thread worker(ReceiverWorkerThread, &queue);
        queue.Append(Call("4", kUsbCall));
        // Every call is answered before the worker is told to stop.
        for (int i = 0; i < 2000 && receiver.PendingChunks("4") == 0; ++i)
            std::this_thread::sleep_for(5ms);
        queue.Stop();
        ASSERT_TRUE(queue.WaitFinished(30s));
        worker.join();
        EXPECT_EQ(queue.TakeError(), nullptr);
        // Each small answer fits in one chunk, so every id has exactly one chunk pending.
        for (const char* id : {"1", "2", "3", "4"}) EXPECT_EQ(receiver.PendingChunks(id), 1u) << id;
    }
    std::vector<std::string> frames = collector.Finish();
    // One response frame per call, in the order the ids were queued.
    ASSERT_EQ(frames.size(), 4u);
    for (int k = 0; k < 4; ++k) {
        JsonMessage chunk(frames[static_cast<size_t>(k)]);
        EXPECT_EQ(chunk.id, std::to_string(k + 1));
        EXPECT_EQ(chunk.type, "response");
        EXPECT_EQ(JsonMessage(ChunkText(frames[static_cast<size_t>(k)])).root["name"],
                  "GetUsbSupport");
    }
}

// In each case the first call fails. The worker hands the error over through TakeError and ends
// without performing call 2. The first case's call has no type, and its content is not valid
// base64.
TEST(Worker, AFailureIsHandedOverAndEndsTheWorker) {
    struct Case {
        const char* what;
        CallHandler handler;
        std::string firstCall;
        int code;
    };
    const Case cases[] = {
        {"content that is no base64", AnswerWithName, "{\"id\":1,\"content\":\"not base64!\"}",
         10081},
        {"no call handler", nullptr, CallText("1", kUsbCall), 10003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrameCollector collector;
        {
            Receiver receiver(c.handler);
            WorkerQueue queue(receiver);
            queue.Append(std::make_unique<JsonMessage>(c.firstCall));
            queue.Append(Call("2", kUsbCall));
            std::thread worker(ReceiverWorkerThread, &queue);
            // Stop is never called here, so WaitFinished returning true shows the worker ended
            // because of the failure.
            ASSERT_TRUE(queue.WaitFinished(30s));
            worker.join();
            std::unique_ptr<HostException> failure = queue.TakeError();
            ASSERT_NE(failure, nullptr);
            EXPECT_EQ(failure->GetCode(), c.code);
            // The error is handed over only once: a second TakeError gives null.
            EXPECT_EQ(queue.TakeError(), nullptr);
            // No further call was performed.
            EXPECT_EQ(receiver.PendingChunks("2"), 0u);
        }
        // In both cases the only frame is a directive whose content is "extensionID". No response
        // frame is written.
        EXPECT_EQ(collector.Finish(),
                  std::vector<std::string>{"{\"type\":\"directive\",\"content\":\"extensionID\"}"});
    }
}

// The queue is stopped before the worker starts, so the worker ends without taking call 1, and
// nothing is written.
TEST(Worker, CallsNotTakenBeforeTheStopAreNotPerformed) {
    FrameCollector collector;
    {
        Receiver receiver(AnswerWithName);
        WorkerQueue queue(receiver);
        queue.Append(Call("1", kUsbCall));
        queue.Stop();
        std::thread worker(ReceiverWorkerThread, &queue);
        ASSERT_TRUE(queue.WaitFinished(30s));
        worker.join();
        EXPECT_EQ(receiver.PendingChunks("1"), 0u);
    }
    EXPECT_TRUE(collector.Finish().empty());
}

}  // namespace
