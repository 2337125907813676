#include "httpclient/ProxyDetector.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "httpclient/DesktopProxyLibraries.h"

namespace ORVHttpClientLib {

namespace {

struct Detector {
    bool lost = false;  // its caller gave up while libproxy ran
};

struct Job {
    std::string url;
    std::vector<std::string> proxies;
    bool answered = false;
    bool finished = false;
    Detector* detector = nullptr;  // set once a detector took it
};

// One detector serves at a time, in order: only a lost one runs beside the
// one that serves, each with a libproxy factory of its own (a factory is not
// safe for concurrent use).
class DetectorPool {
  public:
    ProxyLookup Lookup(const std::string& url, ProxyDeadline deadline,
                       std::vector<std::string>& proxies) {
        auto job = std::make_shared<Job>();
        job->url = url;
        std::unique_lock<std::mutex> lock(mutex);
        queue.push_back(job);
        if (!active && threads < kMostProxyDetectors && !StartDetector()) {
            queue.pop_back();
            return ProxyLookup::Failed;
        }
        wake.notify_all();
        auto finished = [&] { return job->finished; };
        if (deadline == ProxyDeadline::max())
            done.wait(lock, finished);
        else if (!done.wait_until(lock, deadline, finished)) {
            if (!job->detector) {
                queue.erase(std::find(queue.begin(), queue.end(), job));
            } else if (job->detector == active) {
                // Stuck: the next lookup gets a detector of its own.
                active->lost = true;
                active = nullptr;
            }
            return ProxyLookup::TimedOut;
        }
        proxies = std::move(job->proxies);
        return job->answered ? ProxyLookup::Found : ProxyLookup::Failed;
    }

  private:
    // Under the lock.
    bool StartDetector() {
        auto* detector = new Detector;
        try {
            std::thread([this, detector] { Run(detector); }).detach();
        } catch (const std::system_error&) {
            delete detector;
            return false;
        }
        active = detector;
        ++threads;
        return true;
    }

    void Run(Detector* self) {
        const LibproxyFunctions* px = LoadLibproxy();
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (self->lost) {
                // Back from a lookup nobody waits for: serve again if no
                // other detector does, else end.
                if (active) break;
                self->lost = false;
                active = self;
            }
            wake.wait(lock, [&] { return !queue.empty(); });
            std::shared_ptr<Job> job = queue.front();
            queue.pop_front();
            job->detector = self;
            const std::string url = job->url;
            lock.unlock();
            std::vector<std::string> proxies;
            const bool answered = Ask(px, url, proxies);
            lock.lock();
            job->proxies = std::move(proxies);
            job->answered = answered;
            job->finished = true;
            done.notify_all();
        }
        --threads;
        lock.unlock();
        delete self;
    }

    // A factory of its own for each lookup: this libproxy loses the
    // script's address on every lookup after a failed download through the
    // same factory, and a new one reads the settings as they are now.
    static bool Ask(const LibproxyFunctions* px, const std::string& url,
                    std::vector<std::string>& proxies) {
        if (!px) return false;
        // Making and freeing a factory loads and unloads libproxy's modules:
        // one detector at a time. Only the lookup runs beside another.
        static std::mutex modules;
        pxProxyFactory* factory = nullptr;
        {
            std::lock_guard<std::mutex> hold(modules);
            factory = px->factoryNew();
        }
        if (!factory) return false;
        char** answer = px->getProxies(factory, url.c_str());
        if (answer) {
            for (char** p = answer; *p; ++p) proxies.emplace_back(*p);
            px->freeProxies(answer);
        }
        std::lock_guard<std::mutex> hold(modules);
        px->factoryFree(factory);
        return answer != nullptr;
    }

    std::mutex mutex;
    std::condition_variable wake;  // the serving detector waits for jobs
    std::condition_variable done;  // callers wait for answers
    std::deque<std::shared_ptr<Job>> queue;
    Detector* active = nullptr;
    int threads = 0;
};

}  // namespace

ProxyLookup DetectProxyWithLibproxy(const std::string& url, ProxyDeadline deadline,
                                    std::vector<std::string>& proxies) {
    // Never destroyed: a detector may still be inside libproxy when the
    // process ends.
    static DetectorPool* pool = new DetectorPool;
    return pool->Lookup(url, deadline, proxies);
}

}  // namespace ORVHttpClientLib
