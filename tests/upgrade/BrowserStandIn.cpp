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
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>

extern char** environ;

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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toHost[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromHost[1], STDOUT_FILENO);
    pid_t host = -1;
    if (posix_spawn(&host, argv[1], &actions, nullptr, argv + 1, environ) != 0) return 2;
    posix_spawn_file_actions_destroy(&actions);
    close(toHost[0]);
    close(fromHost[1]);
    if (const char* pidFile = getenv("ORV_STANDIN_PID_FILE")) {
        std::string text = std::to_string(host);
        std::string part = std::string(pidFile) + ".part";
        if (FILE* out = fopen(part.c_str(), "w")) {
            fputs(text.c_str(), out);
            fclose(out);
            rename(part.c_str(), pidFile);
        }
    }
    std::thread([&] {
        Relay(fromHost[0], STDOUT_FILENO);
        _exit(0);
    }).detach();
    Relay(STDIN_FILENO, toHost[1]);
    _exit(0);
}
