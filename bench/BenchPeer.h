// A program started on two pipes as a browser starts a host, with frames
// in both directions; shared by the whole-process benchmarks.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Spawn.h"
#include "support/TestFiles.h"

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
        orv::platform::SpawnOptions options;
        options.argv = argv;
        options.stdIn = orv::platform::ChildFd::From(in[0]);
        options.stdOut = orv::platform::ChildFd::From(out[1]);
        options.stdErr = orv::platform::ChildFd::Null();
        // As a browser starts a host: whatever the parent holds open stays.
        options.closeOthers = false;
        const orv::platform::SpawnResult started = orv::platform::Spawn(options);
        if (!started) {
            std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
            std::exit(2);
        }
        pid = started.pid;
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

// A data root and a registry of the host's own, updates off, for the hosts
// this process starts; removed when it goes.
class PrivateHostFolder {
  public:
    PrivateHostFolder() {
        setenv("ORV_PROGRAMDATA", Path().c_str(), 1);
        setenv("ORV_REGISTRY_DIR", Path().c_str(), 1);
        std::ofstream(folder_.File("HKLM.reg"))
            << "[SOFTWARE\\ORV\\Orv BrenmarHost]\n\"UpdateEnabled\"=dword:00000000\n";
    }
    const std::string& Path() const { return folder_.Path(); }

  private:
    orvtest::TempFolder folder_{"orv-bench"};
};

}  // namespace orvbench
