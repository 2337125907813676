// What a running process has cost so far, read from /proc: its processor
// time and how often its threads slept and woke. Shared by the
// whole-process benchmarks, which print the host's cost beside the echo's.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace orvbench {

struct ProcessCost {
    double user = 0;    // seconds in user space, ended threads included
    double system = 0;  // seconds in the kernel
    long wakes = 0;     // voluntary context switches of its live threads
    // Seconds on a processor of its live threads, to the nanosecond (the
    // times above count whole clock ticks).
    double run = 0;
    double Cpu() const { return user + system; }
};

inline ProcessCost CostOf(pid_t pid) {
    ProcessCost cost;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream in(base + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis, the state first.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return cost;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    const auto tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    cost.user = static_cast<double>(user) / tick;
    cost.system = static_cast<double>(system) / tick;
    // A sleep that ends in a wake is one voluntary switch, on any thread.
    if (DIR* tasks = opendir((base + "/task").c_str())) {
        while (dirent* task = readdir(tasks)) {
            if (task->d_name[0] == '.') continue;
            const std::string at = base + "/task/" + task->d_name;
            std::ifstream status(at + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                    cost.wakes += std::stol(line.substr(24));
            unsigned long long ran = 0;
            if (std::ifstream(at + "/schedstat") >> ran) cost.run += static_cast<double>(ran) / 1e9;
        }
        closedir(tasks);
    }
    return cost;
}

inline ProcessCost operator-(const ProcessCost& a, const ProcessCost& b) {
    return {a.user - b.user, a.system - b.system, a.wakes - b.wakes, a.run - b.run};
}

inline void PrintCostPerCall(const char* name, const ProcessCost& cost, int calls) {
    std::printf(
        "%s per call: %.1f us on a processor (%.1f us user, %.1f us system by clock "
        "ticks), %.2f wakes\n",
        name, cost.run * 1e6 / calls, cost.user * 1e6 / calls, cost.system * 1e6 / calls,
        static_cast<double>(cost.wakes) / calls);
}

inline std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace orvbench
