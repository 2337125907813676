#include "host/Receiver.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <utility>

#include "host/HostException.h"
#include "host/HostGlobals.h"
#include "host/HostSettings.h"
#include "host/JsonMessage.h"
#include "host/StdoutMessages.h"
#include "host/TextUtils.h"
#include "logging/FileLogger.h"
#include "logging/Logger.h"

namespace ORVBRENMARHOST_NAMESPACE {

namespace {

const char kZeroLength[] = "Messages of zero or negative length is not supported.";
const char kNoBrace[] = "Invalid message format, messages must start with '{'";
const char kEndInside[] = "ReadStdinMessage(): end of input inside a message";

// Growth step while a frame's text arrives; a frame is never reserved whole
// before its bytes are there.
constexpr std::size_t kReadStep = 1 << 20;

// Reads up to `size` bytes, fewer only at end of input (or a read error,
// which ends the input as well).
std::size_t ReadUpTo(int fd, char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = read(fd, buffer + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// String ids that reach the browser side as JSON numbers: integers that a
// browser holds exactly, up to 2^53 - 1 either way. Other strings travel as
// JSON strings; ids that came as numbers go back as the numbers they were.
bool IsPlainInteger(const std::string& id) {
    static const std::string kLargestExact = "9007199254740991";
    std::size_t start = !id.empty() && id[0] == '-' ? 1 : 0;
    std::size_t digits = id.size() - start;
    if (digits == 0 || digits > kLargestExact.size()) return false;
    if (!std::all_of(id.begin() + static_cast<long>(start), id.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    if (id[start] == '0') return id.size() == 1;
    return digits < kLargestExact.size() || id.compare(start, digits, kLargestExact) <= 0;
}

void AppendEscape(std::string& out, unsigned value) {
    static const char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

// The length of the lone low surrogate's three bytes at `at` (the reader's
// form of an escaped one), else 0. The reader refuses a lone high surrogate,
// so its bytes can only have come raw and could not be read back escaped.
std::size_t SurrogateAt(const std::string& text, std::size_t at) {
    return static_cast<unsigned char>(text[at]) == 0xED && at + 2 < text.size() &&
                   (static_cast<unsigned char>(text[at + 1]) & 0xF0) == 0xB0 &&
                   (static_cast<unsigned char>(text[at + 2]) & 0xC0) == 0x80
               ? 3
               : 0;
}

// Text a browser can have sent: UTF-8, with lone surrogates as the reader
// leaves escaped ones.
bool IsBrowserText(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t size = Utf8SequenceAt(text, at);
        if (size == 0) size = SurrogateAt(text, at);
        if (size == 0) return false;
        at += size;
    }
    return true;
}

// A JSON string a browser can read. The reader turns an escaped lone
// surrogate into its three bytes, which are not UTF-8: it goes back as the
// escape the page sent. Ids of other bytes that are not UTF-8 are refused
// before a call is queued.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++at;
        } else if (c < 0x20 || c == 0x7F) {
            AppendEscape(out, c);
            ++at;
        } else if (std::size_t size = Utf8SequenceAt(text, at)) {
            out.append(text, at, size);
            at += size;
        } else if (SurrogateAt(text, at)) {
            AppendEscape(out, 0xD000 | ((text[at + 1] & 0x3F) << 6) | (text[at + 2] & 0x3F));
            at += 3;
        } else {
            out += static_cast<char>(c);
            ++at;
        }
    }
    return out + "\"";
}

// True when input (or its end) arrives on `fd` within `milliseconds`.
bool InputWithin(int fd, int milliseconds) {
    pollfd ready{fd, POLLIN, 0};
    int got;
    do got = poll(&ready, 1, milliseconds);
    while (got < 0 && errno == EINTR);
    return got != 0;
}

const char kTooLarge[] = "ReadStdinMessage(): message length above the maximum of ";

// A response chunk up to its content; base64 needs no escapes, so the
// content goes between quotes as it is, followed by ChunkEnd.
void AppendChunkHead(std::string& chunk, const std::string& id, bool idUnquoted, int count,
                     int number) {
    chunk += "{\"id\":";
    chunk += idUnquoted || IsPlainInteger(id) ? id : JsonString(id);
    chunk += ",\"type\":\"response\",\"length\":";
    chunk += std::to_string(count);
    chunk += ",\"number\":";
    chunk += std::to_string(number);
    chunk += ",\"content\":\"";
}

constexpr char kChunkEnd[] = "\"}";

// A confirmed response this small keeps its entry for the next response.
constexpr std::size_t kSpareEntryCharacters = 64 << 10;

}  // namespace

ReceiverLimits ReceiverLimits::FromSettings() {
    ReceiverLimits limits;
    limits.maxMessageBytes = GetMachineLimit("MaxMessageSize", limits.maxMessageBytes);
    limits.maxQueuedCalls = GetMachineLimit("MaxQueuedCalls", limits.maxQueuedCalls);
    limits.maxUnconfirmedBytes = GetMachineLimit("MaxUnconfirmedSize", limits.maxUnconfirmedBytes);
    return limits;
}

std::string ReadFrame(int fd, Logger& logger, std::size_t maxLength) {
    // Lines wait for the next write only while the browser answers within
    // their grace; a longer wait writes them first.
    if (int grace = FLOG_PendingGraceMs(); grace >= 0 && !InputWithin(fd, grace)) FLOG_Flush();
    unsigned char header[4] = {0, 0, 0, 0};
    std::size_t got = ReadUpTo(fd, reinterpret_cast<char*>(header), sizeof header);
    const uint32_t length =
        header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<uint32_t>(header[3]) << 24);
    logger.InfoF(L"ReadStdinMessage(): message length %i. Reading the message.",
                 static_cast<int32_t>(length));
    if (length == 0 || (length & 0x80000000u)) ThrowHostException(kHostStdinRead, kZeroLength);
    if (length > maxLength)
        ThrowHostException(kHostStdinRead, kTooLarge + std::to_string(maxLength) + " bytes");
    // A count cut short by the end of input has no text after it.
    if (got < sizeof header) ThrowHostException(kHostStdinRead, kNoBrace);

    // The first read takes whatever part of the text has arrived, and that
    // part must open an object before anything more is waited for. The text
    // is reserved whole (its length is bounded), so it is never copied while
    // it grows; pages not yet written to cost nothing.
    std::string text;
    text.reserve(length);
    text.resize(std::min<std::size_t>(length, kReadStep));
    ssize_t first;
    do first = read(fd, text.data(), text.size());
    while (first < 0 && errno == EINTR);
    if (first <= 0 || text[0] != '{') ThrowHostException(kHostStdinRead, kNoBrace);
    text.resize(static_cast<std::size_t>(first));
    while (text.size() < length) {
        std::size_t have = text.size();
        std::size_t step = std::min<std::size_t>(length - have, kReadStep);
        text.resize(have + step);
        std::size_t read = ReadUpTo(fd, text.data() + have, step);
        if (read < step) ThrowHostException(kHostStdinRead, kEndInside);
    }
    return text;
}

// --- WorkerQueue -----------------------------------------------------------

WorkerQueue::WorkerQueue(Receiver& owner, const ReceiverLimits& limits)
    : receiver(owner),
      maxCalls(std::max<std::size_t>(limits.maxQueuedCalls, 1)),
      maxBytes(limits.maxMessageBytes) {}

WorkerQueue::~WorkerQueue() = default;

void WorkerQueue::Release() {
    bool waiting;
    {
        std::lock_guard<std::mutex> hold(mutex);
        waiting = SignalLocked();
    }
    if (waiting) wake.notify_one();
}

bool WorkerQueue::SignalLocked() {
    signalled = true;
    // Only a waiting worker needs the kernel to wake it, and it is woken
    // after the lock is given up, so that it does not wake into a held lock.
    return workerWaiting;
}

void WorkerQueue::Append(std::unique_ptr<JsonMessage> call) {
    const std::size_t bytes = call->content.size();
    std::unique_lock<std::mutex> hold(mutex);
    // Back-pressure: the main thread stops reading its input until the
    // worker takes a call. Bytes count as well as calls, but one call always
    // fits.
    const auto hasRoom = [&] {
        return finished || stop || calls.empty() ||
               (calls.size() < maxCalls && queuedBytes + bytes <= maxBytes);
    };
    if (!hasRoom()) {
        hold.unlock();
        FLOG_Flush();
        hold.lock();
        mainWaiting = true;
        room.wait(hold, hasRoom);
        mainWaiting = false;
    }
    queuedBytes += bytes;
    calls.push_back(std::move(call));
    const bool waiting = SignalLocked();
    hold.unlock();
    if (waiting) wake.notify_one();
}

void WorkerQueue::Stop() {
    std::lock_guard<std::mutex> hold(mutex);
    stop = true;
    signalled = true;
    wake.notify_one();
    room.notify_all();
}

void WorkerQueue::StoreError(const HostException& e) {
    auto copy = std::make_unique<HostException>(e);
    std::lock_guard<std::mutex> hold(mutex);
    storedFailure = std::move(copy);
}

std::unique_ptr<HostException> WorkerQueue::TakeError() {
    std::lock_guard<std::mutex> hold(mutex);
    return std::move(storedFailure);
}

bool WorkerQueue::Wait() {
    std::unique_lock<std::mutex> hold(mutex);
    workerWaiting = true;
    const auto woken = [this] { return signalled; };
    // As on the main thread: lines outlive only a short wait unwritten.
    if (int grace = FLOG_PendingGraceMs();
        grace >= 0 && !wake.wait_for(hold, std::chrono::milliseconds(grace), woken)) {
        hold.unlock();
        FLOG_Flush();
        hold.lock();
    }
    wake.wait(hold, woken);
    workerWaiting = false;
    signalled = false;
    return !stop;
}

std::unique_ptr<JsonMessage> WorkerQueue::TakeCall() {
    std::lock_guard<std::mutex> hold(mutex);
    // Calls not yet taken when the host stops are not performed.
    if (stop || calls.empty()) return nullptr;
    std::unique_ptr<JsonMessage> call = std::move(calls.front());
    calls.pop_front();
    queuedBytes -= call->content.size();
    if (mainWaiting) room.notify_one();
    return call;
}

void WorkerQueue::MarkFinished() {
    {
        std::lock_guard<std::mutex> hold(mutex);
        finished = true;
    }
    finishedSignal.notify_all();
    room.notify_all();
}

bool WorkerQueue::WaitFinished(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> hold(mutex);
    return finishedSignal.wait_for(hold, bound, [this] { return finished; });
}

namespace {

// Hands a failure to the main thread and has the browser side answer, so
// that the main loop wakes up and raises it.
void HandOver(WorkerQueue& queue, const HostException& e) {
    queue.StoreError(e);
    SendExtensionIDDirective();
}

}  // namespace

void ReceiverWorkerThread(WorkerQueue* queue) {
    // Libraries' calls run here.
    FLOG_UseSignalStack();
    try {
        try {
            while (queue->Wait()) {
                while (std::unique_ptr<JsonMessage> call = queue->TakeCall())
                    queue->receiver.ProcessCall(*call);
            }
        } catch (const HostException& e) {
            HandOver(*queue, e);
        } catch (const std::exception& e) {
            HandOver(*queue, HostException(kHostUnknown, e.what()));
        } catch (...) {
            HandOver(*queue, HostException(kHostUnknown, nullptr));
        }
    } catch (...) {
        // A failure while handing over a failure: the worker ends all the same.
    }
    queue->MarkFinished();
}

// --- Receiver --------------------------------------------------------------

Receiver::Receiver(CallHandler handler)
    : limits(ReceiverLimits::FromSettings()),
      logger(new Logger(L"Receiver")),
      callHandler(std::move(handler)) {
    SetRun(true);
}

Receiver::~Receiver() {
    if (worker.joinable()) {
        workerQueue->Stop();
        while (!workerQueue->WaitFinished(std::chrono::hours(1))) {
        }
        worker.join();
    }
    delete logger;
}

void Receiver::SetRun(bool value) {
    std::lock_guard<std::mutex> hold(runMutex);
    logger->DebugF(L"SetRun: setting run receive loop to: %ls", value ? L"true" : L"false");
    run = value;
}

bool Receiver::GetRun() {
    std::lock_guard<std::mutex> hold(runMutex);
    return run;
}

std::string Receiver::GetExtensionID() {
    std::lock_guard<std::mutex> hold(runMutex);
    return extensionID;
}

std::string Receiver::ReadStdinMessage() {
    return ReadFrame(STDIN_FILENO, *logger, limits.maxMessageBytes);
}

void Receiver::Start() {
    logger->Debug(L"Start(): entered");
    if (!workerQueue) {
        workerQueue = std::make_unique<WorkerQueue>(*this, limits);
        worker = std::thread(ReceiverWorkerThread, workerQueue.get());
    }
    for (;;) {
        if (!GetRun()) {
            logger->Debug(L"Start(): finished");
            return;
        }
        auto message = std::make_unique<JsonMessage>(ReadStdinMessage());
        if (std::unique_ptr<HostException> failure = workerQueue->TakeError())
            throw HostException(*failure);

        if (message->type == "directive") {
            if (message->content == "close") {
                workerQueue->Stop();
                logger->Debug(L"Worker thread finished.");
            }
            ProcessDirective(message->content);
        } else if (message->type == "confirm") {
            ProcessConfirm(*message);
        } else if (message->type == "call") {
            CheckCall(*message);
            workerQueue->Append(std::move(message));
        } else {
            ThrowHostException(kHostUnknownMessageType,
                               "Start(): detected message type: " + CutPageText(message->type));
        }
    }
}

void Receiver::CheckCall(const JsonMessage& call) {
    if (call.id.size() > ReceiverLimits::kMaxIdBytes)
        ThrowHostException(kHostStdinRead, "Start(): call id longer than " +
                                               std::to_string(ReceiverLimits::kMaxIdBytes) +
                                               " bytes");
    // Its chunks must be text a browser can read.
    if (!IsBrowserText(call.id))
        ThrowHostException(kHostStdinRead, "Start(): call id is not UTF-8 text");
    // A page that never confirms cannot make the host hold its responses
    // without end.
    if (UnconfirmedBytes() > limits.maxUnconfirmedBytes)
        ThrowHostException(kHostOutOfMemory, "Start(): unconfirmed responses hold more than " +
                                                 std::to_string(limits.maxUnconfirmedBytes) +
                                                 " bytes");
}

bool Receiver::StopWorker(std::chrono::milliseconds bound) {
    if (!worker.joinable()) return true;
    workerQueue->Stop();
    if (!workerQueue->WaitFinished(bound)) return false;
    worker.join();
    return true;
}

void Receiver::ProcessCall(JsonMessage& call) {
    logger->Debug(L"base64 decode start");
    std::string description = Base64Decode(call.content);
    // Large calls are held once at a time: the decoded text replaces the
    // content, and the parsed request replaces the text.
    ReleaseText(call.content);
    logger->Debug(L"base64 decode finish");
    JsonMessage request;
    request.Parse(description);
    ReleaseText(description);
    JsonMessage response;
    if (!callHandler) ThrowHostException(kHostUnknown, "ProcessCall(): no function caller");
    callHandler(request, response);
    ResponseText text = response.TakeText();
    logger->InfoF(L"ProcessCall(): sending messages in queue. Length of queue: %d",
                  ChunkCount(text.Base64Size()));
    SendStdoutMessage(QueueResponse(call.id, std::move(text), call.idUnquoted));
}

int Receiver::ChunkCount(std::size_t base64Size) {
    // Even an empty text travels as one chunk, so that there is one to send.
    return std::max(
        1, static_cast<int>(std::ceil(base64Size / static_cast<double>(kChunkCharacters))));
}

std::deque<std::string> Receiver::CutResponse(const std::string& id, const std::string& base64,
                                              bool idUnquoted) {
    PendingResponse response{std::make_shared<const ResponseText>(ResponseText::Encoded(base64)),
                             ChunkCount(base64.size())};
    response.idUnquoted = idUnquoted;
    std::deque<std::string> chunks;
    for (int number = 1; number <= response.count; ++number) {
        chunks.emplace_back();
        response.ChunkInto(id, number, chunks.back());
    }
    return chunks;
}

std::size_t Receiver::PendingResponse::Remaining() const {
    const std::size_t size = text ? text->Base64Size() : 0;
    const std::size_t sent = static_cast<std::size_t>(front - 1) * kChunkCharacters;
    return size - std::min(sent, size);
}

std::string Receiver::PendingResponse::Chunk(const std::string& id) const {
    std::string chunk;
    ChunkInto(id, front, chunk);
    return chunk;
}

void Receiver::PendingResponse::ChunkInto(const std::string& id, int number,
                                          std::string& out) const {
    const std::size_t size = text->Base64Size();
    const std::size_t start =
        std::min(static_cast<std::size_t>(number - 1) * kChunkCharacters, size);
    const std::size_t slice = std::min(kChunkCharacters, size - start);
    out.clear();
    out.reserve(slice + id.size() + 80);
    AppendChunkHead(out, id, idUnquoted, count, number);
    text->AppendBase64(start, slice, out);
    out += kChunkEnd;
}

std::string Receiver::BuildResponseChunk(const std::string& id, int count, int number,
                                         const std::string& slice, bool idUnquoted) {
    std::string chunk;
    chunk.reserve(slice.size() + id.size() + 80);
    AppendChunkHead(chunk, id, idUnquoted, count, number);
    chunk += slice;
    chunk += kChunkEnd;
    return chunk;
}

std::string Receiver::QueueResponse(const std::string& id, std::string base64, bool idUnquoted) {
    return QueueResponse(id, ResponseText::Encoded(std::move(base64)), idUnquoted);
}

std::string Receiver::QueueResponse(const std::string& id, ResponseText text, bool idUnquoted) {
    PendingResponse response{std::make_shared<const ResponseText>(std::move(text)), 0};
    response.count = ChunkCount(response.text->Base64Size());
    response.idUnquoted = idUnquoted;
    std::string first = response.Chunk(id);
    std::unique_lock<std::mutex> hold(chunkMutex);
    auto found = chunkQueues.find(id);
    if (found == chunkQueues.end() && !spareEntry.empty()) {
        // The entry of a confirmed response is used again: what it held was
        // made on this thread and is freed here, not on the main thread.
        spareEntry.key() = id;
        found = chunkQueues.insert(std::move(spareEntry)).position;
    } else if (found == chunkQueues.end()) {
        found = chunkQueues.emplace(id, PendingResponse{}).first;
    }
    PendingResponse& slot = found->second;
    unconfirmedBytes -= slot.Remaining();
    unconfirmedBytes += response.Remaining();
    response.serial = ++lastSerial;
    slot = std::move(response);
    // Chunks 2 and 3 are made while chunk 1 goes and the page reads it.
    if (slot.count > 1) {
        const PendingResponse ahead = slot;
        hold.unlock();
        AskAhead(id, ahead, 2);
    }
    return first;
}

std::size_t Receiver::UnconfirmedBytes() {
    std::lock_guard<std::mutex> hold(chunkMutex);
    return unconfirmedBytes;
}

std::size_t Receiver::PendingChunks(const std::string& id) {
    std::lock_guard<std::mutex> hold(chunkMutex);
    auto found = chunkQueues.find(id);
    return found == chunkQueues.end()
               ? 0
               : static_cast<std::size_t>(found->second.count - found->second.front + 1);
}

std::vector<int> Receiver::ChunksMadeAhead(const std::string& id) {
    std::uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> hold(chunkMutex);
        auto found = chunkQueues.find(id);
        if (found == chunkQueues.end()) return {};
        serial = found->second.serial;
    }
    return maker.Made(serial, std::chrono::seconds(10));
}

void Receiver::AskAhead(const std::string& id, const PendingResponse& response, int from) {
    const int to = std::min(response.count, from + static_cast<int>(ChunkMaker::kAhead) - 1);
    if (from > to) return;
    maker.Ask(response.serial, from, to,
              [id, text = response.text, count = response.count, idUnquoted = response.idUnquoted](
                  int number, std::string& out) {
                  PendingResponse made{text, count};
                  made.idUnquoted = idUnquoted;
                  made.ChunkInto(id, number, out);
              });
}

void Receiver::ProcessConfirm(JsonMessage& confirm) {
    logger->DebugF(L"ProcessConfirm(): received confirm %i/%i for message: %ls", confirm.number,
                   confirm.length, Wide(confirm.id).c_str());
    // What the chunk to send is made from, copied so that it is made and
    // sent without the lock.
    PendingResponse due;
    bool advanced = false;
    std::uint64_t finished = 0;
    {
        std::lock_guard<std::mutex> hold(chunkMutex);
        auto found = chunkQueues.find(confirm.id);
        if (confirm.length < confirm.number || found == chunkQueues.end())
            ThrowHostException(kHostUnexpectedConfirm, "unexpected confirm message");
        PendingResponse& response = found->second;
        // The envelope of the chunk at the front, without its content.
        if (IsExpectedConfirm(confirm, found->first, response.front)) {
            const std::size_t before = response.Remaining();
            ++response.front;
            unconfirmedBytes -= before - response.Remaining();
            if (response.front > response.count) {
                finished = response.serial;
                // A small response's entry waits for the next response;
                // a large one's memory goes back at once.
                if (response.text->Base64Size() <= kSpareEntryCharacters)
                    spareEntry = chunkQueues.extract(found);
                else
                    chunkQueues.erase(found);
                logger->Debug(
                    L"ProcessConfirm(): all responses were confirmed, deleting queue of chunks");
            } else {
                logger->Debug(L"ProcessConfirm(): sending next chunk");
                advanced = true;
                due = response;
            }
        } else {
            logger->Warn(
                L"ProcessConfirm(): unexpected confirmation. Sending front chunk from queue again");
            due = response;
        }
    }
    if (finished != 0) {
        maker.Cancel(finished);
        return;
    }
    if (!advanced || !maker.Take(due.serial, due.front, confirmedNext))
        due.ChunkInto(confirm.id, due.front, confirmedNext);
    // The one after it, and the one after that, are made while it goes.
    if (advanced) AskAhead(confirm.id, due, due.front + 1);
    SendStdoutMessage(confirmedNext);
}

// The chunk at the front reads back as the id and number it was built from,
// so they are compared without building and reading it again; the log keeps
// the line that reading it wrote.
bool Receiver::IsExpectedConfirm(const JsonMessage& confirm, const std::string& id, int number) {
    ThreadLogger(L"JsonMessage").Debug(L"PreParse: starting to preparse document from string");
    if (confirm.id == id && confirm.number == number) return true;
    logger->Warn(L"IsExpectedConfirm(): unexpected confirm message");
    return false;
}

void Receiver::ProcessDirective(const std::string& content) {
    if (content == "close") {
        logger->Info(L"ProcessDirective(): closing formula detected. Breaking the loop.");
        SetRun(false);
        return;
    }
    Json::Value directive;
    if (!ParseJson(content, directive))
        ThrowHostException(kHostJsonParse, "PreParse: unable to preparse document from string");
    // Read as text: a number gives its digits. A directive that is no object
    // (null aside) or a member that has no text makes jsoncpp raise its
    // logic error, which ends the host.
    const std::string id = directive.get("extensionID", "").asString();
    if (id.empty()) {
        // The directive's text stays out of the log, like every message's.
        logger->WarnF(L"ProcessDirective(): unknown directive received (%d bytes)",
                      static_cast<int>(content.size()));
        return;
    }
    {
        std::lock_guard<std::mutex> hold(runMutex);
        extensionID = id;
    }
    logger->InfoF(L"ProcessDirective(): extension ID received: %ls", Wide(id).c_str());
}

void CreateReceiver(CallHandler handler) {
    if (g_receiver == nullptr) g_receiver = new Receiver(std::move(handler));
}

void DestroyReceiver() {
    delete g_receiver;
    g_receiver = nullptr;
}

}  // namespace ORVBRENMARHOST_NAMESPACE
