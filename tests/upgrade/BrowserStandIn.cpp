// Plays a browser that starts the host itself and holds its pipes, so that a
// test can close "the browser" while the host waits for it:
//
//   orv_browser_standin HOST [ARGUMENT...]
//
// starts HOST with the arguments, its stdin and stdout on pipes of this
// process, and relays bytes between them and this process's own stdin and
// stdout. The host's process id is written to $ORV_STANDIN_PID_FILE. The
// stand-in ends, without waiting for the host, as soon as its own stdin
// ends (the browser closes) or the host's stdout does.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "platform/Spawn.h"
#include "support/TestEnvironment.h"

namespace {

bool Relay(int from, int to) {
    char buffer[65536];
    for (;;) {
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n <= 0) return n == 0;
        for (ssize_t at = 0; at < n;) {
            ssize_t w = write(to, buffer + at, static_cast<size_t>(n - at));
            if (w <= 0) return false;
            at += w;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    signal(SIGPIPE, SIG_IGN);
    int toHost[2], fromHost[2];
    if (pipe2(toHost, O_CLOEXEC) != 0 || pipe2(fromHost, O_CLOEXEC) != 0) return 2;
    orv::platform::SpawnOptions options;
    options.argv.assign(argv + 1, argv + argc);
    options.stdIn = orv::platform::ChildFd::From(toHost[0]);
    options.stdOut = orv::platform::ChildFd::From(fromHost[1]);
    // As a browser starts the host: whatever it holds open stays.
    options.closeOthers = false;
    const orv::platform::SpawnResult host = orv::platform::Spawn(options);
    if (!host) return 2;
    close(toHost[0]);
    close(fromHost[1]);
    if (const std::optional<std::string> pidFile = orvtest::Env("ORV_STANDIN_PID_FILE")) {
        std::string text = std::to_string(host.pid);
        std::string part = *pidFile + ".part";
        if (FILE* out = fopen(part.c_str(), "w")) {
            fputs(text.c_str(), out);
            fclose(out);
            rename(part.c_str(), pidFile->c_str());
        }
    }
    std::thread([&] {
        Relay(fromHost[0], STDOUT_FILENO);
        _exit(0);
    }).detach();
    Relay(STDIN_FILENO, toHost[1]);
    _exit(0);
}
