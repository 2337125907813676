#include "host/Receiver.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <utility>

#include "host/HostException.h"
#include "host/HostGlobals.h"
#include "host/JsonMessage.h"
#include "host/Logger.h"
#include "host/StdoutMessages.h"
#include "host/TextUtils.h"

namespace ORVBRENMARHOST_NAMESPACE {

namespace {

const char kZeroLength[] = "Messages of zero or negative length is not supported.";
const char kNoBrace[] = "Invalid message format, messages must start with '{'";
const char kEndInside[] = "ReadStdinMessage(): end of input inside a message";

// Growth step while a frame's text arrives; a frame is never reserved whole
// before its bytes are there.
constexpr std::size_t kReadStep = 1 << 20;

std::wstring Wide(const std::string& text) { return NarrowToWide(text, "UTF-8"); }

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

// Ids that reach the browser side as JSON numbers: integers that a browser
// holds exactly, up to 2^53 - 1 either way. Anything else travels as a JSON
// string.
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

std::string JsonString(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

std::string ReadFrame(int fd, Logger& logger) {
    unsigned char header[4] = {0, 0, 0, 0};
    std::size_t got = ReadUpTo(fd, reinterpret_cast<char*>(header), sizeof header);
    const uint32_t length =
        header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<uint32_t>(header[3]) << 24);
    logger.InfoF(L"ReadStdinMessage(): message length %i. Reading the message.",
                 static_cast<int32_t>(length));
    if (length == 0 || (length & 0x80000000u)) ThrowHostException(10004, kZeroLength);
    // A count cut short by the end of input has no text after it.
    if (got < sizeof header) ThrowHostException(10004, kNoBrace);

    // The first read takes whatever part of the text has arrived, and that
    // part must open an object before anything more is waited for.
    std::string text(std::min<std::size_t>(length, kReadStep), '\0');
    ssize_t first;
    do first = read(fd, text.data(), text.size());
    while (first < 0 && errno == EINTR);
    if (first <= 0 || text[0] != '{') ThrowHostException(10004, kNoBrace);
    text.resize(static_cast<std::size_t>(first));
    while (text.size() < length) {
        std::size_t have = text.size();
        std::size_t step = std::min<std::size_t>(length - have, std::max(have, kReadStep));
        text.resize(have + step);
        std::size_t read = ReadUpTo(fd, text.data() + have, step);
        if (read < step) ThrowHostException(10004, kEndInside);
    }
    return text;
}

// --- WorkerQueue -----------------------------------------------------------

WorkerQueue::WorkerQueue(Receiver& owner) : receiver(owner) {}

WorkerQueue::~WorkerQueue() = default;

void WorkerQueue::Release() {
    {
        std::lock_guard<std::mutex> hold(mutex);
        signalled = true;
    }
    wake.notify_one();
}

void WorkerQueue::Append(std::unique_ptr<JsonMessage> call) {
    {
        std::lock_guard<std::mutex> hold(mutex);
        calls.push_back(std::move(call));
    }
    Release();
}

void WorkerQueue::Stop() {
    {
        std::lock_guard<std::mutex> hold(mutex);
        stop = true;
    }
    Release();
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
    wake.wait(hold, [this] { return signalled; });
    signalled = false;
    return !stop;
}

std::unique_ptr<JsonMessage> WorkerQueue::TakeCall() {
    std::lock_guard<std::mutex> hold(mutex);
    // Calls not yet taken when the host stops are not performed.
    if (stop || calls.empty()) return nullptr;
    std::unique_ptr<JsonMessage> call = std::move(calls.front());
    calls.pop_front();
    return call;
}

void WorkerQueue::MarkFinished() {
    {
        std::lock_guard<std::mutex> hold(mutex);
        finished = true;
    }
    finishedSignal.notify_all();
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
    try {
        try {
            while (queue->Wait()) {
                while (std::unique_ptr<JsonMessage> call = queue->TakeCall())
                    queue->receiver.ProcessCall(*call);
            }
        } catch (const HostException& e) {
            HandOver(*queue, e);
        } catch (const std::exception& e) {
            HandOver(*queue, HostException(10003, e.what()));
        } catch (...) {
            HandOver(*queue, HostException(10003, nullptr));
        }
    } catch (...) {
        // A failure while handing over a failure: the worker ends all the same.
    }
    queue->MarkFinished();
}

// --- Receiver --------------------------------------------------------------

Receiver::Receiver(CallHandler handler)
    : logger(new Logger(L"Receiver")), callHandler(std::move(handler)) {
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

std::string Receiver::ReadStdinMessage() { return ReadFrame(STDIN_FILENO, *logger); }

void Receiver::Start() {
    logger->Debug(L"Start(): entered");
    if (!workerQueue) {
        workerQueue = std::make_unique<WorkerQueue>(*this);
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
            workerQueue->Append(std::move(message));
        } else {
            ThrowHostException(10005, "Start(): detected message type: " + message->type);
        }
    }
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
    const std::string description = Base64Decode(call.content);
    logger->Debug(L"base64 decode finish");
    JsonMessage request;
    request.Parse(description);
    JsonMessage response;
    if (!callHandler) ThrowHostException(10003, "ProcessCall(): no function caller");
    callHandler(request, response);
    const std::string text = response.ToString();
    std::deque<std::string> chunks =
        CutResponse(call.id, Base64Encode(reinterpret_cast<const unsigned char*>(text.data()),
                                          static_cast<unsigned>(text.size())));
    logger->InfoF(L"ProcessCall(): sending messages in queue. Length of queue: %d",
                  static_cast<int>(chunks.size()));
    SendStdoutMessage(QueueResponse(call.id, std::move(chunks)));
}

std::deque<std::string> Receiver::CutResponse(const std::string& id, const std::string& base64) {
    // Even an empty text travels as one chunk, so that there is one to send.
    const int count = std::max(
        1, static_cast<int>(std::ceil(base64.size() / static_cast<double>(kChunkCharacters))));
    std::deque<std::string> chunks;
    for (int k = 1; k <= count; ++k) {
        const std::size_t start = static_cast<std::size_t>(k - 1) * kChunkCharacters;
        chunks.push_back(BuildResponseChunk(
            id, count, k, base64.substr(std::min(start, base64.size()), kChunkCharacters)));
    }
    return chunks;
}

std::string Receiver::BuildResponseChunk(const std::string& id, int count, int number,
                                         const std::string& slice) {
    std::string chunk;
    chunk.reserve(slice.size() + id.size() + 80);
    chunk += "{\"id\":";
    chunk += IsPlainInteger(id) ? id : JsonString(id);
    chunk += ",\"type\":\"response\",\"length\":";
    chunk += std::to_string(count);
    chunk += ",\"number\":";
    chunk += std::to_string(number);
    chunk += ",\"content\":";
    chunk += QuoteString(slice);
    chunk += '}';
    return chunk;
}

std::string Receiver::QueueResponse(const std::string& id, std::deque<std::string> chunks) {
    std::string first = chunks.front();
    std::lock_guard<std::mutex> hold(chunkMutex);
    chunkQueues[id] = std::move(chunks);
    return first;
}

std::size_t Receiver::PendingChunks(const std::string& id) {
    std::lock_guard<std::mutex> hold(chunkMutex);
    auto found = chunkQueues.find(id);
    return found == chunkQueues.end() ? 0 : found->second.size();
}

void Receiver::ProcessConfirm(JsonMessage& confirm) {
    logger->DebugF(L"ProcessConfirm(): received confirm %i/%i for message: %ls", confirm.number,
                   confirm.length, Wide(confirm.id).c_str());
    std::string toSend;
    {
        std::lock_guard<std::mutex> hold(chunkMutex);
        auto found = chunkQueues.find(confirm.id);
        if (confirm.length < confirm.number || found == chunkQueues.end())
            ThrowHostException(10014, "unexpected confirm message");
        std::deque<std::string>& queue = found->second;
        if (IsExpectedConfirm(confirm, queue.front())) {
            queue.pop_front();
            if (!queue.empty()) {
                logger->Debug(L"ProcessConfirm(): sending next chunk");
                toSend = queue.front();
            } else {
                chunkQueues.erase(found);
                logger->Debug(
                    L"ProcessConfirm(): all responses were confirmed, deleting queue of chunks");
                return;
            }
        } else {
            logger->Warn(
                L"ProcessConfirm(): unexpected confirmation. Sending front chunk from queue again");
            toSend = queue.front();
        }
    }
    SendStdoutMessage(toSend);
}

bool Receiver::IsExpectedConfirm(const JsonMessage& confirm, const std::string& chunk) {
    JsonMessage sent(chunk);
    if (confirm.id == sent.id && confirm.number == sent.number) return true;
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
        ThrowHostException(10012, "PreParse: unable to preparse document from string");
    // Only a text member counts; other JSON is an unknown directive, not a failure.
    std::string id;
    if (directive.isObject() && directive["extensionID"].isString())
        id = directive["extensionID"].asString();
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
