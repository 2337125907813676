// One long-lived thread that makes the next chunks of a large response while
// the main thread writes the current one and the page reads it, so that a
// confirmation finds the following chunk ready instead of waiting for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

class ChunkMaker {
  public:
    // Writes chunk `number` over `out`, whose memory it may reuse.
    using Make = std::function<void(int number, std::string& out)>;

    // Chunks held made at most: the one after the next as well.
    static constexpr std::size_t kAhead = 2;

    ChunkMaker() = default;
    ~ChunkMaker();
    ChunkMaker(const ChunkMaker&) = delete;
    ChunkMaker& operator=(const ChunkMaker&) = delete;

    // Chunks [from, to] of the response `serial`, made with `make`; what was
    // made for another response is dropped. Without a thread nothing is
    // made, and Take finds nothing.
    void Ask(std::uint64_t serial, int from, int to, Make make);
    // Chunk `number` of `serial` swapped into `out`, waiting while it is
    // being made; false when it is not made.
    bool Take(std::uint64_t serial, int number, std::string& out);
    // Drops what is made or asked for `serial` and the text it holds.
    void Cancel(std::uint64_t serial);
    // The numbers made for `serial` once the thread has nothing left to do
    // (waiting at most `bound`).
    std::vector<int> Made(std::uint64_t serial, std::chrono::milliseconds bound);

  private:
    struct Chunk {
        int number = 0;
        std::string text;
    };
    void Run();
    bool HasWorkLocked() const;
    void SpareLocked(std::string buffer);
    std::string TakeSpareLocked();

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable made;
    std::uint64_t serial = 0;
    int next = 0;
    int last = 0;
    Make make;
    std::deque<Chunk> ready;
    int making = 0;
    std::uint64_t makingSerial = 0;
    // Chunk buffers given back, so that each chunk does not fault in fresh
    // memory.
    std::vector<std::string> spare;
    bool stop = false;
    bool failed = false;
    std::thread thread;
};

}  // namespace ORVBRENMARHOST_NAMESPACE
