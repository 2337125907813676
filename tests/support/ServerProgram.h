// The program entry the test server programs share: their command line, and
// serving until SIGTERM or SIGINT or a number of seconds.
#pragma once

#include <cstdio>
#include <exception>
#include <map>
#include <set>
#include <string>

namespace orvtest {

struct ServerArguments {
    std::map<std::string, std::string> values;  // "--name" -> value
    std::set<std::string> flags;                // "--name" given alone

    std::string Value(const std::string& name) const;
    bool Has(const std::string& name) const { return values.count(name) || flags.count(name); }
    // --seconds, 0 when absent: how long to serve at most.
    long Seconds() const;
};

// Options that take a value, and flags that stand alone; false on anything
// else, or on a valued option without its value.
bool ParseServerArguments(int argc, char** argv, const std::set<std::string>& valued,
                          const std::set<std::string>& alone, ServerArguments& out);

// Blocks the stop signals in this thread and in every thread started after,
// so that only WaitForStop receives them: call it before a server starts.
void BlockStopSignals();
// Waits for SIGTERM or SIGINT, or `seconds` when above 0.
void WaitForStop(long seconds);

// Starts the server `start` makes (stop signals blocked first), prints its
// port on its own line, and serves until stopped; 1, with the reason on
// stderr, when it cannot start.
template <class Start>
int ServeUntilStopped(const char* program, long seconds, Start start) {
    try {
        BlockStopSignals();
        auto server = start();
        std::printf("%d\n", server->Port());
        std::fflush(stdout);
        WaitForStop(seconds);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return 1;
    }
}

}  // namespace orvtest
