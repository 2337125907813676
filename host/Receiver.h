// The host's native-messaging front end. The main thread reads frames and
// answers confirmations and directives itself; one worker thread performs
// the calls in arrival order and sends the first chunk of each response.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/ChunkMaker.h"
#include "host/ResponseText.h"
#include "logging/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

class HostException;
class JsonMessage;
class Logger;
class Receiver;

// Performs one decoded call and fills its response; raises HostException.
// The program supplies it, so that the receiver needs nothing above the host
// core and tests can answer calls their own way.
using CallHandler = std::function<void(JsonMessage& request, JsonMessage& response)>;

// Characters of base64 text in one response chunk.
constexpr std::size_t kChunkCharacters = 999500;

// What a page can make the receiver hold. Machine settings of the product key
// (DWORDs, bytes or calls) can change each default.
struct ReceiverLimits {
    // "MaxMessageSize": a larger frame is refused before its text is read.
    std::size_t maxMessageBytes = 64u << 20;
    // "MaxQueuedCalls": calls waiting for the worker; when as many are
    // queued, or their frames hold maxMessageBytes, input is not read until
    // the worker takes one.
    std::size_t maxQueuedCalls = 64;
    // "MaxUnconfirmedSize": chunk text of responses not yet confirmed; a call
    // arriving while more is held ends the host.
    std::size_t maxUnconfirmedBytes = 256u << 20;
    // Longer call ids are refused: every chunk carries the id, and no frame
    // may exceed what a browser accepts.
    static constexpr std::size_t kMaxIdBytes = 1024;

    static ReceiverLimits FromSettings();
};

// Reads one frame from `fd`: a 4-byte little-endian count, then the text,
// which must start with '{'. Raises kHostStdinRead for a count of zero, with the top
// bit set or above `maxLength`, for text that does not start with '{', and
// for end of input inside the frame. Pending log lines are written once the
// wait for the frame outlasts their grace.
std::string ReadFrame(int fd, Logger& logger,
                      std::size_t maxLength = ReceiverLimits{}.maxMessageBytes);

// The hand-off between the main thread and the worker.
class WorkerQueue {
  public:
    explicit WorkerQueue(Receiver& receiver, const ReceiverLimits& limits = {});
    ~WorkerQueue();
    WorkerQueue(const WorkerQueue&) = delete;
    WorkerQueue& operator=(const WorkerQueue&) = delete;

    // Wakes the worker; wake-ups do not accumulate beyond one.
    void Release();
    // Waits while the queue is full and the worker still runs.
    void Append(std::unique_ptr<JsonMessage> call);
    void Stop();
    // Replaces a failure already stored.
    void StoreError(const HostException& e);
    // The stored failure, taken out of its slot; null when none.
    std::unique_ptr<HostException> TakeError();

    // Worker side: waits for a wake-up; false when the worker must end.
    bool Wait();
    // The oldest call; null when none is queued or the worker must end.
    std::unique_ptr<JsonMessage> TakeCall();
    void MarkFinished();
    // Waits up to `bound` for the worker to end; true when it has.
    bool WaitFinished(std::chrono::milliseconds bound);

    Receiver& receiver;

  private:
    bool SignalLocked();

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finishedSignal;
    std::condition_variable room;
    bool signalled = false;
    bool workerWaiting = false;
    bool mainWaiting = false;
    std::deque<std::unique_ptr<JsonMessage>> calls;
    std::size_t queuedBytes = 0;
    const std::size_t maxCalls;
    const std::size_t maxBytes;
    std::unique_ptr<HostException> storedFailure;
    bool stop = false;
    bool finished = false;
};

// The worker thread's routine; every failure ends it after being handed to
// the main thread with an "extensionID" directive.
void ReceiverWorkerThread(WorkerQueue* queue);

class Receiver {
  public:
    // Without a handler every call fails with kHostUnknown.
    explicit Receiver(CallHandler handler = {});
    virtual ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    void SetRun(bool run);
    bool GetRun();

    // The receive loop; returns after a "close" directive, raises on every
    // failure.
    void Start();
    std::string ReadStdinMessage();

    // Worker thread: performs one call and sends its first chunk.
    void ProcessCall(JsonMessage& call);
    // Main thread.
    void ProcessConfirm(JsonMessage& confirm);
    bool IsExpectedConfirm(const JsonMessage& confirm, const std::string& id, int number);
    void ProcessDirective(const std::string& content);

    std::string GetExtensionID();

    // Cuts base64 text into the chunk messages of one response. An id that
    // came as a number (`idUnquoted`, as JsonMessage tells) goes back as
    // its text; a string id is quoted unless it is an integer a browser
    // holds exactly.
    static std::deque<std::string> CutResponse(const std::string& id, const std::string& base64,
                                               bool idUnquoted = false);
    static int ChunkCount(std::size_t base64Size);
    static std::string BuildResponseChunk(const std::string& id, int count, int number,
                                          const std::string& slice, bool idUnquoted = false);
    // Keeps the text of a response under `id` (replacing a response still
    // pending there) and returns its first chunk, which is to be sent. Each
    // chunk is built, and its base64 made, when it is sent.
    std::string QueueResponse(const std::string& id, ResponseText text, bool idUnquoted = false);
    // The same for text that is base64 already.
    std::string QueueResponse(const std::string& id, std::string base64, bool idUnquoted = false);
    // Chunks of `id` still waiting for their confirmation.
    std::size_t PendingChunks(const std::string& id);
    // Bytes of chunk text of every response not yet confirmed.
    std::size_t UnconfirmedBytes();
    // The numbers of the chunks of `id` made ahead, once the maker is idle.
    std::vector<int> ChunksMadeAhead(const std::string& id);

    void SetLimits(const ReceiverLimits& value) { limits = value; }

    // Ends the worker: stops it and waits up to `bound` for a running call.
    // False when the call is still running; nothing the worker uses may be
    // destroyed then.
    bool StopWorker(std::chrono::milliseconds bound);

  private:
    // A response whose chunks are not all confirmed yet.
    struct PendingResponse {
        // Shared with the chunk maker, which reads it without the lock.
        std::shared_ptr<const ResponseText> text;
        int count = 0;
        int front = 1;  // the chunk sent last, waiting for its confirmation
        bool idUnquoted = false;
        // Which response this is, so that a chunk made ahead is not sent
        // for another response that took its id.
        std::uint64_t serial = 0;
        std::size_t Remaining() const;
        std::string Chunk(const std::string& id) const;
        // Chunk `number`, written over `out` (whose memory is reused).
        void ChunkInto(const std::string& id, int number, std::string& out) const;
    };

    // Has the maker make chunks [from, from + 1] of a response, within its
    // count.
    void AskAhead(const std::string& id, const PendingResponse& response, int from);

    // Refuses a call before it is queued.
    void CheckCall(const JsonMessage& call);

    std::mutex chunkMutex;
    std::map<std::string, PendingResponse> chunkQueues;
    // The entry of the last confirmed small response, for the next one.
    std::map<std::string, PendingResponse>::node_type spareEntry;
    // The main thread's chunk being sent: a large response's chunks reuse
    // one block instead of each faulting in fresh memory.
    std::string confirmedNext;
    std::uint64_t lastSerial = 0;
    std::size_t unconfirmedBytes = 0;
    ReceiverLimits limits;
    bool run = false;
    std::string extensionID;
    std::mutex runMutex;
    Logger* logger;
    CallHandler callHandler;
    std::unique_ptr<WorkerQueue> workerQueue;
    std::thread worker;
    // Last: it ends before what its chunks are made from.
    ChunkMaker maker;
};

void CreateReceiver(CallHandler handler);
void DestroyReceiver();

}  // namespace ORVBRENMARHOST_NAMESPACE
