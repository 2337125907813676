// Calls per second of a small host-function call through ORVBrenmarHost
// (frame, base64, JSON, engine, response chunk, confirmation) against the
// echo host, which answers each call frame with the host's own response
// bytes and does nothing else. Both run over the same kind of pipes in the
// same run, alternating, and the best round of each is compared. Each
// program's processor time and wakes per call are printed beside.
//
//   orv_bench_roundtrip [HOST ECHO [calls per round [rounds]]]
// Without arguments it runs the host and the echo host of its own build.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchPeer.h"
#include "ProcessStats.h"

namespace {

using orvbench::Base64;
using orvbench::kCallDescription;
using orvbench::Peer;

// One round trip as a browser makes it: the call, its one chunk, the confirmation.
std::string RoundTrip(Peer& peer, const std::string& call, const std::string& confirm) {
    peer.Send(call);
    std::string chunk = peer.Receive();
    peer.Send(confirm);
    return chunk;
}

struct Round {
    double callsPerSecond = 0;
    orvbench::ProcessCost cost;  // of the whole round
};

Round CallsPerSecond(Peer& peer, const std::string& call, const std::string& confirm, int calls) {
    const orvbench::ProcessCost before = orvbench::CostOf(peer.Pid());
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) RoundTrip(peer, call, confirm);
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return {calls / elapsed.count(), orvbench::CostOf(peer.Pid()) - before};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 || argc > 5) {
        std::fprintf(stderr, "usage: %s [HOST ECHO [calls [rounds]]]\n", argv[0]);
        return 2;
    }
    const std::string hostProgram = argc > 2 ? argv[1] : ORV_HOST_PROGRAM;
    const std::string echoProgram = argc > 2 ? argv[2] : ORV_ECHO_HOST;
    const int calls = argc > 3 ? std::atoi(argv[3]) : 20000;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;

    const orvbench::PrivateHostFolder folder;
    const std::string& root = folder.Path();

    const std::string call =
        R"({"id":1,"type":"call","content":")" + Base64(kCallDescription) + R"("})";
    const std::string confirm = R"({"type":"confirm","id":1,"number":1,"length":1})";

    Peer host({hostProgram, "chrome-extension://bench/"});
    const std::string chunk = RoundTrip(host, call, confirm);
    if (chunk.find("\"type\":\"response\"") == std::string::npos) {
        std::fprintf(stderr, "unexpected answer: %s\n", chunk.c_str());
        return 1;
    }
    const std::string answerFile = root + "/answer";
    std::ofstream(answerFile, std::ios::binary) << chunk;
    Peer echo({echoProgram, answerFile});

    std::printf("load average at the start: %s\n", orvbench::LoadAverage().c_str());
    Round bestHost, bestEcho;
    for (int round = 0; round < rounds; ++round) {
        const Round e = CallsPerSecond(echo, call, confirm, calls);
        const Round h = CallsPerSecond(host, call, confirm, calls);
        if (e.callsPerSecond > bestEcho.callsPerSecond) bestEcho = e;
        if (h.callsPerSecond > bestHost.callsPerSecond) bestHost = h;
    }
    std::printf("host round trips: %.0f calls/s\n", bestHost.callsPerSecond);
    std::printf("echo round trips: %.0f calls/s\n", bestEcho.callsPerSecond);
    std::printf("ratio (echo calls/s over host calls/s): %.2f (goal: 10 or less)\n",
                bestEcho.callsPerSecond / bestHost.callsPerSecond);
    orvbench::PrintCostPerCall("host", bestHost.cost, calls);
    orvbench::PrintCostPerCall("echo", bestEcho.cost, calls);
    std::printf("load average at the end: %s\n", orvbench::LoadAverage().c_str());
    return 0;
}
