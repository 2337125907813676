// Small calls from a real headless Chromium: the benchmark's extension opens
// a persistent port to ORVBrenmarHost and one to the echo host, registered as
// a second native host for the same extension, and times every call on both
// (call sent to last response chunk, alternating the hosts) with
// performance.now(). The times come back to a loopback listener here, which
// prints the medians, the 90th percentiles and the ratio, and each host's
// processor time and wakes per call, read from /proc while the extension
// waits before and after the timed calls.
//
//   orv_bench_browser [calls [warm-up calls [HOST]]]
// HOST is the host program to measure, by default the one of this build.
// Every process it starts ends with it, at the latest at its deadline.
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchArgs.h"
#include "BenchPeer.h"
#include "ProcessStats.h"
#include "e2e/BrowserSession.h"
#include "e2e/ResultServer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orv::e2e::BrowserKind;

constexpr char kEchoHostName[] = "orv.orvbrenmar.echo";
constexpr int kCallId = 1;
constexpr auto kDeadline = std::chrono::seconds(240);

// The host's own answer to the call, as the echo host replays it.
std::string HostAnswer(const std::string& hostProgram, const std::string& callFrame,
                       const std::string& origin) {
    orvbench::Peer host({hostProgram, origin});
    host.Send(callFrame);
    std::string chunk = host.Receive();
    host.Send(R"({"type":"confirm","id":1,"number":1,"length":1})");
    return chunk;
}

// Chromium starts a native host with the caller's origin as its argument;
// the echo host takes the answer file there instead.
void WriteEchoHost(const std::string& folder, const std::string& answerFile,
                   const std::string& origin) {
    const std::string launcher = folder + "/echo-host";
    std::ofstream(launcher) << "#!/bin/sh\nexec '" << ORV_ECHO_HOST << "' '" << answerFile << "'\n";
    fs::permissions(launcher, fs::perms::owner_all);
    Json::Value manifest;
    manifest["name"] = kEchoHostName;
    manifest["description"] = "echo host";
    manifest["path"] = launcher;
    manifest["type"] = "stdio";
    manifest["allowed_origins"].append(origin);
    const fs::path path =
        folder + "/browser/profile/NativeMessagingHosts/" + std::string(kEchoHostName) + ".json";
    fs::create_directories(path.parent_path());
    std::ofstream(path) << manifest.toStyledString();
}

// The running process whose program is `program`; 0 when none.
pid_t ProcessOf(const std::string& program) {
    std::error_code error;
    const fs::path wanted = fs::canonical(program, error);
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ignored;
        if (fs::read_symlink(entry.path() / "exe", ignored) == wanted)
            return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

// What the host and the echo host have cost so far.
struct Costs {
    orvbench::ProcessCost host, echo;
};

Costs ReadCosts(const std::string& hostProgram) {
    Costs costs;
    if (pid_t pid = ProcessOf(hostProgram)) costs.host = orvbench::CostOf(pid);
    if (pid_t pid = ProcessOf(ORV_ECHO_HOST)) costs.echo = orvbench::CostOf(pid);
    return costs;
}

struct Summary {
    double median = 0, p90 = 0, mean = 0;
};

Summary Summarise(const Json::Value& times) {
    std::vector<double> ms;
    for (const Json::Value& t : times) ms.push_back(t.asDouble());
    Summary s;
    if (ms.empty()) return s;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[static_cast<size_t>(q * (ms.size() - 1) + 0.5)]; };
    s.median = at(0.5) * 1000;
    s.p90 = at(0.9) * 1000;
    for (double v : ms) s.mean += v;
    s.mean = s.mean / ms.size() * 1000;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 4) {
        std::fprintf(stderr, "usage: %s [calls [warm-up calls [HOST]]]\n", argv[0]);
        return 2;
    }
    const int calls = static_cast<int>(
        CountArgument(argc, argv, 1, 2000, "orv_bench_browser [calls [warm-up calls [HOST]]]"));
    const int warmup = argc > 2 ? std::atoi(argv[2]) : 200;
    const std::string hostProgram = argc > 3 ? fs::absolute(argv[3]).string() : ORV_HOST_PROGRAM;
    if (calls <= 0 || warmup < 0) return 2;
    if (access(orv::e2e::BrowserExecutable(BrowserKind::Chromium).c_str(), X_OK) != 0) {
        std::fprintf(stderr, "no Chromium at %s\n",
                     orv::e2e::BrowserExecutable(BrowserKind::Chromium).c_str());
        return 2;
    }
    // Whatever the browser leaves behind comes to this process, which ends
    // it; should this process itself hang, the alarm ends it, and the
    // browser dies with it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    alarm(std::chrono::duration_cast<std::chrono::seconds>(kDeadline).count() + 30);

    const orvbench::PrivateHostFolder folder;
    const std::string& root = folder.Path();
    const std::string origin =
        "chrome-extension://" + orv::e2e::TestExtensionId(BrowserKind::Chromium) + "/";
    const std::string content = orvbench::Base64(orvbench::kCallDescription);
    const std::string callFrame = R"({"id":1,"type":"call","content":")" + content + R"("})";
    const std::string answerFile = root + "/answer";
    const std::string answer = HostAnswer(hostProgram, callFrame, origin);
    if (answer.find("\"type\":\"response\"") == std::string::npos) {
        std::fprintf(stderr, "unexpected answer from the host: %s\n", answer.c_str());
        return 1;
    }
    std::ofstream(answerFile, std::ios::binary) << answer;
    WriteEchoHost(root, answerFile, origin);

    Json::Value step;
    step["hosts"].append("orv.orvbrenmar.host");
    step["hosts"].append(kEchoHostName);
    step["id"] = kCallId;
    step["content"] = content;
    step["calls"] = calls;
    step["warmup"] = warmup;
    Json::Value steps(Json::arrayValue);
    steps.append(step);
    // Where the extension reports the end of its warm-up.
    steps.append(Json::objectValue);

    int status = 1;
    try {
        orv::e2e::ResultServer server(steps);
        orv::e2e::BrowserSetup setup;
        setup.kind = BrowserKind::Chromium;
        setup.workDir = root + "/browser";
        setup.hostPath = hostProgram;
        setup.serverUrl = server.Url();
        setup.environment = {{"ORV_PROGRAMDATA", root}, {"ORV_REGISTRY_DIR", root}};
        // The page that runs the extension's script; the session copies only
        // the manifest and the script.
        fs::create_directories(setup.workDir + "/extension");
        std::ofstream(setup.workDir + "/extension/bench.html")
            << "<!DOCTYPE html><script src=\"background.js\"></script>\n";
        orv::e2e::BrowserSession browser(setup);
        browser.Start();

        const auto deadline = Clock::now() + kDeadline;
        std::optional<Json::Value> result, warm;
        while (!result && !warm && Clock::now() < deadline && browser.Running()) {
            warm = server.WaitResult(1, Clock::now() + std::chrono::milliseconds(200));
            result = server.WaitResult(0, Clock::now());
        }
        const Costs before = ReadCosts(hostProgram);
        server.Open("measure");
        while (!result && Clock::now() < deadline && browser.Running())
            result = server.WaitResult(0, Clock::now() + std::chrono::milliseconds(200));
        const Costs after = ReadCosts(hostProgram);
        server.Open("close");
        browser.Stop();

        if (!result) {
            std::fprintf(stderr, "no times from the browser in time\n%s\n",
                         browser.OutputTail().c_str());
        } else if ((*result)["kind"].asString() != "times") {
            std::fprintf(stderr, "the extension failed: %s\n",
                         (*result)["error"].asString().c_str());
        } else {
            const Summary host = Summarise((*result)["times"][0]);
            const Summary echo = Summarise((*result)["times"][1]);
            std::printf(
                "%d calls each after %d warm-up calls, alternating; timer %s\n", calls, warmup,
                (*result)["isolated"].asBool() ? "cross-origin isolated" : "coarse (not isolated)");
            std::printf("host: median %.0f us, p90 %.0f us, mean %.0f us per call\n", host.median,
                        host.p90, host.mean);
            std::printf("echo: median %.0f us, p90 %.0f us, mean %.0f us per call\n", echo.median,
                        echo.p90, echo.mean);
            std::printf("ratio of the medians (host over echo): %.2f (goal: 1.15 or less)\n",
                        host.median / echo.median);
            orvbench::PrintCostPerCall("host", after.host - before.host, calls);
            orvbench::PrintCostPerCall("echo", after.echo - before.echo, calls);
            std::printf("load average: %s\n", orvbench::LoadAverage().c_str());
            status = 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    return status;
}
