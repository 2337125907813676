#include "support/TestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace orvtest {

namespace {

constexpr int kIoTimeoutMs = 10000;
constexpr int kAcceptPollMs = 50;
constexpr size_t kMaxHead = 64 * 1024;

int ListenLoopback(int& port) {
    // A peer that hangs up during TLS would otherwise end the test process:
    // OpenSSL writes to its socket without MSG_NOSIGNAL.
    static const bool ignored = [] {
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignored;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("test server: socket failed");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0) {
        close(fd);
        throw std::runtime_error("test server: bind or listen failed");
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

void SetTimeouts(int fd) {
    timeval tv{kIoTimeoutMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Waits for a connection while watching the stop flag; -1 when stopping.
int AcceptWithPoll(int listenFd, const std::atomic<bool>& stopping) {
    while (!stopping) {
        pollfd p{listenFd, POLLIN, 0};
        int rc = poll(&p, 1, kAcceptPollMs);
        if (rc > 0) {
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                SetTimeouts(fd);
                return fd;
            }
        }
    }
    return -1;
}

bool SleepUnlessStopping(int ms, const std::atomic<bool>& stopping) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (stopping) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// One accepted connection, plain or TLS.
class Stream {
  public:
    Stream(int descriptor, SSL* tls) : fd(descriptor), ssl(tls) {}
    ~Stream() {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        close(fd);
    }
    long Read(char* buffer, size_t size) {
        if (ssl) {
            int n = SSL_read(ssl, buffer, static_cast<int>(size));
            return n > 0 ? n : -1;
        }
        ssize_t n = recv(fd, buffer, size, 0);
        return n > 0 ? n : -1;
    }
    bool Write(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            long n = ssl ? SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done))
                         : send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

  private:
    int fd;
    SSL* ssl;
};

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Reads the request head and body; false when the peer sent nothing usable.
bool ReadRequest(Stream& stream, RecordedRequest& request, std::string& head) {
    std::string data;
    char buffer[4096];
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kMaxHead) return false;
        long n = stream.Read(buffer, sizeof buffer);
        if (n <= 0) return false;
        data.append(buffer, static_cast<size_t>(n));
    }
    head = data.substr(0, end);
    std::string rest = data.substr(end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' ');
    size_t sp2 = requestLine.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    request.method = requestLine.substr(0, sp1);
    request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        std::string line = head.substr(pos, next - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            size_t valueStart = line.find_first_not_of(' ', colon + 1);
            request.headers.emplace_back(line.substr(0, colon), valueStart == std::string::npos
                                                                    ? ""
                                                                    : line.substr(valueStart));
        }
        pos = next + 2;
    }
    size_t length = 0;
    std::string contentLength = request.Header("Content-Length");
    if (!contentLength.empty()) length = std::stoul(contentLength);
    while (rest.size() < length) {
        long n = stream.Read(buffer, sizeof buffer);
        if (n <= 0) return false;
        rest.append(buffer, static_cast<size_t>(n));
    }
    request.body = rest.substr(0, length);
    return true;
}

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

std::string Base64(const std::string& text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
    for (const auto& header : headers)
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return true;
    return false;
}

TestServer::TestServer(const Options& opts) : options(opts) {
    if (options.tls) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, options.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(ctx);
            throw std::runtime_error("test server: cannot load " + options.certFile);
        }
        if (!options.clientCaFile.empty()) {
            if (SSL_CTX_load_verify_locations(ctx, options.clientCaFile.c_str(), nullptr) != 1) {
                SSL_CTX_free(ctx);
                throw std::runtime_error("test server: cannot load " + options.clientCaFile);
            }
            SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(options.clientCaFile.c_str()));
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        sslCtx = ctx;
    }
    listenFd = ListenLoopback(port);
    thread = std::thread([this] { Run(); });
}

TestServer::~TestServer() {
    stopping = true;
    if (thread.joinable()) thread.join();
    close(listenFd);
    SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx));
}

std::string TestServer::Url(const std::string& path) const {
    return std::string(options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) +
           path;
}

std::wstring TestServer::WideUrl(const std::string& path) const {
    std::string url = Url(path);
    return std::wstring(url.begin(), url.end());
}

void TestServer::Route(const std::string& path, const Answer& answer) {
    std::lock_guard<std::mutex> lock(mutex);
    routes[path] = answer;
}

void TestServer::AddRedirectChain(const std::string& prefix, int hops,
                                  const std::string& finalPath) {
    for (int i = 0; i < hops; ++i) {
        std::string next = i + 1 < hops ? prefix + "/" + std::to_string(i + 1) : finalPath;
        Route(prefix + "/" + std::to_string(i), Answer{302, {{"Location", next}}, "", 0, false});
    }
}

void TestServer::SetHandler(Handler h) {
    std::lock_guard<std::mutex> lock(mutex);
    handler = std::move(h);
}

TestServer::Handler TestServer::FolderHandler(const std::string& root) {
    std::filesystem::path base = std::filesystem::weakly_canonical(root);
    return [base](const RecordedRequest& request) {
        Answer missing{404, {{"Content-Type", "text/plain"}}, "not found", 0, false};
        std::string path = request.target.substr(0, request.target.find('?'));
        if (request.method != "GET" || path.empty() || path[0] != '/' ||
            path.find('\0') != std::string::npos)
            return missing;
        for (const std::string& part : {std::string("/../"), std::string("/..")})
            if (path.find(part) != std::string::npos) return missing;
        std::error_code error;
        std::filesystem::path file =
            std::filesystem::weakly_canonical(base / path.substr(1), error);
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

std::vector<RecordedRequest> TestServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
}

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

void TestServer::Run() {
    // Each connection on its own thread, so that a client that stalls or
    // hangs up mid-handshake never holds up the next one.
    std::vector<std::thread> workers;
    while (true) {
        int fd = AcceptWithPoll(listenFd, stopping);
        if (fd < 0) break;
        ++connections;
        workers.emplace_back([this, fd] { Serve(fd); });
    }
    for (std::thread& worker : workers) worker.join();
}

void TestServer::Serve(int fd) {
    SSL* ssl = nullptr;
    std::string clientSubject;
    if (sslCtx) {
        ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            ERR_clear_error();
            SSL_free(ssl);
            close(fd);
            return;
        }
        if (X509* peer = SSL_get1_peer_certificate(ssl)) {
            char* line = X509_NAME_oneline(X509_get_subject_name(peer), nullptr, 0);
            clientSubject = line ? line : "";
            OPENSSL_free(line);
            X509_free(peer);
        }
    }
    Stream stream(fd, ssl);
    RecordedRequest request;
    std::string head;
    if (!ReadRequest(stream, request, head)) return;
    request.clientCertSubject = clientSubject;
    Answer answer = Dispatch(request);
    if (answer.delayMs > 0 && !SleepUnlessStopping(answer.delayMs, stopping)) return;
    if (answer.closeWithoutAnswer) return;
    const std::string text = FormatAnswer(answer);
    if (answer.trickleMs <= 0) {
        stream.Write(text);
        return;
    }
    for (char byte : text)
        if (!stream.Write(std::string(1, byte)) || !SleepUnlessStopping(answer.trickleMs, stopping))
            return;
}

TestProxy::TestProxy(const std::string& user, const std::string& password) {
    if (!user.empty()) credentials = Base64(user + ":" + password);
    listenFd = ListenLoopback(port);
    thread = std::thread([this] { Run(); });
}

TestProxy::~TestProxy() {
    stopping = true;
    if (thread.joinable()) thread.join();
    close(listenFd);
}

std::string TestProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port); }

std::vector<std::string> TestProxy::RequestLines() const {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
}

void TestProxy::Run() {
    std::vector<std::thread> workers;
    while (true) {
        int fd = AcceptWithPoll(listenFd, stopping);
        if (fd < 0) break;
        workers.emplace_back([this, fd] { Serve(fd); });
    }
    for (std::thread& worker : workers) worker.join();
}

namespace {

// Every target host is taken to be 127.0.0.1, so that tests can name hosts
// that do not resolve and still reach their loopback server.
int ConnectLoopback(const std::string& hostPort) {
    size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos) return -1;
    int port = std::atoi(hostPort.c_str() + colon + 1);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    SetTimeouts(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Copies both ways until either side closes, the peers go quiet or the
// proxy stops.
void Relay(int a, int b, const std::atomic<bool>& stopping) {
    char buffer[16384];
    auto quietSince = std::chrono::steady_clock::now();
    while (!stopping) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        int rc = poll(p, 2, kAcceptPollMs);
        if (rc < 0) return;
        if (rc == 0) {
            if (std::chrono::steady_clock::now() - quietSince >
                std::chrono::milliseconds(kIoTimeoutMs))
                return;
            continue;
        }
        quietSince = std::chrono::steady_clock::now();
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = recv(p[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0 || !SendAll(p[1 - i].fd, std::string(buffer, static_cast<size_t>(n))))
                return;
        }
    }
}

}  // namespace

void TestProxy::Serve(int fd) {
    Stream client(fd, nullptr);
    RecordedRequest request;
    std::string head;
    if (!ReadRequest(client, request, head)) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(request.method + " " + request.target);
    }
    if (!credentials.empty() && request.Header("Proxy-Authorization") != "Basic " + credentials) {
        client.Write(
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
            "realm=\"test\"\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    if (request.method == "CONNECT") {
        int upstream = ConnectLoopback(request.target);
        if (upstream < 0) {
            client.Write(
                "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        client.Write("HTTP/1.1 200 Connection established\r\n\r\n");
        Relay(fd, upstream, stopping);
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
    int upstream = ConnectLoopback(hostPort);
    if (upstream < 0) {
        client.Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    std::string forwarded = request.method + " " + path + " HTTP/1.1\r\n";
    for (const auto& [name, value] : request.headers) {
        std::string lower = Lower(name);
        if (lower == "proxy-authorization" || lower == "proxy-connection" || lower == "connection")
            continue;
        forwarded += name + ": " + value + "\r\n";
    }
    forwarded += "Connection: close\r\n\r\n" + request.body;
    if (SendAll(upstream, forwarded)) Relay(fd, upstream, stopping);
    close(upstream);
}

}  // namespace orvtest
