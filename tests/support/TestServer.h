// An HTTP or HTTPS server on 127.0.0.1 for tests, on a port the kernel picks,
// accepting on a thread of its own and answering each connection on another. Every socket wait has
// a time-out, so no test can hang on it; the destructor stops the thread.
//
//   orvtest::TestServer server({.tls = true, .certFile = pki.serverCert, .keyFile =
//   pki.serverKey}); server.Route("/hello", {.status = 200, .headers = {{"Content-Type",
//   "text/plain"}}, .body = "hi"}); server.AddRedirectChain("/hop", 3, "/hello");   // /hop/0 ->
//   /hop/1 -> /hop/2 -> /hello client.Get(server.Url("/hello")); server.Requests()   // what
//   arrived: method, target, headers, body, client certificate
//
// Unknown paths answer 404; Answer::chunked sends the body without a length,
// Answer::trickleMs sends the answer a byte at a time.
// Options::clientCaFile makes the server require a client certificate issued
// by that CA. SetHandler replaces the routes by a
// function; FolderHandler serves the files of a folder. TestProxy is a plain HTTP proxy (absolute
// URLs and CONNECT) that records what passes through it and can demand Basic credentials; it sends
// every request to 127.0.0.1 whatever host it names. Both ignore SIGPIPE for
// the whole process.
//
// The program orv_test_server (TestServerMain.cpp) runs the same server over
// the files of a folder, for scripts and tests that start processes:
//   orv_test_server --root DIR --cert CERT.pem --key KEY.pem [--seconds N] [--plain]
//     prints the port on its own line on stdout, then serves GET requests for
//     the regular files below DIR (anything else is 404) until SIGTERM or
//     SIGINT, or for N seconds.
//   orv_test_server --make-pki DIR
//     writes the test PKI of TestPki.h into DIR (ca.pem, server.pem, server.key,
//     client.p12 and the rest) and exits.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/LoopbackServer.h"

namespace orvtest {

struct Answer {
    int status = 200;
    HeaderList headers;
    std::string body;
    int delayMs = 0;  // wait before answering
    bool closeWithoutAnswer = false;
    bool chunked = false;  // body in chunks, without a Content-Length
    int trickleMs = 0;     // > 0: the answer goes out a byte at a time, this far apart
};

class TestServer {
  public:
    using Options = LoopbackServer::Options;
    using Handler = std::function<Answer(const RecordedRequest&)>;

    explicit TestServer(const Options& options);
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int Port() const { return core.Port(); }
    // "http(s)://127.0.0.1:<port>" + path
    std::string Url(const std::string& path) const;
    std::wstring WideUrl(const std::string& path) const;

    void Route(const std::string& path, const Answer& answer);
    void AddRedirectChain(const std::string& prefix, int hops, const std::string& finalPath);
    void SetHandler(Handler handler);
    // Serves the regular files below `root` by path; anything else is 404.
    static Handler FolderHandler(const std::string& root);

    std::vector<RecordedRequest> Requests() const;
    // Connections accepted so far, whether or not a request followed.
    int Connections() const { return core.Connections(); }

  private:
    void Serve(Connection& connection);
    Answer Dispatch(const RecordedRequest& request);

    mutable std::mutex mutex;
    std::map<std::string, Answer> routes;
    Handler handler;
    std::vector<RecordedRequest> requests;
    LoopbackServer core;  // last: its threads use the members above
};

class TestProxy {
  public:
    // Non-empty: the proxy demands "Proxy-Authorization: Basic" with these.
    explicit TestProxy(const std::string& user = "", const std::string& password = "");
    TestProxy(const TestProxy&) = delete;
    TestProxy& operator=(const TestProxy&) = delete;

    int Port() const { return core.Port(); }
    std::string Url() const;
    // Request lines seen ("GET http://..." or "CONNECT 127.0.0.1:port"),
    // including those refused for missing credentials.
    std::vector<std::string> RequestLines() const;

  private:
    void Serve(Connection& client);

    std::string credentials;
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    LoopbackServer core;  // last: its threads use the members above
};

}  // namespace orvtest
