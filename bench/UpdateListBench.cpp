// The check for updates against a long file list from the test update
// server over https, against curl fetching the same answer in the same run.
//
//   orv_bench_update_list [ENTRIES [RUNS [SCHEMA_FOLDER]]]   (default 200000 3)
//
// The list's paths are as a release has them: folders, non-ASCII names,
// every element on a line of its own. The check is the whole of
// ORVUPGR_CheckUpdates: request, parse, schema, reading and the merge with
// an empty program folder. SCHEMA_FOLDER replaces the program's schemas
// (to time another form of them).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchArgs.h"
#include "UpgradeBench.h"
#include "support/TestFiles.h"
#include "support/TestPki.h"
#include "support/ToolRun.h"
#include "support/UpdateTestServer.h"
#include "upgrade/ORVUPGR.h"
#include "upgrade/RequestPoster.h"
#include "upgrade/UpgradeCodes.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed seconds since `start` on the steady clock, which wall-clock changes do not move.
double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The server's getfilelist answer with `entries` elements in all: one Dir per 101 entries, and
// Files for the rest. File i names folder i/100, so files 0 to 99 share folder 0. Every File has
// the same hash and size 0.
std::string ListAnswer(size_t entries) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ORV>\n  <Response product_version=\"1.0\" "
        "product_name=\"ORV Upgrade\">\n    <Header>\n      <Type "
        "version=\"1\">orv_upgrade</Type>\n      <SubType>getfilelist</SubType>\n    </Header>\n"
        "    <Body status=\"ok\">\n      <OK repo_update=\"no\">\n        "
        "<Version>3.1.1.2</Version>\n        <DirList>\n";
    // For example, 200000 entries give 1980 folders and 198020 files.
    size_t folders = entries / 101;
    for (size_t d = 0; d < folders; ++d)
        text +=
            "        <Dir>\n          <Location>program_folder</Location>\n          "
            "<Path>mod\xC5\xAFl" +
            std::to_string(d) + "/</Path>\n        </Dir>\n";
    text += "        </DirList>\n        <FileList>\n";
    // Since main requires at least 2 entries, entries - folders is always at least 2 here.
    for (size_t i = 0; i < entries - folders; ++i)
        text +=
            "        <File>\n          <Location>program_folder</Location>\n          "
            "<DontTouch>no</DontTouch>\n          <Path>mod\xC5\xAFl" +
            std::to_string(i / 100) + "/soubor\xC4\x8D" + std::to_string(i) +
            ".dll</Path>\n          <Hash>da39a3ee5e6b4b0d3255bfef95601890afd80709</Hash>\n"
            "          <FileSize>0</FileSize>\n        </File>\n";
    return text + "        </FileList>\n      </OK>\n    </Body>\n  </Response>\n</ORV>\n";
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "orv_bench_update_list [ENTRIES [RUNS [SCHEMA_FOLDER]]]";
    // At most three arguments are accepted: entries, runs and a schema folder.
    LimitArguments(argc, 3, usage);
    size_t entries = static_cast<size_t>(CountArgument(argc, argv, 1, 200000, usage));
    int runs = static_cast<int>(CountArgument(argc, argv, 2, 3, usage));
    // Without a third argument, the schemas come from the source tree.
    std::string schemas = argc > 3 ? argv[3] : ORV_SOURCE_DIR "/upgrade/RelaxNG";
    // Fewer than two entries ends with status 1 before any folder or server is set up.
    if (entries < 2) return 1;
    const orvtest::TempFolder scratch("orv-bench-list");
    const fs::path dir = scratch.Path();
    // The config places the program and download folders below `dir`. The program folder stays
    // empty, so every listed entry is only on the server.
    for (const char* folder : {"scenario", "program", "download"})
        fs::create_directories(dir / folder);
    std::string answer = ListAnswer(entries);
    // The answer is written once. The server below is pointed at this scenario folder.
    std::ofstream(dir / "scenario/answer-getfilelist.xml", std::ios::binary) << answer;

    const orvtest::TestPki& pki = orvtest::TestPki::Get();
    orvtest::UpdateTestServer server({true, pki.serverCert, pki.serverKey, (dir / "scenario")});
    // The client trusts the test CA that signed the server's certificate.
    RequestPoster::setCaFile(pki.caCert);
    Config config = orvbench::UpgradeConfig(server.Address(), dir, schemas);
    int result = ORVUPGR_SetConfig(config);
    // `result` carries the first failure. Every later step and loop checks it, so nothing runs
    // after a failure.
    if (result == kUpgrOk) result = ORVUPGR_Init(1);

    // Starting at 1e9 lets the first timed run replace it through std::min.
    double check = 1e9;
    size_t listed = 0;
    // Runs go from 0 to `runs` inclusive. Run 0 warms up and is never timed, so runs=3 makes 4
    // checks and keeps the best of the last 3.
    for (int run = 0; result == kUpgrOk && run <= runs; ++run) {
        UpdateFileList list;
        std::vector<unsigned int> version;
        int need = 0;
        Clock::time_point start = Clock::now();
        result = ORVUPGR_CheckUpdates(&list, &version, &need);
        if (run > 0) check = std::min(check, Seconds(start));
        // This keeps only the last run's count, which is printed beside `entries` to show how many
        // the library read.
        listed = list.files.size() + list.folders.size();
        ORVUPGR_ClearLog();
    }
    if (result != kUpgrOk) {
        std::wstring log;
        ORVUPGR_GetLog(&log, 0);
        // At most 2000 wide characters of the library's log are printed.
        std::fprintf(stderr, "the check failed with %d\n%.2000ls\n", result, log.c_str());
    }

    // The same answer fetched by curl: the transport's share of the time.
    std::ofstream(dir / "request.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ORV>\n  <Request product_version=\"1.0\" "
           "product_name=\"ORV Upgrade\">\n    <Header>\n      <Type "
           "version=\"1\">orv_upgrade</Type>\n      <SubType>getfilelist</SubType>\n      "
           "<ClientApp>Orv BrenmarHost</ClientApp>\n      <DistroID>default</DistroID>\n    "
           "</Header>\n    <Body/>\n  </Request>\n</ORV>\n";
    // curl runs silently, discards the body, trusts the test CA and posts the request file
    // unchanged, as the same getfilelist request.
    const std::vector<std::string> curl = {"/usr/bin/curl",
                                           "-s",
                                           "-o",
                                           "/dev/null",
                                           "--cacert",
                                           pki.caCert,
                                           "-H",
                                           "Content-Type:text/plain",
                                           "--data-binary",
                                           "@" + (dir / "request.xml").string(),
                                           server.Address()};
    // The same warm-up scheme applies: best of runs 1 to `runs`. The loop is skipped when the
    // check failed.
    double fetch = 1e9;
    for (int run = 0; result == kUpgrOk && run <= runs; ++run) {
        Clock::time_point start = Clock::now();
        // A non-zero exit sets `result`, which ends this loop and later makes main return 1.
        if (orvtest::RunProgram(curl).exitCode != 0) {
            std::fprintf(stderr, "curl failed\n");
            result = -1;
        }
        if (run > 0) fetch = std::min(fetch, Seconds(start));
    }
    // The library is closed on both success and failure, before the exit status is decided.
    ORVUPGR_Close();
    if (result != kUpgrOk) return 1;

    std::printf("list: %zu entries read of %zu, answer %.1f MiB\n", listed, entries,
                answer.size() / 1048576.0);
    // The check's best time is printed against its goal of 2 s.
    std::printf("check (request, schema, reading, merge): %.3f s (goal: at most 2 s)\n", check);
    std::printf("curl fetching the same answer: %.3f s\n", fetch);
    // The ratio shows how much longer the whole check takes than the bare transfer.
    std::printf("check / curl: %.1fx\n", check / fetch);
    return 0;
}
