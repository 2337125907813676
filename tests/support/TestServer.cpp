/*
 * Serves canned or computed HTTP answers on a LoopbackServer, and runs a small forwarding proxy on
 * another. For TestServer, each connection reads one request, records it and picks an answer under
 * the mutex. The answer is then formatted with a length or in chunks and written whole or a byte
 * at a time. Each answer carries Connection: close, so a connection serves one request. TestProxy
 * records each request line and checks Basic credentials. It then tunnels a CONNECT, or rewrites
 * an absolute-form request to a plain path, relaying bytes both ways to a loopback port.
 */
#include "support/TestServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/Descriptors.h"
#include "support/TestEncoding.h"

namespace orvtest {

namespace {

// A relay ends after 10 s without data either way; polling in 50 ms steps lets it notice Stopping
// within about 50 ms.
constexpr int kRelayQuietMs = 10000;
constexpr int kRelayPollMs = 50;
// Limit for the request head passed to ReadRequest; the body is given no limit (SIZE_MAX).
constexpr size_t kMaxHead = 64 * 1024;

std::string Lower(std::string text) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Codes not listed get the phrase "Status", e.g. "HTTP/1.1 418 Status".
const char* Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 407:
            return "Proxy Authentication Required";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// 204 and 304 get neither a length header nor a body. Chunked example: a 40000-byte body goes out
// as chunks of 4000, 4000 and 1c40 hex (16384, 16384, 7232), then "0\r\n\r\n"; an empty chunked
// body sends only that last chunk.
std::string FormatAnswer(const Answer& answer) {
    std::string text =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) + "\r\n";
    for (const auto& [name, value] : answer.headers) text += name + ": " + value + "\r\n";
    const bool hasBody = answer.status != 204 && answer.status != 304;
    if (hasBody && answer.chunked)
        text += "Transfer-Encoding: chunked\r\n";
    else if (hasBody)
        text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    text += "Connection: close\r\n\r\n";
    if (hasBody && answer.chunked) {
        constexpr size_t kChunk = 16384;
        char size[32];
        for (size_t at = 0; at < answer.body.size(); at += kChunk) {
            size_t n = std::min(kChunk, answer.body.size() - at);
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            text += size + answer.body.substr(at, n) + "\r\n";
        }
        text += "0\r\n\r\n";
    } else if (hasBody) {
        text += answer.body;
    }
    return text;
}

}  // namespace

// The lambda captures this and runs on LoopbackServer threads; core is constructed last, after the
// members it uses.
TestServer::TestServer(const Options& options)
    : core(options, [this](Connection& connection) { Serve(connection); }) {}

std::string TestServer::Url(const std::string& path) const { return core.Origin() + path; }

// Widens each byte on its own, which keeps the ASCII of these URLs unchanged.
std::wstring TestServer::WideUrl(const std::string& path) const {
    std::string url = Url(path);
    return std::wstring(url.begin(), url.end());
}

// Replaces any earlier answer for the same path; keys are paths without query, as Dispatch looks
// them up.
void TestServer::Route(const std::string& path, const Answer& answer) {
    std::lock_guard<std::mutex> lock(mutex);
    routes[path] = answer;
}

// With prefix "/hop", 3 hops and "/hello": /hop/0 redirects to /hop/1, /hop/1 to /hop/2 and /hop/2
// to /hello; 0 hops adds no route.
void TestServer::AddRedirectChain(const std::string& prefix, int hops,
                                  const std::string& finalPath) {
    for (int i = 0; i < hops; ++i) {
        std::string next = i + 1 < hops ? prefix + "/" + std::to_string(i + 1) : finalPath;
        Route(prefix + "/" + std::to_string(i), Answer{302, {{"Location", next}}, "", 0, false});
    }
}

// Once a handler is set, Dispatch ignores the routes; an empty function brings them back.
void TestServer::SetHandler(Handler h) {
    std::lock_guard<std::mutex> lock(mutex);
    handler = std::move(h);
}

TestServer::Handler TestServer::FolderHandler(const std::string& root) {
    // The root is resolved once, when the handler is made, and each request is compared against
    // it.
    std::filesystem::path base = std::filesystem::weakly_canonical(root);
    return [base](const RecordedRequest& request) {
        Answer missing{404, {{"Content-Type", "text/plain"}}, "not found", 0, false};
        std::string path = request.target.substr(0, request.target.find('?'));
        if (request.method != "GET" || path.empty() || path[0] != '/' ||
            path.find('\0') != std::string::npos)
            return missing;
        // Refuses any "/.." in the path, which also refuses names that merely start with "..".
        for (const std::string& part : {std::string("/../"), std::string("/..")})
            if (path.find(part) != std::string::npos) return missing;
        std::error_code error;
        // weakly_canonical also resolves links, so a link leading out of the root fails the prefix
        // check below.
        std::filesystem::path file =
            std::filesystem::weakly_canonical(base / path.substr(1), error);
        // Compares path components: the file must begin with every component of the root.
        auto [end, unused] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
        if (error || end != base.end() || !std::filesystem::is_regular_file(file, error))
            return missing;
        std::ifstream in(file, std::ios::binary);
        std::ostringstream body;
        body << in.rdbuf();
        std::string type = "application/octet-stream";
        if (file.extension() == ".zip")
            type = "application/zip";
        else if (file.extension() == ".xml")
            type = "text/xml";
        return Answer{200, {{"Content-Type", type}}, body.str(), 0, false};
    };
}

// Returns a copy taken under the lock, so tests can read while server threads append.
std::vector<RecordedRequest> TestServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
}

// Every request is recorded before it is answered, 404s included. The handler is copied under the
// lock and called outside it, so a slow handler does not hold up Route or Requests and may call
// them itself.
Answer TestServer::Dispatch(const RecordedRequest& request) {
    Handler h;
    {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(request);
        h = handler;
        if (!h) {
            std::string path = request.target.substr(0, request.target.find('?'));
            auto it = routes.find(path);
            if (it != routes.end()) return it->second;
            return Answer{404, {{"Content-Type", "text/plain"}}, "not found", 0, false};
        }
    }
    return h(request);
}

void TestServer::Serve(Connection& connection) {
    RecordedRequest request;
    // A head that cannot be read is neither recorded nor answered.
    if (!ReadRequest(connection, request, kMaxHead, SIZE_MAX)) return;
    request.clientCertSubject = connection.ClientCertSubject();
    Answer answer = Dispatch(request);
    // SleepUnlessStopping returns false once the server stops, and the answer is then dropped.
    if (answer.delayMs > 0 && !core.SleepUnlessStopping(answer.delayMs)) return;
    // Checked after the delay, so delayMs with closeWithoutAnswer gives silence for that long
    // before the connection goes.
    if (answer.closeWithoutAnswer) return;
    const std::string text = FormatAnswer(answer);
    if (answer.trickleMs <= 0) {
        connection.Write(text);
        return;
    }
    // One byte, then a pause: a 100-byte answer at trickleMs 10 takes about one second.
    for (char byte : text)
        if (!connection.Write(&byte, 1) || !core.SleepUnlessStopping(answer.trickleMs)) return;
}

// Credentials are Base64 of "user:password"; an empty user turns the check off whatever the
// password.
TestProxy::TestProxy(const std::string& user, const std::string& password)
    : credentials(user.empty() ? "" : orvtest::Base64(user + ":" + password)),
      core({}, [this](Connection& client) { Serve(client); }) {}

std::string TestProxy::Url() const { return core.Origin(); }

std::vector<std::string> TestProxy::RequestLines() const {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
}

namespace {

// Every target host is taken to be 127.0.0.1, so that tests can name hosts
// that do not resolve and still reach their loopback server.
int ConnectTarget(const std::string& hostPort) {
    // The port is read after the last colon and the host is ignored; no colon gives -1, which the
    // caller answers with 502.
    size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos) return -1;
    return ConnectLoopback(std::atoi(hostPort.c_str() + colon + 1));
}

// Copies both ways until either side closes, the peers go quiet or the
// proxy stops.
void Relay(int a, int b, const LoopbackServer& proxy) {
    char buffer[16384];
    auto quietSince = std::chrono::steady_clock::now();
    while (!proxy.Stopping()) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        int rc = poll(p, 2, kRelayPollMs);
        if (rc < 0) return;
        if (rc == 0) {
            if (std::chrono::steady_clock::now() - quietSince >
                std::chrono::milliseconds(kRelayQuietMs))
                return;
            continue;
        }
        // Any traffic resets the quiet timer.
        quietSince = std::chrono::steady_clock::now();
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are read too, so recv returns 0 or an error and the relay ends.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = recv(p[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0 || !SendAll(p[1 - i].fd, std::string(buffer, static_cast<size_t>(n))))
                return;
        }
    }
}

}  // namespace

void TestProxy::Serve(Connection& client) {
    RecordedRequest request;
    if (!ReadRequest(client, request, kMaxHead, SIZE_MAX)) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Recorded before the credential check, so refused requests appear as well.
        lines.push_back(request.method + " " + request.target);
    }
    // The header must equal "Basic " plus the encoded credentials exactly.
    if (!credentials.empty() && request.Header("Proxy-Authorization") != "Basic " + credentials) {
        client.Write(
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
            "realm=\"test\"\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    if (request.method == "CONNECT") {
        int upstream = ConnectTarget(request.target);
        if (upstream < 0) {
            client.Write(
                "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        // 200 goes out only after the loopback connection is made; the tunnel then carries raw
        // bytes, TLS included.
        client.Write("HTTP/1.1 200 Connection established\r\n\r\n");
        Relay(client.Fd(), upstream, core);
        close(upstream);
        return;
    }
    // Absolute form: http://host:port/path
    const std::string scheme = "http://";
    if (request.target.compare(0, scheme.size(), scheme) != 0) {
        client.Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    size_t pathStart = request.target.find('/', scheme.size());
    std::string hostPort = request.target.substr(scheme.size(), pathStart - scheme.size());
    std::string path = pathStart == std::string::npos ? "/" : request.target.substr(pathStart);
    int upstream = ConnectTarget(hostPort);
    if (upstream < 0) {
        client.Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    // Sent to the target with only the path; proxy headers and the client's Connection are
    // dropped, Host stays as sent.
    std::string forwarded = request.method + " " + path + " HTTP/1.1\r\n";
    for (const auto& [name, value] : request.headers) {
        std::string lower = Lower(name);
        if (lower == "proxy-authorization" || lower == "proxy-connection" || lower == "connection")
            continue;
        forwarded += name + ": " + value + "\r\n";
    }
    forwarded += "Connection: close\r\n\r\n" + request.body;
    // The relay carries the answer back, and anything more either side sends.
    if (SendAll(upstream, forwarded)) Relay(client.Fd(), upstream, core);
    close(upstream);
}

}  // namespace orvtest
