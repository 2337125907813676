// A program started on two pipes as a browser starts a host, with frames
// in both directions; shared by the whole-process benchmarks.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/HostConnection.h"
#include "support/TestEncoding.h"
#include "support/TestFiles.h"

namespace orvbench {

// The call: GetNativeHostVersion into an 8-byte buffer, as a page sends it.
inline constexpr char kCallDescription[] =
    R"({"library":"ORVBrenmarHost","function":{"name":"GetNativeHostVersion","return":"int",)"
    R"("inParams":["char[8]","int*"],"inParamsVal":[null,8],)"
    R"("outParams":["p1 char[8] string","p2 int* int"]}})";

using orvtest::Base64;

// The tests' host connection, with a failure ending the benchmark.
class Peer {
  public:
    explicit Peer(const std::vector<std::string>& argv) : connection_(Options(argv)) {
        if (!connection_.Started()) {
            std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
            std::exit(2);
        }
    }
    pid_t Pid() const { return connection_.Pid(); }

    ~Peer() {
        connection_.Send(R"({"type":"directive","content":"close"})");
        connection_.CloseInput();
        connection_.Wait();
    }
    void Send(const std::string& text) {
        if (!connection_.Send(text)) std::exit(3);
    }
    std::string Receive() {
        std::optional<std::string> text = connection_.Read(std::chrono::minutes(2));
        if (!text) {
            std::fprintf(stderr, "the peer closed its pipe\n");
            std::exit(3);
        }
        return std::move(*text);
    }

  private:
    static orvtest::HostOptions Options(const std::vector<std::string>& argv) {
        orvtest::HostOptions options;
        options.program = argv.at(0);
        options.arguments.assign(argv.begin() + 1, argv.end());
        return options;
    }

    orvtest::HostConnection connection_;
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
