// Whole-process comparison: time from the host's start to the answer of its
// first call, with the start-up update check asking an update server over
// https on 127.0.0.1 that has no newer release, beside updates switched off.
//
//   orv_bench_startup_update [starts]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchArgs.h"
#include "Median.h"
#include "support/HostConnection.h"
#include "support/TestPki.h"
#include "support/UpdateTestServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvbench::Median;
using orvtest::HostConnection;
using orvtest::HostSandbox;

// Milliseconds from the start to the first call's answer; negative on failure.
double FirstAnswer(const HostSandbox& sandbox, const std::string& program) {
    orvtest::HostOptions options;
    options.program = program;
    options.arguments = {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"};
    options.environment = sandbox.Environment();
    options.environment.push_back({"DISPLAY", ""});
    Clock::time_point start = Clock::now();
    HostConnection host(options);
    if (!host.Started() ||
        !host.Send(orvtest::CallMessage("1", orvtest::HostFunctionCall("InitHost"))) ||
        !host.ReadResponse())
        return -1;
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    host.Send(orvtest::CloseDirective());
    host.Wait();
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "orv_bench_startup_update [STARTS]";
    LimitArguments(argc, 1, usage);
    const int starts = static_cast<int>(CountArgument(argc, argv, 1, 30, usage));
    const orvtest::TestPki& pki = orvtest::TestPki::Get();

    HostSandbox off;
    off.AddMachineSettings("[SOFTWARE\\ORV\\Orv BrenmarHost]\n\"UpdateEnabled\"=dword:00000000\n");

    HostSandbox on;
    std::string scenario = on.Root() + "/scenario";
    // The release the host already runs: its version, one file.
    std::filesystem::create_directories(scenario + "/release/program_folder");
    std::ofstream(scenario + "/release/program_folder/ORVBrenmarHost") << "host";
    std::ofstream(scenario + "/scenario.txt") << "version 3.1.1.1\n";
    orvtest::UpdateTestServer server({true, pki.serverCert, pki.serverKey, scenario});
    on.AddMachineSettings(
        "[SOFTWARE\\ORV\\Orv BrenmarHost]\n\"Environment\"=\"product\"\n"
        "\"UpdateServer\"=\"https://127.0.0.1:" +
        std::to_string(server.Port()) + "\"\n\"CaFile\"=\"" + pki.caCert + "\"\n");

    const std::string program = on.InstallHost();

    std::vector<double> timesOff, timesOn;
    int checks = 0;
    for (int i = 0; i < starts; ++i) {
        timesOff.push_back(FirstAnswer(off, program));
        std::filesystem::remove(on.LogPath());
        timesOn.push_back(FirstAnswer(on, program));
        // The start must have had its answer from the server.
        if (on.ReadLog().find("UpdatePending: remote version of update: 3.1.1.1") !=
            std::string::npos)
            ++checks;
    }
    if (*std::min_element(timesOff.begin(), timesOff.end()) < 0 ||
        *std::min_element(timesOn.begin(), timesOn.end()) < 0) {
        std::fprintf(stderr, "a start did not answer its first call\n");
        return 1;
    }
    if (checks != starts) {
        std::fprintf(stderr, "%d of %d checks were answered\n", checks, starts);
        return 1;
    }
    double medianOff = Median(timesOff), medianOn = Median(timesOn);
    std::printf("start to first answer, updates off: %.1f ms (median of %d)\n", medianOff, starts);
    std::printf("start to first answer, updates on, no update over https: %.1f ms\n", medianOn);
    std::printf("ratio (on over off): %.2f\n", medianOn / medianOff);
    return 0;
}
