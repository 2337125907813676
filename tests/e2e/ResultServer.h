// The small HTTP server that drives the test extension: it hands out the
// script of steps, holds the extension at gates until the test opens them,
// and collects the result the extension posts for every step.
#pragma once

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orv::e2e {

class ResultServer {
  public:
    explicit ResultServer(Json::Value steps);
    ~ResultServer();
    ResultServer(const ResultServer&) = delete;
    ResultServer& operator=(const ResultServer&) = delete;

    // Base URL, "http://127.0.0.1:PORT".
    std::string Url() const;

    // The result of step `index`, waiting for it until `deadline`.
    std::optional<Json::Value> WaitResult(size_t index,
                                          std::chrono::steady_clock::time_point deadline);
    // Whether the extension reported the end of its script by `deadline`.
    bool WaitDone(std::chrono::steady_clock::time_point deadline);
    // Lets the extension go on past the gate of that name.
    void Open(const std::string& gate);
    // How many times the extension fetched the script (0 while it has not
    // started).
    int ScriptFetches();
    std::vector<std::string> Problems();

  private:
    void AcceptLoop();
    void Serve(int fd);
    void Answer(int fd, const std::string& method, const std::string& path,
                const std::string& body);

    Json::Value steps_;
    int listenFd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> connections_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::optional<Json::Value>> results_;
    std::set<std::string> openGates_;
    std::optional<Json::Value> done_;
    int scriptFetches_ = 0;
    std::vector<std::string> problems_;
};

}  // namespace orv::e2e
