// Start-up of ORVBrenmarHost against two floors: the time from spawning
// the program to the first answer of a GetNativeHostVersion call, as a
// browser sees it when a page calls a host that is not running yet. The
// floors are an echo host in C, which loads no C++ runtime, and a plain C++
// host that parses each frame with jsoncpp before it answers: the first
// shows what the language costs, the second what the host adds. The
// programs start in turns in the same run; the medians are compared.
// A third series starts the host with the update check on against an update
// server that refuses the connection, for comparison with the served start;
// a fourth starts it from a parent that holds as many descriptors as a
// browser does, which the host's check of its caller reads.
//
//   orv_bench_startup [HOST [starts]]
// Without arguments it runs the host of its own build.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchPeer.h"
#include "Median.h"
#include "ProcessStats.h"

namespace {

using orvbench::Median;
using orvbench::Peer;

double StartToFirstAnswer(const std::vector<std::string>& argv, const std::string& call,
                          std::string* answer = nullptr) {
    auto start = std::chrono::steady_clock::now();
    auto peer = std::make_unique<Peer>(argv);
    peer->Send(call);
    std::string chunk = peer->Receive();
    std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
    if (answer) *answer = chunk;
    return elapsed.count();
}

// Points the programs started from now on at a data root and a registry.
void UseFolder(const std::string& root) {
    setenv("ORV_PROGRAMDATA", root.c_str(), 1);
    setenv("ORV_REGISTRY_DIR", root.c_str(), 1);
}

// A running browser holds a few hundred descriptors; they are not inherited.
constexpr int kBrowserDescriptors = 300;

std::vector<int> OpenDescriptors(int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        fds.push_back(fd);
    }
    return fds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3) {
        std::fprintf(stderr, "usage: %s [HOST [starts]]\n", argv[0]);
        return 2;
    }
    const std::string hostProgram = argc > 1 ? argv[1] : ORV_HOST_PROGRAM;
    const int starts = argc > 2 ? std::atoi(argv[2]) : 200;

    const orvbench::PrivateHostFolder folder;
    const std::string& root = folder.Path();
    const orvtest::TempFolder checkingFolder("orv-bench");
    const std::string& checking = checkingFolder.Path();
    // Nothing listens on the discard port: the check fails at once and the
    // host serves as usual.
    std::ofstream(checkingFolder.File("HKLM.reg"))
        << "[SOFTWARE\\ORV\\Orv BrenmarHost]\n\"Environment\"=\"product\"\n"
           "\"UpdateServer\"=\"https://127.0.0.1:9\"\n";

    // Installed settings are older than a second, and the host keeps those
    // between its reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));

    const std::string call = R"({"id":1,"type":"call","content":")" +
                             orvbench::Base64(orvbench::kCallDescription) + R"("})";
    const std::vector<std::string> host = {hostProgram, "chrome-extension://bench/"};
    std::string chunk;
    StartToFirstAnswer(host, call, &chunk);
    if (chunk.find("\"type\":\"response\"") == std::string::npos) {
        std::fprintf(stderr, "unexpected answer: %s\n", chunk.c_str());
        return 1;
    }
    const std::string answerFile = root + "/answer";
    std::ofstream(answerFile, std::ios::binary) << chunk;
    const std::vector<std::string> echo = {ORV_C_ECHO_HOST, answerFile};
    const std::vector<std::string> plain = {ORV_PLAIN_HOST, answerFile};

    std::printf("load average at the start: %s\n", orvbench::LoadAverage().c_str());
    std::vector<double> hostTimes, echoTimes, plainTimes, checkTimes, busyTimes;
    for (int i = 0; i < starts; ++i) {
        echoTimes.push_back(StartToFirstAnswer(echo, call));
        plainTimes.push_back(StartToFirstAnswer(plain, call));
        hostTimes.push_back(StartToFirstAnswer(host, call));
        UseFolder(checking);
        checkTimes.push_back(StartToFirstAnswer(host, call));
        UseFolder(root);
        std::vector<int> held = OpenDescriptors(kBrowserDescriptors);
        busyTimes.push_back(StartToFirstAnswer(host, call));
        for (int fd : held) close(fd);
    }
    const double hostMedian = Median(hostTimes), echoMedian = Median(echoTimes);
    const double plainMedian = Median(plainTimes), checkMedian = Median(checkTimes);
    std::printf("host start to first answer: %.0f us (median of %d)\n", hostMedian, starts);
    std::printf("C echo start to first answer: %.0f us (median of %d)\n", echoMedian, starts);
    std::printf("plain C++ host (jsoncpp) start to first answer: %.0f us (median of %d)\n",
                plainMedian, starts);
    std::printf("ratio (host over C echo): %.2f\n", hostMedian / echoMedian);
    std::printf("ratio (host over plain C++ host): %.2f (goal: 1.2 or less)\n",
                hostMedian / plainMedian);
    std::printf("host with the update check, no server: %.0f us, %.2f times the plain host\n",
                checkMedian, checkMedian / plainMedian);
    const double busyMedian = Median(busyTimes);
    std::printf("host from a parent holding %d descriptors: %.0f us, %.2f times the plain host\n",
                kBrowserDescriptors, busyMedian, busyMedian / plainMedian);
    std::printf("load average at the end: %s\n", orvbench::LoadAverage().c_str());
    return 0;
}
