// Both sides of caller verification as real processes.
//   probe check ARGS...             the host side: runs the check on its own
//                                   stdin and stdout and writes one result line
//                                   ("OK <browser pid> <origin kind> <id>" or
//                                   "ERR <code> <message>") to stdout.
//   probe launch MODE PROGRAM ARGS  a browser: starts PROGRAM on two new pipes
//                                   and copies what it writes to its own stdout,
//                                   after a line "LAUNCHER <pid>". MODE "pipe"
//                                   is a normal start, "null" gives the child
//                                   /dev/null as stdin, "sibling" hands the
//                                   browser's end of stdin to another process,
//                                   "disguise:TARGET" first replaces the
//                                   launcher's own file by a link to TARGET.
//   probe between TARGET PROGRAM ARGS  runs PROGRAM on its own stdin and
//                                   stdout, after the same disguise.
// With $ORV_TEST_LOG set, the host side logs there.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/HostException.h"
#include "host/Security.h"
#include "host/TextUtils.h"
#include "logging/FileLogger.h"
#include "logging/Logger.h"
#include "platform/Processes.h"
#include "platform/Spawn.h"
#include "support/Descriptors.h"
#include "support/TestEnvironment.h"

namespace {

using namespace ORVBRENMARHOST_NAMESPACE;

int Check(int argc, char** argv) {
    LogOps ops{};
    if (const std::optional<std::string> log = orvtest::Env("ORV_TEST_LOG")) {
        FLOG_InitOps(&ops);
        FLOG_SetConfig(log->c_str(), FLOG_LEVEL_DEBUG, "");
        SetLogOps(&ops);
    }
    // argv[1] is "check": the host sees the program and what follows.
    std::vector<std::wstring> wide;
    wide.push_back(NarrowToWide(argv[0], "UTF-8"));
    for (int i = 2; i < argc; ++i) wide.push_back(NarrowToWide(argv[i], "UTF-8"));
    std::vector<wchar_t*> args;
    for (std::wstring& arg : wide) args.push_back(arg.data());
    args.push_back(nullptr);
    std::string result;
    try {
        Security security(static_cast<int>(wide.size()), args.data());
        security.SecurityCheck();
        CallerOrigin origin = Security::VerifiedCallerOrigin();
        result = "OK " + std::to_string(security.GetBrowserProcessId()) + " " +
                 std::to_string(origin.kind) + " " + origin.extensionId + "\n";
    } catch (const HostException& e) {
        result = "ERR " + std::to_string(e.GetCode()) + " " + e.GetMessage() + "\n";
    }
    orvtest::WriteAll(STDOUT_FILENO, result);
    SetLogOps(nullptr);
    return 0;
}

// Deletes this program's own file and leaves a link to `target` in its
// place: the name the kernel reports for it then leads to another file.
bool Disguise(const std::string& target) {
    const std::string self = orv::platform::ExecutablePath();
    if (self.empty()) return false;
    return unlink(self.c_str()) == 0 && symlink(target.c_str(), self.c_str()) == 0;
}

// The program of argv[3] with its arguments, started as posix_spawn starts
// one: everything this process holds open stays open in it.
orv::platform::SpawnOptions Command(int argc, char** argv) {
    orv::platform::SpawnOptions options;
    options.argv.assign(argv + 3, argv + argc);
    options.closeOthers = false;
    return options;
}

// probe between TARGET PROGRAM ARGS: a program between the browser and the
// host, disguised as TARGET, that hands its stdin and stdout on.
int Between(int argc, char** argv) {
    if (argc < 4 || !Disguise(argv[2])) return 2;
    const orv::platform::SpawnResult child = orv::platform::Spawn(Command(argc, argv));
    if (!child) return 2;
    const int status = orv::platform::WaitChild(child.pid).value_or(-1);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

int Launch(int argc, char** argv) {
    if (argc < 4) return 2;
    std::string mode = argv[2];
    // "disguise:TARGET" is a normal start by a program disguised as TARGET.
    if (mode.rfind("disguise:", 0) == 0) {
        if (!Disguise(mode.substr(9))) return 2;
        mode = "pipe";
    }
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return 2;
    pid_t sibling = 0;
    if (mode == "sibling") {
        sibling = fork();
        if (sibling == 0) {
            close(in[0]);
            close(out[0]);
            close(out[1]);
            pause();  // holds the write end of the child's stdin until killed
            _exit(0);
        }
        // Given away before the child starts: a check that ran while this
        // process still held it would find the browser's end here.
        close(in[1]);
    }
    orv::platform::SpawnOptions options = Command(argc, argv);
    options.stdIn =
        mode == "null" ? orv::platform::ChildFd::Null() : orv::platform::ChildFd::From(in[0]);
    options.stdOut = orv::platform::ChildFd::From(out[1]);
    const orv::platform::SpawnResult child = orv::platform::Spawn(options);
    // "sibling" keeps the child's end of stdin: a process between the browser
    // and the host holds that end, the browser's end lies elsewhere.
    if (mode != "sibling") close(in[0]);
    close(out[1]);
    if (!child) return 2;
    orvtest::WriteAll(STDOUT_FILENO, "LAUNCHER " + std::to_string(getpid()) + "\n");
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        orvtest::WriteAll(STDOUT_FILENO, std::string(buffer, n));
    const int status = orv::platform::WaitChild(child.pid).value_or(-1);
    if (sibling > 0) {
        orv::platform::KillChild(sibling);
    }
    close(mode == "sibling" ? in[0] : in[1]);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "check") == 0) return Check(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "launch") == 0) return Launch(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "between") == 0) return Between(argc, argv);
    std::fprintf(stderr, "usage: probe check ARGS... | probe launch MODE PROGRAM ARGS...\n");
    return 2;
}
