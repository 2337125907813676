/*
 * Runs an HTTP server on a kernel-chosen loopback port for a browser extension under test. The
 * server hands out the step script, holds each gate request until the test opens that gate, and
 * collects per-step results and a final report. One acceptor thread polls the listening socket and
 * starts one thread per connection, and each connection thread reads one request, answers it and
 * closes the socket. A single mutex guards the stop flag, gates, results, report, fetch count and
 * problems. One condition variable wakes both the blocked gate handlers and the test's Wait calls
 * whenever any of these change.
 */
#include "e2e/ResultServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "support/Descriptors.h"
#include "support/JsonText.h"

namespace orv::e2e {

namespace {

// A declared body above 64 MiB ends the connection without any reply.
constexpr size_t kMaxBody = 64u << 20;

// The permissive CORS headers let the extension fetch and POST JSON across origins; any status
// other than 200 is labelled Error.
void Reply(int fd, int status, const std::string& body, const char* type = "application/json") {
    std::ostringstream head;
    head << "HTTP/1.1 " << status << (status == 200 ? " OK" : " Error") << "\r\n"
         << "Content-Type: " << type << "\r\n"
         << "Content-Length: " << body.size() << "\r\n"
         << "Access-Control-Allow-Origin: *\r\n"
         << "Access-Control-Allow-Headers: Content-Type\r\n"
         << "Cache-Control: no-store\r\n"
         << "Connection: close\r\n\r\n";
    orvtest::SendAll(fd, head.str() + body);
}

}  // namespace

ResultServer::ResultServer(Json::Value steps) : steps_(std::move(steps)) {
    // One empty slot per step, so a reported step index is accepted only below the number of
    // steps.
    results_.resize(steps_.size());
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero from the initializer, so the kernel picks a free one, read back below by
    // getsockname.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenFd_, 16) != 0) {
        close(listenFd_);
        throw std::runtime_error("bind/listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, once the socket listens and port_ is known.
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

ResultServer::~ResultServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Setting the flag under the lock before notifying makes every waiting gate handler see it
        // in its predicate and return.
        stopping_ = true;
    }
    changed_.notify_all();
    // The acceptor is joined first, so no connection thread is added while the list is being
    // joined.
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
    close(listenFd_);
}

std::string ResultServer::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ResultServer::AcceptLoop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
        }
        pollfd p{listenFd_, POLLIN, 0};
        // The 100 ms timeout makes the loop recheck stopping_ at least that often.
        if (poll(&p, 1, 100) <= 0) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        connections_.emplace_back([this, fd] {
            Serve(fd);
            close(fd);
        });
    }
}

void ResultServer::Serve(int fd) {
    // Reads one request; polls in short steps so that a stopping server
    // never waits on a silent client.
    std::string data;
    size_t headerEnd = std::string::npos;
    size_t bodyLength = 0;
    for (;;) {
        // The request is complete once the 4-byte terminator and the declared body are in. For
        // example, with headerEnd 100 and Content-Length 20, it needs 124 bytes; without
        // Content-Length, it ends at the header.
        if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + bodyLength) break;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[65536];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // A read error or the peer closing drops the request without a reply.
        if (n <= 0) return;
        data.append(buffer, static_cast<size_t>(n));
        if (headerEnd == std::string::npos) {
            headerEnd = data.find("\r\n\r\n");
            if (headerEnd == std::string::npos) {
                // More than 64 KiB without a header terminator is dropped.
                if (data.size() > 65536) return;
                continue;
            }
            std::string head = data.substr(0, headerEnd);
            // Lowercasing a copy makes the header name match in any case; 17 is the length of
            // "\r\ncontent-length:", and strtoull skips the spaces after it.
            for (char& c : head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            size_t at = head.find("\r\ncontent-length:");
            if (at != std::string::npos)
                bodyLength = std::strtoull(head.c_str() + at + 17, nullptr, 10);
            if (bodyLength > kMaxBody) return;
        }
    }
    // The method and path come from the request line; the body is exactly bodyLength bytes after
    // the terminator, and any extra bytes are ignored.
    std::istringstream line(data.substr(0, data.find("\r\n")));
    std::string method, path;
    line >> method >> path;
    Answer(fd, method, path, data.substr(headerEnd + 4, bodyLength));
}

void ResultServer::Answer(int fd, const std::string& method, const std::string& path,
                          const std::string& body) {
    if (method == "OPTIONS") return Reply(fd, 200, "");
    if (method == "GET" && path == "/steps") {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++scriptFetches_;
        }
        changed_.notify_all();
        return Reply(fd, 200, orvtest::JsonText(steps_));
    }
    if (method == "GET" && path.rfind("/gate/", 0) == 0) {
        std::string gate = path.substr(6);
        std::unique_lock<std::mutex> lock(mutex_);
        // A gate request blocks its connection thread until Open adds the name after "/gate/", so
        // "/gate/linked" waits for Open("linked"); on stop, it returns without replying.
        changed_.wait(lock, [&] { return stopping_ || openGates_.count(gate) != 0; });
        if (stopping_) return;
        lock.unlock();
        return Reply(fd, 200, "{}");
    }
    if (method == "POST" && (path == "/result" || path == "/done")) {
        Json::Value value;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        if (!reader->parse(body.data(), body.data() + body.size(), &value, &errors)) {
            std::lock_guard<std::mutex> lock(mutex_);
            problems_.push_back("unreadable report on " + path + ": " + errors);
            return Reply(fd, 400, "{}");
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (path == "/done") {
                // A later report replaces an earlier one, and an "error" member is also recorded
                // as a problem.
                done_ = value;
                if (value.isMember("error"))
                    problems_.push_back("extension failed: " + value["error"].asString());
            } else {
                // A missing step becomes -1, which wraps to the largest ArrayIndex and fails the
                // bound check; a repeated step overwrites its slot.
                Json::ArrayIndex index = value.get("step", -1).asInt();
                if (index < results_.size())
                    results_[index] = value;
                else
                    problems_.push_back("result for unknown step");
            }
        }
        changed_.notify_all();
        return Reply(fd, 200, "{}");
    }
    Reply(fd, 404, "{}");
}

std::optional<Json::Value> ResultServer::WaitResult(
    size_t index, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    // An index past the steps returns at once; otherwise the slot is returned, still empty if the
    // deadline passed first.
    if (index >= results_.size()) return std::nullopt;
    changed_.wait_until(lock, deadline, [&] { return results_[index].has_value(); });
    return results_[index];
}

bool ResultServer::WaitDone(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns false if the deadline passes before any report arrives.
    return changed_.wait_until(lock, deadline, [&] { return done_.has_value(); });
}

void ResultServer::Open(const std::string& gate) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        openGates_.insert(gate);
    }
    // Opening a gate that is already open changes nothing, but waiters are still woken to recheck.
    changed_.notify_all();
}

int ResultServer::ScriptFetches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return scriptFetches_;
}

// Returns a copy so that the caller reads it without holding the lock.
std::vector<std::string> ResultServer::Problems() {
    std::lock_guard<std::mutex> lock(mutex_);
    return problems_;
}

}  // namespace orv::e2e
