// Staging a release from the test update server, against curl fetching the
// same answer from the same server in the same run.
//
//   orv_bench_update_staging [FILES [KIB_PER_FILE [RUNS]]]   (default 1000 100 3)
//
// The server runs in a process of its own over https with a test CA, so the
// peak memory reported is the client's alone. The release's files are
// incompressible, the worst case for the answer's size. Each side is run
// once to warm the server's cache of built answers, then timed RUNS times;
// the best time of each is reported.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchArgs.h"
#include "UpgradeBench.h"
#include "platform/Spawn.h"
#include "platform/SystemFolders.h"
#include "support/TestFiles.h"
#include "support/TestPki.h"
#include "upgrade/ORVUPGR.h"
#include "upgrade/RequestPoster.h"
#include "upgrade/UpgradeCodes.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed seconds since `start` on the steady clock.
double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns ru_maxrss, which Linux reports in kilobytes. It is a high-water mark of this process
// that never falls, so a later reading is at least the earlier one.
long PeakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Incompressible bytes, the same in every run.
void WriteRelease(const fs::path& root, int files, size_t bytesPerFile) {
    // A xorshift generator with a fixed non-zero seed yields the same bytes on every run.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    std::string bytes(bytesPerFile, '\0');
    // The state carries over from file to file, so no two files have the same bytes.
    for (int i = 0; i < files; ++i) {
        // Bytes short of a full 8 at the end would stay zero. main passes kib * 1024, a multiple
        // of 8, so none remain.
        for (size_t k = 0; k + 8 <= bytes.size(); k += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(&bytes[k], &state, 8);
        }
        // There are 100 files per folder: file 250 becomes d2/f250.bin.
        fs::path file = root / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".bin");
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
}

// The child's pid, or -1; its stdout goes to `outFd` when there is one.
pid_t Start(const std::vector<std::string>& args, int outFd) {
    orv::platform::SpawnOptions options;
    options.argv = args;
    // A negative `outFd` leaves the child's stdout unchanged.
    if (outFd >= 0) options.stdOut = orv::platform::ChildFd::From(outFd);
    options.closeOthers = false;
    return orv::platform::Spawn(options).pid;
}

int Wait(pid_t pid) {
    // Returns the exit code, or -1 when waiting fails or the child was ended by a signal.
    const int status = orv::platform::WaitChild(pid).value_or(-1);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The ZIP request for the list's files to download, as the library writes it.
std::string ZipRequest(const UpdateFileList& list) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ORV>\n  <Request product_version=\"1.0\" "
        "product_name=\"ORV Upgrade\">\n    <Header>\n      <Type "
        "version=\"1\">orv_upgrade</Type>\n      <SubType>getfile</SubType>\n      "
        "<ClientApp>Orv BrenmarHost</ClientApp>\n      <DistroID>default</DistroID>\n    "
        "</Header>\n    <Body>\n      <DownloadRequest zip=\"yes\">\n        <FileList>\n";
    for (const FileItem& file : list.files) {
        // Only files still to fetch go into the request, those only on the server or changed.
        if (file.state != kStateServerOnly && file.state != kStateChanged) continue;
        std::string path(file.path.begin(), file.path.end());
        // Backslashes in the list's paths become the forward slashes the request uses.
        for (char& c : path)
            if (c == '\\') c = '/';
        text +=
            "          <File>\n            <Location>program_folder</Location>\n"
            "            <Path>" +
            path + "</Path>\n          </File>\n";
    }
    return text +
           "        </FileList>\n      </DownloadRequest>\n    </Body>\n  </Request>\n</ORV>\n";
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "orv_bench_update_staging [FILES [KIB_PER_FILE [RUNS]]]";
    LimitArguments(argc, 3, usage);
    int files = static_cast<int>(CountArgument(argc, argv, 1, 1000, usage));
    size_t kib = static_cast<size_t>(CountArgument(argc, argv, 2, 100, usage));
    int runs = static_cast<int>(CountArgument(argc, argv, 3, 3, usage));
    const orvtest::TempFolder scratch("orv-bench-staging");
    const fs::path dir = scratch.Path();
    const orvtest::TestPki& pki = orvtest::TestPki::Get();
    // The release is written before the server starts, so the server finds it in its scenario
    // folder.
    WriteRelease(dir / "scenario/release/program_folder", files, kib * 1024);
    // The "system" and "com" folders are created for SetSystemFolders below.
    for (const char* folder : {"program", "download", "system", "com"})
        fs::create_directories(dir / folder);
    // For example, the defaults of 1000 files of 100 KiB give about 97.7 MiB.
    double releaseMiB = double(files) * double(kib) / 1024.0;

    int pipeFds[2];
    if (pipe(pipeFds) != 0) return 1;
    pid_t server = Start({ORV_UPDATE_TEST_SERVER, "--scenario", (dir / "scenario").string(),
                          "--cert", pki.serverCert, "--key", pki.serverKey, "--seconds", "900"},
                         pipeFds[1]);
    // The parent closes its copy of the write end, so the read below sees end of file if the
    // server exits without writing.
    close(pipeFds[1]);
    char portText[32] = "";
    // At most 31 bytes are read, so the zero the buffer started with still ends the text.
    ssize_t n = read(pipeFds[0], portText, sizeof portText - 1);
    close(pipeFds[0]);
    if (server < 0 || n <= 0) {
        std::fprintf(stderr, "the test update server did not start\n");
        return 1;
    }
    // atoi stops at the first non-digit, so anything after the port number, such as a line end, is
    // ignored.
    std::string address =
        "https://127.0.0.1:" + std::to_string(std::atoi(portText)) + "/cgi-bin/upgradeapp.cgi";

    // System folders are redirected into the scratch folder, so staging touches nothing outside
    // it.
    orv::platform::SetSystemFolders((dir / "system").string(), (dir / "com").string());
    RequestPoster::setCaFile(pki.caCert);
    Config config = orvbench::UpgradeConfig(address, dir, ORV_SOURCE_DIR "/upgrade/RelaxNG");
    int result = ORVUPGR_SetConfig(config);
    if (result == kUpgrOk) result = ORVUPGR_Init(1);

    UpdateFileList list;
    double check = 1e9, stage = 1e9, fetch = 1e9;
    // This is the peak before the first request, printed beside the final peak.
    long baseline = PeakKiB();
    for (int run = 0; result == kUpgrOk && run <= runs; ++run) {
        // The list is reset every run, so after the loop it holds the last run's list, which
        // ZipRequest uses.
        list = UpdateFileList{};
        std::vector<unsigned int> version;
        int need = 0;
        Clock::time_point start = Clock::now();
        result = ORVUPGR_CheckUpdates(&list, &version, &need);
        if (run > 0) check = std::min(check, Seconds(start));
        // Removal happens between the two timed spans, so each download stages into an empty
        // folder and the removal is timed in neither.
        fs::remove_all(dir / "download/update");  // not to the trash, run after run
        start = Clock::now();
        // The download runs only after a successful check, using the list that check filled.
        if (result == kUpgrOk) result = ORVUPGR_DownloadUpdates(&list);
        if (run > 0) stage = std::min(stage, Seconds(start));
    }
    if (result != kUpgrOk) {
        std::wstring log;
        ORVUPGR_GetLog(&log, 0);
        std::fprintf(stderr, "staging failed with %d\n%ls\n", result, log.c_str());
    }
    // The peak covers every check and staging run. curl runs in its own process and cannot raise
    // it.
    long peak = PeakKiB();

    std::ofstream(dir / "request.xml") << ZipRequest(list);
    for (int run = 0; result == kUpgrOk && run <= runs; ++run) {
        Clock::time_point start = Clock::now();
        // The empty Expect header stops curl from waiting for a 100-continue reply before sending
        // a large body.
        pid_t curl = Start({"/usr/bin/curl", "-s", "-o", "/dev/null", "--cacert", pki.caCert, "-H",
                            "Content-Type:text/plain", "-H", "Expect:", "--data-binary",
                            "@" + (dir / "request.xml").string(), address},
                           -1);
        // If the spawn failed, `curlStatus` becomes -1 and counts as a curl failure.
        int curlStatus = curl > 0 ? Wait(curl) : -1;
        if (curlStatus != 0) {
            std::fprintf(stderr, "curl failed (%d)\n", curlStatus);
            result = -1;
        }
        // Run 0 warms the server's cache for the ZIP answer and is not counted.
        if (run > 0) fetch = std::min(fetch, Seconds(start));
    }
    ORVUPGR_Close();
    // The server is stopped and reaped on both success and failure.
    kill(server, SIGTERM);
    Wait(server);
    // After any failure the exit status is 1 and no results are printed.
    if (result != kUpgrOk) return 1;

    std::printf("release: %d files, %.1f MiB\n", files, releaseMiB);
    std::printf("check (file list and merge): %.3f s\n", check);
    std::printf("stage (ZIP answer, checks, files on disk): %.3f s\n", stage);
    std::printf("curl fetching the same ZIP answer: %.3f s\n", fetch);
    // Stage over curl shows what the checks and disk writes add to the bare transfer.
    std::printf("stage / curl: %.2fx (goal: at most 3x)\n", stage / fetch);
    std::printf(
        "peak memory: %.1f MiB (%.1f MiB before the first request), %.2fx the release "
        "(goal: at most 1.5x)\n",
        peak / 1024.0, baseline / 1024.0, peak / 1024.0 / releaseMiB);
    return 0;
}
