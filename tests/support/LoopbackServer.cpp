/*
 * Runs a loopback HTTP or HTTPS server for tests and reads requests off its connections. The
 * constructor loads the TLS context, binds the socket and starts Run on its own thread. Run
 * accepts connections and starts one worker thread per connection, which runs Serve. Serve
 * completes the handshake, wraps the socket and SSL in a Connection, and passes it to the handler.
 * The atomic stopping_ flag is the state shared between the destructor, Run and the handlers; the
 * destructor sets it and then joins the threads.
 */
#include "support/LoopbackServer.h"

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
#include <charconv>
#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace orvtest {

namespace {

// Applied to every accepted socket and to every client socket from ConnectLoopback. A read or
// write that waits longer than this fails, so a stalled peer cannot keep a worker busy forever.
constexpr int kIoTimeoutSeconds = 10;
// Run checks stopping_ after each poll, so this is the longest the destructor waits for the accept
// loop to notice a stop.
constexpr int kAcceptPollMs = 50;

void SetSocketTimeouts(int fd) {
    timeval tv{kIoTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The address is zero-initialised, so the bind asks for port 0 and the kernel chooses one.
// getsockname then reads the chosen port back into `port`.
int ListenLoopback(int& port, bool ipv6) {
    // A peer that hangs up during TLS would otherwise end the test process:
    // OpenSSL writes to its socket without MSG_NOSIGNAL.
    static const bool ignored = [] {
        // A function-local static is initialised once, even when servers start on several threads
        // at the same time.
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignored;
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("test server: socket failed");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage address{};
    socklen_t length;
    if (ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        length = sizeof *in6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in;
    }
    // The backlog of 16 holds connections that a test opens before the accept thread takes them.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("test server: bind or listen failed");
    }
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return fd;
}

// The certificate chain is loaded before the key so that the two can be checked against each
// other. With a client CA file, that CA's names are sent to clients, and
// SSL_VERIFY_FAIL_IF_NO_PEER_CERT makes the handshake fail for a client that offers no
// certificate.
SSL_CTX* ServerContext(const LoopbackServer::Options& options) {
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
    return ctx;
}

// A head line "Name: value" into the list; lines without a colon are passed over.
void AddHeader(const std::string& line, HeaderList& headers) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) return;
    // Leading spaces are skipped but trailing ones are kept. For example, "Host:  a b" becomes
    // ("Host", "a b"), and "X:" becomes ("X", "").
    size_t valueStart = line.find_first_not_of(' ', colon + 1);
    headers.emplace_back(line.substr(0, colon),
                         valueStart == std::string::npos ? "" : line.substr(valueStart));
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
    // A repeated header yields only its first value.
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
    for (const auto& header : headers)
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return true;
    return false;
}

int ConnectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    SetSocketTimeouts(fd);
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

Connection::~Connection() {
    if (ssl_) {
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
    }
    close(fd_);
}

long Connection::Read(char* buffer, size_t size) {
    // The size is capped at 1 MiB so that it fits SSL_read's int. An orderly close (0) and an
    // error (below 0) both come back as -1.
    long n = ssl_ ? SSL_read(ssl_, buffer, static_cast<int>(std::min<size_t>(size, 1 << 20)))
                  : recv(fd_, buffer, size, 0);
    return n > 0 ? n : -1;
}

bool Connection::Write(const char* data, size_t size) {
    // Loops because both send and SSL_write may write only part of the data. MSG_NOSIGNAL keeps a
    // peer that has hung up from raising SIGPIPE on the plain path.
    while (size > 0) {
        // SSL_write takes an int.
        size_t chunk = std::min<size_t>(size, 1 << 20);
        long n = ssl_ ? SSL_write(ssl_, data, static_cast<int>(chunk))
                      : send(fd_, data, chunk, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string Connection::ClientCertSubject() const {
    std::string subject;
    if (!ssl_) return subject;
    // The get1 call takes a reference, which X509_free releases. X509_NAME_oneline with a null
    // buffer allocates its result, which OPENSSL_free releases.
    if (X509* peer = SSL_get1_peer_certificate(ssl_)) {
        char* line = X509_NAME_oneline(X509_get_subject_name(peer), nullptr, 0);
        subject = line ? line : "";
        OPENSSL_free(line);
        X509_free(peer);
    }
    return subject;
}

bool ReadRequest(Connection& connection, RecordedRequest& request, size_t maxHead, size_t maxBody) {
    std::string data;
    char buffer[16384];
    size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        // The limit is checked before each read, so a head can exceed maxHead by up to one buffer
        // of 16384 bytes before it is refused.
        if (data.size() > maxHead) return false;
        long n = connection.Read(buffer, sizeof buffer);
        if (n <= 0) return false;
        data.append(buffer, static_cast<size_t>(n));
    }
    const std::string head = data.substr(0, headEnd);
    // A head with no header lines has no CRLF, so the request line then runs to the end of the
    // head.
    size_t lineEnd = std::min(head.find("\r\n"), head.size());
    const std::string requestLine = head.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' ');
    size_t sp2 = requestLine.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    request.method = requestLine.substr(0, sp1);
    // For example, "GET /a?b HTTP/1.1" gives method "GET" and target "/a?b". Anything after the
    // second space is ignored.
    request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    // Starts past the request line's CRLF. The last header line ends at the head's end, because
    // the blank-line CRLF was cut off.
    for (size_t pos = lineEnd + 2; pos < head.size();) {
        size_t next = std::min(head.find("\r\n", pos), head.size());
        AddHeader(head.substr(pos, next - pos), request.headers);
        pos = next + 2;
    }
    size_t length = 0;
    const std::string lengthText = request.Header("Content-Length");
    if (!lengthText.empty()) {
        // Garbage here is the peer's fault, not a reason to end the test program.
        auto [end, error] =
            std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
        // from_chars accepts only digits, so "12abc", " 12" or "-1" refuse the request.
        if (error != std::errc() || end != lengthText.data() + lengthText.size()) return false;
    }
    if (length > maxBody) return false;
    // Bytes that arrived after the blank line already belong to the body. The final resize drops
    // anything read past Content-Length.
    request.body = data.substr(headEnd + 4);
    while (request.body.size() < length) {
        long n = connection.Read(buffer, sizeof buffer);
        if (n <= 0) return false;
        request.body.append(buffer, static_cast<size_t>(n));
    }
    request.body.resize(length);
    return true;
}

// A bad certificate throws before any socket exists. When binding then fails, the context is freed
// here, because the destructor does not run for a constructor that throws.
LoopbackServer::LoopbackServer(const Options& options, ConnectionHandler handler)
    : tls_(options.tls), ipv6_(options.ipv6), handler_(std::move(handler)) {
    if (tls_) sslCtx_ = ServerContext(options);
    try {
        listenFd_ = ListenLoopback(port_, ipv6_);
    } catch (...) {
        SSL_CTX_free(sslCtx_);
        throw;
    }
    // Started last, so that Run sees listenFd_ and sslCtx_ already set.
    thread_ = std::thread([this] { Run(); });
}

LoopbackServer::~LoopbackServer() {
    // Run returns within one poll period and then joins every worker. Handlers must therefore end,
    // which the socket time-outs and Stopping() allow. Only after that are the socket and context
    // released.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    close(listenFd_);
    SSL_CTX_free(sslCtx_);
}

std::string LoopbackServer::Origin() const {
    return std::string(tls_ ? "https" : "http") + (ipv6_ ? "://[::1]:" : "://127.0.0.1:") +
           std::to_string(port_);
}

bool LoopbackServer::SleepUnlessStopping(int ms) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Checks stopping_ every 10 ms, so it returns false within about 10 ms of a stop.
    while (std::chrono::steady_clock::now() < end) {
        if (stopping_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void LoopbackServer::Run() {
    // Workers are joined only when the server stops, so this list grows by one thread per accepted
    // connection.
    std::vector<std::thread> workers;
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        // A time-out or an interrupted poll returns to the check of stopping_.
        if (poll(&p, 1, kAcceptPollMs) <= 0) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        SetSocketTimeouts(fd);
        ++connections_;
        workers.emplace_back([this, fd] { Serve(fd); });
    }
    for (std::thread& worker : workers) worker.join();
}

// On a failed handshake this function frees the SSL and closes the socket itself. Otherwise the
// Connection owns both and closes them once the handler returns.
void LoopbackServer::Serve(int fd) {
    SSL* ssl = nullptr;
    if (sslCtx_) {
        ssl = SSL_new(sslCtx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            ERR_clear_error();
            SSL_free(ssl);
            close(fd);
            return;
        }
    }
    Connection connection(fd, ssl);
    handler_(connection);
}

}  // namespace orvtest
