// Whole-process comparison: the host's update of one release from the test
// update server on 127.0.0.1, from its start to its end after the hand-off,
// with the progress window on a virtual display and without a display. The
// window must not make the download slower.
//
//   orv_bench_update_window [MiB [runs]]
//
// It prints the medians of the download and staging (from the host's log)
// and of the whole update (the window's start included), and their ratios.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BenchArgs.h"
#include "Median.h"
#include "support/HostConnection.h"
#include "support/UpdateTestServer.h"
#include "support/XvfbDisplay.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvbench::Median;
using orvtest::HostConnection;
using orvtest::HostSandbox;

// The time of day, in seconds, of the log line holding `text`; negative
// without one. Lines open with "YYYY-MM-DD HH:MM:SS,mmm ".
double LineTime(const std::string& log, const std::string& text) {
    size_t at = log.find(text);
    if (at == std::string::npos) return -1;
    size_t line = log.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    int hours = 0, minutes = 0, seconds = 0, millis = 0;
    if (std::sscanf(log.c_str() + line, "%*d-%*d-%*d %d:%d:%d,%d", &hours, &minutes, &seconds,
                    &millis) != 4)
        return -1;
    return hours * 3600.0 + minutes * 60.0 + seconds + millis / 1000.0;
}

struct Timing {
    double update = -1;    // start to the end after the hand-off
    double download = -1;  // the download and staging, from the host's log
};

// One update; negative times when it did not go through.
Timing UpdateOnce(const HostSandbox& sandbox, const std::string& program,
                  const std::string& display) {
    std::filesystem::remove_all(sandbox.DataRoot() + "/Orv BrenmarHost/Update");
    std::filesystem::remove(sandbox.LogPath());
    orvtest::HostOptions options;
    options.program = program;
    options.arguments = {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"};
    options.environment = sandbox.Environment();
    options.environment.push_back({"DISPLAY", display});
    options.environment.push_back({"WAYLAND_DISPLAY", ""});
    options.environment.push_back({"NO_AT_BRIDGE", "1"});
    Clock::time_point start = Clock::now();
    HostConnection host(options);
    if (!host.Started()) return {};
    auto directive = host.ReadJson(std::chrono::seconds(60));
    if (!directive || (*directive)["content"] != "upgrading") return {};
    if (host.Wait(std::chrono::seconds(300)) != 0) return {};
    Timing timing;
    timing.update = std::chrono::duration<double>(Clock::now() - start).count();
    std::string log = sandbox.ReadLog();
    if (log.find("main: update found. Terminating host to process upgrade.") == std::string::npos)
        return {};
    bool shown = log.find("UpdatePending: progress dialog is ready") != std::string::npos;
    if (shown != !display.empty()) return {};
    double from = LineTime(log, "UpdatePending: downloading files...");
    double to = LineTime(log, "UpdatePending: do upgrade using ORVUpkeep");
    if (from < 0 || to < from) return {};
    timing.download = to - from;
    return timing;
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "orv_bench_update_window [MIB [RUNS]]";
    LimitArguments(argc, 2, usage);
    const int mebibytes = static_cast<int>(CountArgument(argc, argv, 1, 50, usage));
    const int runs = static_cast<int>(CountArgument(argc, argv, 2, 5, usage));

    orvtest::XvfbDisplay display;
    if (display.Name().empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }

    HostSandbox sandbox;
    const std::string scenario = sandbox.Root() + "/scenario";
    std::filesystem::create_directories(scenario + "/release/program_folder");
    {
        // Random bytes: a release's libraries hardly compress.
        std::mt19937_64 random(7);
        std::vector<uint64_t> block(1 << 17);
        std::ofstream out(scenario + "/release/program_folder/release.bin", std::ios::binary);
        for (int i = 0; i < mebibytes; ++i) {
            for (uint64_t& word : block) word = random();
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size() * sizeof block[0]));
        }
    }
    std::ofstream(scenario + "/scenario.txt") << "version 3.1.1.2\n";
    orvtest::UpdateTestServer server({false, "", "", scenario});

    const std::string tool = sandbox.Root() + "/upkeep";
    std::ofstream(tool) << "#!/bin/sh\nexit 0\n";
    chmod(tool.c_str(), 0755);
    sandbox.AddMachineSettings(
        "[SOFTWARE\\ORV\\Orv BrenmarHost]\n\"Environment\"=\"test\"\n"
        "\"TestUpdateServer\"=\"http://127.0.0.1:" +
        std::to_string(server.Port()) + "\"\n[SOFTWARE\\ORV\\Orv Upkeep\\product]\n\"path\"=\"" +
        tool + "\"\n");

    const std::string program = sandbox.InstallHost();

    // The first update makes the server build its answer; it is not counted.
    if (UpdateOnce(sandbox, program, "").update < 0) {
        std::fprintf(stderr, "the warm-up update did not go through\n");
        return 1;
    }
    std::vector<double> updateWithout, updateWith, downloadWithout, downloadWith;
    for (int i = 0; i < runs; ++i) {
        for (bool window : {false, true}) {
            Timing timing = UpdateOnce(sandbox, program, window ? display.Name() : "");
            if (timing.update < 0 || timing.download < 0) {
                std::fprintf(stderr, "an update did not go through (or the window did not show)\n");
                return 1;
            }
            (window ? updateWith : updateWithout).push_back(timing.update);
            (window ? downloadWith : downloadWithout).push_back(timing.download);
        }
    }
    std::printf("%d MiB release, medians of %d updates each\n", mebibytes, runs);
    std::printf(
        "download and staging, no display: %.2f s, progress window on Xvfb: %.2f s, "
        "ratio %.2f\n",
        Median(downloadWithout), Median(downloadWith),
        Median(downloadWith) / Median(downloadWithout));
    std::printf(
        "whole update (start to end), no display: %.2f s, progress window on Xvfb: "
        "%.2f s, ratio %.2f\n",
        Median(updateWithout), Median(updateWith), Median(updateWith) / Median(updateWithout));
    return 0;
}
