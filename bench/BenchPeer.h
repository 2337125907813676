// A program started on two pipes as a browser starts a host, with frames
// in both directions; shared by the whole-process benchmarks.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace orvbench {

class Peer {
  public:
    Peer(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::exit(2);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
            std::fprintf(stderr, "cannot start %s\n", args[0]);
            std::exit(2);
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        toPeer = in[1];
        fromPeer = out[0];
    }
    pid_t Pid() const { return pid; }

    ~Peer() {
        Send(R"({"type":"directive","content":"close"})");
        close(toPeer);
        close(fromPeer);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    void Send(const std::string& text) {
        std::uint32_t size = static_cast<std::uint32_t>(text.size());
        std::string frame(reinterpret_cast<const char*>(&size), 4);
        frame += text;
        Write(frame);
    }
    std::string Receive() {
        std::uint32_t size = 0;
        Read(&size, 4);
        std::string text(size, '\0');
        Read(text.data(), size);
        return text;
    }

  private:
    void Write(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = write(toPeer, data.data() + done, data.size() - done);
            if (n <= 0) std::exit(3);
            done += static_cast<std::size_t>(n);
        }
    }
    void Read(void* data, std::size_t count) {
        auto bytes = static_cast<char*>(data);
        while (count > 0) {
            ssize_t n = read(fromPeer, bytes, count);
            if (n <= 0) {
                std::fprintf(stderr, "the peer closed its pipe\n");
                std::exit(3);
            }
            bytes += n;
            count -= static_cast<std::size_t>(n);
        }
    }

    pid_t pid = 0;
    int toPeer = -1;
    int fromPeer = -1;
};

}  // namespace orvbench
