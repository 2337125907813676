/*
 * Supports the test server programs: it reads their command line and keeps the process serving
 * until SIGTERM, SIGINT or a time limit. BlockStopSignals must run before any thread starts, so
 * that the signals stay pending for WaitForStop's sigtimedwait.
 */
#include "support/ServerProgram.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <ctime>

namespace orvtest {

namespace {

sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

}  // namespace

std::string ServerArguments::Value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? "" : it->second;
}

long ServerArguments::Seconds() const {
    // strtol gives 0 for an absent or non-numeric value, which WaitForStop takes as no limit.
    return std::strtol(Value("--seconds").c_str(), nullptr, 10);
}

bool ParseServerArguments(int argc, char** argv, const std::set<std::string>& valued,
                          const std::set<std::string>& alone, ServerArguments& out) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A valued option given last, with no value after it, falls through to the flag check and
        // is refused unless it is also a flag.
        if (valued.count(arg) && i + 1 < argc)
            out.values[arg] = argv[++i];
        else if (alone.count(arg))
            out.flags.insert(arg);
        else
            return false;
    }
    return true;
}

void BlockStopSignals() {
    sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void WaitForStop(long seconds) {
    sigset_t signals = StopSignals();
    // An end of 0 means serve with no time limit.
    time_t end = seconds > 0 ? std::time(nullptr) + seconds : 0;
    while (end == 0 || std::time(nullptr) < end) {
        timespec wait{1, 0};
        // The wait is one second at a time, so the time limit is checked at least once per second.
        if (sigtimedwait(&signals, nullptr, &wait) > 0) break;
    }
}

}  // namespace orvtest
