/*
 * Keeps one worker thread making the chunks of a response ahead of the caller, at most kAhead at
 * once, with the job given to Ask. Run takes chunk numbers in order under the mutex, makes each
 * one with the lock released, and queues it in ready. Take hands chunks out in order and waits
 * only for the one being made. All state is shared under one mutex: wake rouses the worker and
 * made tells waiters a chunk has finished. A new serial drops what was made, and buffers cycle
 * through spare to be reused.
 */
#include "host/ChunkMaker.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace ORVBRENMARHOST_NAMESPACE {

namespace {

// Buffers kept for reuse: the chunks made ahead and the one being sent.
constexpr std::size_t kSpareBuffers = ChunkMaker::kAhead + 1;

}  // namespace

// Stop is set under the lock so the worker's wait predicate sees it, and the join then waits for
// any job still running.
ChunkMaker::~ChunkMaker() {
    {
        std::lock_guard<std::mutex> hold(mutex);
        stop = true;
    }
    wake.notify_one();
    if (thread.joinable()) thread.join();
}

void ChunkMaker::Ask(std::uint64_t forSerial, int from, int to, Make job) {
    // A replaced job is moved here so that it is destroyed after the lock is released, at the end
    // of the function.
    Make dropped;
    {
        std::lock_guard<std::mutex> hold(mutex);
        if (failed) return;
        if (forSerial != serial) {
            while (!ready.empty()) {
                SpareLocked(std::move(ready.front().text));
                ready.pop_front();
            }
            serial = forSerial;
            dropped = std::move(make);
            make = std::move(job);
            next = from;
        } else {
            // For the same response, chunks before `from` are no longer wanted, and the range goes
            // on rather than restarting; with next 5 and from 3, next stays 5.
            while (!ready.empty() && ready.front().number < from) {
                SpareLocked(std::move(ready.front().text));
                ready.pop_front();
            }
            if (!make) make = std::move(job);
            next = std::max(next, from);
        }
        last = to;
        // The worker starts on the first Ask and lives until destruction. If it cannot start,
        // failed makes every later Ask return at once, so Take finds nothing and the caller makes
        // each chunk itself.
        if (!thread.joinable()) {
            try {
                thread = std::thread(&ChunkMaker::Run, this);
            } catch (const std::system_error&) {
                // Every chunk is then made when it is due.
                failed = true;
                dropped = std::move(make);
                make = nullptr;
                return;
            }
        }
    }
    wake.notify_one();
}

bool ChunkMaker::Take(std::uint64_t forSerial, int number, std::string& out) {
    std::unique_lock<std::mutex> hold(mutex);
    for (;;) {
        if (forSerial != serial) return false;
        while (!ready.empty() && ready.front().number < number) {
            SpareLocked(std::move(ready.front().text));
            ready.pop_front();
        }
        if (!ready.empty() && ready.front().number == number) {
            // The caller's old buffer comes back through the swap and is kept as a spare.
            out.swap(ready.front().text);
            SpareLocked(std::move(ready.front().text));
            ready.pop_front();
            // Room for the next one.
            hold.unlock();
            wake.notify_one();
            return true;
        }
        // Waits only for the chunk the worker holds for this response; any other missing chunk is
        // left to the caller.
        if (making != number || makingSerial != forSerial) return false;
        made.wait(hold);
    }
}

void ChunkMaker::Cancel(std::uint64_t forSerial) {
    Make dropped;
    std::lock_guard<std::mutex> hold(mutex);
    if (forSerial != serial) return;
    while (!ready.empty()) {
        SpareLocked(std::move(ready.front().text));
        ready.pop_front();
    }
    dropped = std::move(make);
    make = nullptr;
    // With last at 0, HasWorkLocked is false, so the worker takes no more numbers.
    last = 0;
    // The buffers of a large response go back with it.
    spare.clear();
}

std::vector<int> ChunkMaker::Made(std::uint64_t forSerial, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> hold(mutex);
    // Idle means no chunk in hand and nothing that HasWorkLocked would start.
    made.wait_for(hold, bound, [this] { return making == 0 && !HasWorkLocked(); });
    std::vector<int> numbers;
    if (forSerial == serial)
        for (const Chunk& chunk : ready) numbers.push_back(chunk.number);
    return numbers;
}

bool ChunkMaker::HasWorkLocked() const {
    // With one chunk ready and one being made the sum is 2, which is not below kAhead, so the
    // worker waits until Take removes one.
    return make && next <= last && ready.size() + (making != 0 ? 1 : 0) < kAhead;
}

void ChunkMaker::SpareLocked(std::string buffer) {
    // An empty buffer holds no memory worth keeping, and at most kSpareBuffers are kept.
    if (spare.size() < kSpareBuffers && buffer.capacity() > 0) spare.push_back(std::move(buffer));
}

std::string ChunkMaker::TakeSpareLocked() {
    if (spare.empty()) return {};
    std::string buffer = std::move(spare.back());
    spare.pop_back();
    return buffer;
}

void ChunkMaker::Run() {
    std::unique_lock<std::mutex> hold(mutex);
    for (;;) {
        wake.wait(hold, [this] { return stop || HasWorkLocked(); });
        if (stop) return;
        const int number = next++;
        const std::uint64_t forSerial = serial;
        // The job is copied so that Ask or Cancel can replace make while it runs.
        Make job = make;
        std::string out = TakeSpareLocked();
        making = number;
        makingSerial = forSerial;
        hold.unlock();
        bool ok = true;
        try {
            job(number, out);
        } catch (...) {
            // The main thread makes it when it is due.
            ok = false;
        }
        // The text it held may be the last reference; freed outside the lock.
        job = nullptr;
        hold.lock();
        making = 0;
        // A chunk is kept only if its job succeeded and the response was neither replaced nor
        // cancelled; otherwise its buffer is reused.
        if (ok && forSerial == serial && make)
            ready.push_back({number, std::move(out)});
        else
            SpareLocked(std::move(out));
        // notify_all because both Take and Made wait on made.
        made.notify_all();
    }
}

}  // namespace ORVBRENMARHOST_NAMESPACE
