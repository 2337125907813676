// The core the test servers share: a listening socket on 127.0.0.1 on a port
// the kernel picks, plain or TLS, accepting on a thread of its own and handing
// each connection to a handler on another, so that a client that stalls or
// hangs up mid-handshake never holds up the next one. Every socket wait has a
// time-out; the destructor stops and joins every thread. SIGPIPE is ignored
// for the whole process.
//
// An owner declares its LoopbackServer as its last member: the threads then
// start after, and stop before, everything the handler uses.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvtest {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;
    HeaderList headers;
    std::string body;
    std::string clientCertSubject;  // one-line subject, empty without certificate
    // First value of a header, compared without regard to case; empty when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

// One accepted connection, plain or TLS; closed when it goes.
class Connection {
  public:
    Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int Fd() const { return fd_; }
    // Bytes read, or -1 at the end, on an error or on the time-out.
    long Read(char* buffer, size_t size);
    bool Write(const char* data, size_t size);
    bool Write(const std::string& text) { return Write(text.data(), text.size()); }
    // The TLS client certificate's one-line subject; empty without one.
    std::string ClientCertSubject() const;

  private:
    int fd_;
    SSL* ssl_;
};

// A socket connected to 127.0.0.1:`port`, with the same time-outs as the
// server's; -1 when the connection fails.
int ConnectLoopback(int port);

// Reads a request's head and body, refusing a head longer than `maxHead` or a
// body longer than `maxBody`; false when the peer sent nothing usable.
bool ReadRequest(Connection& connection, RecordedRequest& request, size_t maxHead, size_t maxBody);

class LoopbackServer {
  public:
    struct Options {
        bool tls = false;
        std::string certFile;
        std::string keyFile;
        std::string clientCaFile;  // non-empty: a client certificate is required
        bool ipv6 = false;         // listen on [::1] in place of 127.0.0.1
    };
    // Called on the connection's own thread once the TLS handshake is done.
    using ConnectionHandler = std::function<void(Connection&)>;

    LoopbackServer(const Options& options, ConnectionHandler handler);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int Port() const { return port_; }
    // "http(s)://127.0.0.1:<port>", or "http(s)://[::1]:<port>"
    std::string Origin() const;
    // Connections accepted so far, whether or not a handshake or request followed.
    int Connections() const { return connections_; }
    bool Stopping() const { return stopping_; }
    // Sleeps `ms`; false, at once, when the server stops meanwhile.
    bool SleepUnlessStopping(int ms) const;

  private:
    void Run();
    void Serve(int fd);

    bool tls_;
    bool ipv6_;
    ConnectionHandler handler_;
    SSL_CTX* sslCtx_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

}  // namespace orvtest
