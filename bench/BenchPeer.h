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
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace orvbench {

// The call: GetNativeHostVersion into an 8-byte buffer, as a page sends it.
inline constexpr char kCallDescription[] =
    R"({"library":"ORVBrenmarHost","function":{"name":"GetNativeHostVersion","return":"int",)"
    R"("inParams":["char[8]","int*"],"inParamsVal":[null,8],)"
    R"("outParams":["p1 char[8] string","p2 int* int"]}})";

inline std::string Base64(const std::string& data) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8 |
                     (unsigned char)data[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
    }
    if (i < data.size()) {
        unsigned v = (unsigned char)data[i] << 16;
        if (i + 1 < data.size()) v |= (unsigned char)data[i + 1] << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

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

// A data root and a registry of the host's own, updates off: the folder,
// which the caller removes.
inline std::string PrivateHostFolder() {
    char folder[] = "/tmp/orv-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) std::exit(2);
    const std::string root = folder;
    setenv("ORV_PROGRAMDATA", root.c_str(), 1);
    setenv("ORV_REGISTRY_DIR", root.c_str(), 1);
    std::ofstream(root + "/HKLM.reg")
        << "[SOFTWARE\\ORV\\Orv BrenmarHost]\n\"UpdateEnabled\"=dword:00000000\n";
    return root;
}

}  // namespace orvbench
