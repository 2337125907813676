// A large library output through ORVBrenmarHost against the echo host: the
// host provisions a library from an HTTPS server on 127.0.0.1 and calls a
// function that fills a buffer of the asked size; the echo host replays the
// host's own response chunks, one per confirmation. Both are timed from the
// call to the whole response decoded by this client, in the same run, and
// their peak memory is read from /proc.
//
//   orv_bench_largeoutput [MiB ...]     (default: 8 64 256)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "BenchPeer.h"
#include "bridge/ConfigBuilder.h"
#include "host/TextUtils.h"
#include "support/HostConnection.h"
#include "support/SigningKey.h"
#include "support/TestPki.h"
#include "support/TestServer.h"
#include "support/ZipBuilder.h"

using namespace orv::test;
namespace host = ORVBRENMARHOST_NAMESPACE;

namespace {

long StatusKb(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return -1;
}

Json::Value FillCall(std::size_t bytes) {
    Json::Value values(Json::arrayValue);
    values.append(Json::Value());
    values.append(static_cast<Json::Int64>(bytes + 1));
    return LibraryCall("BenchLib", "BenchFill", ParseJsonText(R"(["char[#2]","int*"])"), values,
                       ParseJsonText(R"(["p1 char[#2] string"])"));
}

struct Result {
    double seconds = 0;
    long peakKb = 0;
    long idleKb = 0;
    std::vector<std::string> frames;  // the response chunks as they came
};

// One call, every chunk confirmed, the whole response decoded.
Result Measure(orvbench::Peer& peer, const std::string& call, std::size_t bytes) {
    Result result;
    // The peak counts from here.
    std::ofstream("/proc/" + std::to_string(peer.Pid()) + "/clear_refs") << "5";
    result.idleKb = StatusKb(peer.Pid(), "VmRSS");
    const auto start = std::chrono::steady_clock::now();
    peer.Send(call);
    std::string base64;
    for (;;) {
        std::optional<std::string> text = peer.Receive();
        // The envelope is read apart from the content, as a client that
        // knows the chunk's shape does.
        const std::size_t at = text->find(",\"content\":\"");
        Json::Value chunk =
            at == std::string::npos ? Json::Value() : ParseJsonText(text->substr(0, at) + "}");
        if (chunk["type"] != "response" || text->size() < at + 13) {
            std::fprintf(stderr, "unexpected answer: %.300s\n", text->c_str());
            std::exit(3);
        }
        base64.append(*text, at + 12, text->size() - at - 14);
        result.frames.push_back(std::move(*text));
        const int number = chunk["number"].asInt(), length = chunk["length"].asInt();
        peer.Send(ConfirmMessage(JsonText(chunk["id"]), number, length));
        if (number == length) break;
    }
    // Decoded as a page decodes it; the JSON text itself is left to the page.
    const std::string response = host::Base64Decode(base64);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (response.size() < bytes || response.find("\"outParamsVal\":[\"ABCD") == std::string::npos) {
        std::fprintf(stderr, "wrong output\n");
        std::exit(3);
    }
    result.peakKb = StatusKb(peer.Pid(), "VmHWM");
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {8, 64, 256};

    HostSandbox sandbox;
    orvtest::TestServer server({.tls = true,
                                .certFile = orvtest::TestPki::Get().serverCert,
                                .keyFile = orvtest::TestPki::Get().serverKey,
                                .clientCaFile = ""});
    const TestSigningKey& key = TestSigningKey::Shared();
    sandbox.AddMachineSettings(
        "[SOFTWARE\\ORV\\Orv BrenmarHost]\n\"UpdateEnabled\"=dword:00000000\n"
        "\"AllowLocalDownloads\"=dword:00000001\n"
        "\"ConfigSigningKeyId\"=\"" +
        key.Id() + "\"\n\"ConfigSigningKey\"=\"" + key.PublicKeyBase64() + "\"\n\"CaFile\"=\"" +
        orvtest::TestPki::Get().caCert + "\"\n");
    const std::string library = orvtest::ReadFile(ORV_BENCH_LIBRARY);
    ConfigSpec spec;
    spec.libraryName = "BenchLib";
    spec.files = {{"lib\\libbench.so", library, true}};
    const auto config = key.Container(spec.Xml());
    const auto package = ZipBuilder().File("lib/libbench.so", library).Build();
    server.Route("/bench.orv",
                 {.status = 200, .headers = {}, .body = {config.begin(), config.end()}});
    server.Route("/package.zip",
                 {.status = 200, .headers = {}, .body = {package.begin(), package.end()}});

    // Provisioned through the test harness, then measured over bare pipes.
    for (const auto& [name, value] : sandbox.Environment()) setenv(name.c_str(), value.c_str(), 1);
    HostOptions options;
    options.program = HostProgram();
    options.arguments = {"chrome-extension://benchextension/"};
    options.environment = sandbox.Environment();
    auto setup = std::make_unique<HostConnection>(options);
    HostConnection& host = *setup;
    Json::Value load = LibraryCall(
        "ORVBrenmarHost", "LoadLibrary",
        ParseJsonText(
            R"(["const char*","const char*","char[#4]","int*","const char*","const char*"])"),
        ParseJsonText(R"(["BenchLib", "", null, 4096, "", ""])"),
        ParseJsonText(R"(["p3 char[#4] string"])"));
    load["function"]["inParamsVal"][1] = server.Url("/bench.orv");
    if (!host.Send(CallMessage("1", HostFunctionCall("InitHost"))) ||
        !host.ReadResponse("benchextension") || !host.Send(CallMessage("2", load)) ||
        !host.ReadResponse("benchextension")) {
        std::fprintf(stderr, "the library was not provisioned: %s\n",
                     JsonText(host.LastMessage()).c_str());
        return 1;
    }

    host.Send(CloseDirective());
    host.Wait();
    setup.reset();
    orvbench::Peer served({HostProgram(), "chrome-extension://benchextension/"});
    for (const char* step : {"1", "2"}) {
        served.Send(CallMessage(step, step[0] == '1' ? HostFunctionCall("InitHost") : load));
        for (;;) {
            Json::Value answer = ParseJsonText(served.Receive());
            if (answer["type"] == "directive") {
                served.Send(ExtensionIdAnswer("benchextension"));
                continue;
            }
            if (answer["type"] != "response" || answer["length"] != 1) return 1;
            served.Send(ConfirmMessage(JsonText(answer["id"]), 1, 1));
            break;
        }
    }

    std::printf("%8s %10s %10s %7s %12s %12s\n", "MiB", "host s", "echo s", "ratio", "host peak/x",
                "echo peak/x");
    for (std::size_t mib : sizes) {
        const std::size_t bytes = mib << 20;
        const std::string call = CallMessage("7", FillCall(bytes));
        Result hosted = Measure(served, call, bytes);

        // The echo host replays these very chunks.
        const std::string answers = sandbox.Root() + "/answers";
        {
            std::ofstream out(answers, std::ios::binary);
            for (const std::string& frame : hosted.frames) {
                const auto size = static_cast<uint32_t>(frame.size());
                out.write(reinterpret_cast<const char*>(&size), 4);
                out << frame;
            }
        }
        hosted.frames.clear();
        Result echoed;
        {
            orvbench::Peer echo({ORV_ECHO_HOST, answers, "--frames"});
            echoed = Measure(echo, call, bytes);
        }
        unlink(answers.c_str());

        const double payload = static_cast<double>(bytes) / 1024;
        std::printf("%8zu %10.3f %10.3f %7.2f %12.2f %12.2f\n", mib, hosted.seconds, echoed.seconds,
                    hosted.seconds / echoed.seconds, (hosted.peakKb - hosted.idleKb) / payload,
                    (echoed.peakKb - echoed.idleKb) / payload);
        std::fflush(stdout);
    }
    std::printf("goals at 64 MiB: time ratio 1.5 or less, host peak 3x the payload or less\n");
    return 0;
}
