// A large library output through ORVBrenmarHost against the echo host: the
// host provisions a library from an HTTPS server on 127.0.0.1 and calls a
// function that fills a buffer of the asked size; the echo host replays the
// host's own response chunks, one per confirmation, with all of them read
// before its call is sent. Both are timed from the call to the last chunk
// received and from the first chunk to the last (the streaming phase), in
// the same run, under three clients: the bench's own, which cuts the
// envelope out of each chunk; one that reads each chunk as a page does (the
// whole frame parsed as JSON before it is confirmed); and a plain Python
// client that reads each frame whole and parses it with json.loads before
// confirming. The responses are decoded afterwards, untimed. The host's
// processor time for the call (user and system, from /proc) and its peak
// memory are read as well, and its first chunk is timed from the library's
// return.
//
// Payloads: "letters" (text that needs no escaping), "pem" (a certificate
// list: base64 lines and line breaks), "names" (subject names with quotes,
// backslashes and two-, three- and four-byte letters).
//
//   orv_bench_largeoutput [--runs N] [PAYLOAD ...] [MiB ...]
//       (default: 5 runs; all three payloads; 8 64 256)
// Each case runs the host and the echo host in turns, under each client,
// N times each, and prints the median of each time and of the host's
// processor time, the first chunk's median delay and the highest peaks.
// The machine's load is printed with them.
// ORV_BENCH_HOST names another host program to measure, an older build say.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "BenchArgs.h"
#include "BenchPeer.h"
#include "Median.h"
#include "ProcessStats.h"
#include "bridge/ConfigBuilder.h"
#include "host/TextUtils.h"
#include "support/HostConnection.h"
#include "support/SigningKey.h"
#include "support/TestEnvironment.h"
#include "support/TestPki.h"
#include "support/TestServer.h"
#include "support/ZipBuilder.h"

using namespace orvtest;
namespace host = ORVBRENMARHOST_NAMESPACE;

namespace {

long StatusKb(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return -1;
}

struct Payload {
    const char* name;
    const char* function;
    // How the output's first characters read in the response's JSON text.
    const char* start;
};

const Payload kPayloads[] = {
    {"letters", "BenchFill", "ABCD"},
    {"pem", "BenchFillPem", "-----BEGIN CERTIFICATE-----\\nMIID"},
    {"names", "BenchFillNames", "subject=CN=\\\"Zo\\u00eb \\u00c5ng"},
};

Json::Value FillCall(const Payload& payload, std::size_t bytes) {
    Json::Value values(Json::arrayValue);
    values.append(Json::Value());
    values.append(static_cast<Json::Int64>(bytes + 1));
    return LibraryCall("BenchLib", payload.function, ParseJsonText(R"(["char[#2]","int*"])"),
                       values, ParseJsonText(R"(["p1 char[#2] string"])"));
}

std::string HostUnderTest() {
    const std::string other = orvtest::Env("ORV_BENCH_HOST").value_or("");
    return !other.empty() ? other : HostProgram();
}

// When the library last returned, on the steady clock; 0 when unknown.
double LibraryReturn(const std::string& file) {
    timespec at{};
    std::ifstream in(file, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(&at), sizeof at)) return 0;
    return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) / 1e9;
}

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How a client reads each chunk before confirming it.
enum class Client {
    // Cuts the envelope out of the frame and reads only it, as a client
    // that knows the chunk's shape does.
    Bench,
    // Parses the whole frame as JSON, as a page's extension does.
    Page,
    // A Python program that reads each frame whole and parses it with
    // json.loads, as a plain native-messaging client does.
    Python,
};

const char* ClientName(Client client) {
    return client == Client::Bench ? "bench" : client == Client::Page ? "page" : "python";
}

struct Result {
    double seconds = 0;  // the call to the last chunk received
    double stream = 0;   // the first chunk to the last
    double user = 0;     // the host's processor time for the call
    double system = 0;
    double firstChunkAt = 0;  // on the steady clock
    long peakKb = 0;
    long idleKb = 0;
    std::vector<std::string> frames;  // the response chunks as they came
};

// The envelope of a chunk and its content.
struct Chunk {
    Json::Value envelope;
    std::string content;
};

Chunk ReadChunk(const std::string& text, Client client) {
    Chunk chunk;
    if (client == Client::Page) {
        chunk.envelope = ParseJsonText(text);
        chunk.content = chunk.envelope["content"].asString();
        return chunk;
    }
    const std::size_t at = text.find(",\"content\":\"");
    if (at == std::string::npos || text.size() < at + 14) return chunk;
    chunk.envelope = ParseJsonText(text.substr(0, at) + "}");
    chunk.content.assign(text, at + 12, text.size() - at - 14);
    return chunk;
}

// One call, every chunk confirmed; the response is decoded after the clock
// stops. `settle` makes a small call after the last confirmation, so that
// the host's work for the response (its memory given back) is done when
// its processor time is read; the echo host does not answer one.
Result Measure(orvbench::Peer& peer, const std::string& call, std::size_t bytes,
               const Payload& payload, Client client, bool settle) {
    Result result;
    // The peak counts from here.
    std::ofstream("/proc/" + std::to_string(peer.Pid()) + "/clear_refs") << "5";
    result.idleKb = StatusKb(peer.Pid(), "VmRSS");
    const orvbench::ProcessCost before = orvbench::CostOf(peer.Pid());
    const auto start = std::chrono::steady_clock::now();
    peer.Send(call);
    std::string base64;
    for (;;) {
        std::string text = peer.Receive();
        if (result.frames.empty()) result.firstChunkAt = Now();
        Chunk chunk = ReadChunk(text, client);
        if (chunk.envelope["type"] != "response") {
            std::fprintf(stderr, "unexpected answer: %.300s\n", text.c_str());
            std::exit(3);
        }
        base64 += chunk.content;
        result.frames.push_back(std::move(text));
        const int number = chunk.envelope["number"].asInt();
        const int length = chunk.envelope["length"].asInt();
        if (number == length) {
            const auto now = std::chrono::steady_clock::now();
            result.seconds = std::chrono::duration<double>(now - start).count();
            result.stream = Now() - result.firstChunkAt;
        }
        peer.Send(ConfirmMessage(JsonText(chunk.envelope["id"]), number, length));
        if (number == length) break;
    }
    if (settle) {
        peer.Send(CallMessage("8", ParseJsonText(orvbench::kCallDescription)));
        const Json::Value answer = ParseJsonText(peer.Receive());
        peer.Send(ConfirmMessage(JsonText(answer["id"]), 1, 1));
        const orvbench::ProcessCost cost = orvbench::CostOf(peer.Pid()) - before;
        result.user = cost.user;
        result.system = cost.system;
    }
    result.peakKb = StatusKb(peer.Pid(), "VmHWM");
    // Decoded as a page decodes it; the JSON text itself is left to the page.
    const std::string response = host::Base64Decode(base64);
    if (response.size() < bytes ||
        response.find(std::string("\"outParamsVal\":[\"") + payload.start) == std::string::npos) {
        std::fprintf(stderr, "wrong output\n");
        std::exit(3);
    }
    return result;
}

// A message's text in a file, for the Python client.
std::string WriteMessage(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// One call through the Python client, which starts `program` itself.
Result MeasurePython(const std::vector<std::string>& program,
                     const std::vector<std::string>& options) {
    std::string command = "python3 '" ORV_BENCH_PYTHON_CLIENT "'";
    for (const std::string& word : options) command += " '" + word + "'";
    command += " --";
    for (const std::string& word : program) command += " '" + word + "'";
    FILE* out = popen(command.c_str(), "r");
    std::string line;
    char buffer[4096];
    while (out && std::fgets(buffer, sizeof buffer, out)) line += buffer;
    if (!out || pclose(out) != 0) {
        std::fprintf(stderr, "the Python client failed: %s\n", line.c_str());
        std::exit(3);
    }
    const Json::Value report = ParseJsonText(line);
    Result result;
    result.seconds = report["seconds"].asDouble();
    result.stream = report["stream"].asDouble();
    result.user = report["user"].asDouble();
    result.system = report["system"].asDouble();
    return result;
}

// The medians of the runs' times, processor times and the highest peaks.
Result Summary(const std::vector<Result>& runs) {
    Result summary;
    std::vector<double> seconds, stream, user, system;
    for (const Result& run : runs) {
        seconds.push_back(run.seconds);
        stream.push_back(run.stream);
        user.push_back(run.user);
        system.push_back(run.system);
        if (run.peakKb > summary.peakKb) {
            summary.peakKb = run.peakKb;
            summary.idleKb = run.idleKb;
        }
    }
    summary.seconds = orvbench::Median(seconds);
    summary.stream = orvbench::Median(stream);
    summary.user = orvbench::Median(user);
    summary.system = orvbench::Median(system);
    return summary;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    std::vector<const Payload*> payloads;
    int runs = 5;
    const char* usage = "orv_bench_largeoutput [--runs N] [PAYLOAD ...] [MiB ...]";
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
            runs = static_cast<int>(CountArgument(argc, argv, ++i, 5, usage));
            continue;
        }
        const auto named =
            std::find_if(std::begin(kPayloads), std::end(kPayloads),
                         [&](const Payload& p) { return !std::strcmp(p.name, argv[i]); });
        if (named != std::end(kPayloads))
            payloads.push_back(named);
        else
            sizes.push_back(static_cast<std::size_t>(CountArgument(argc, argv, i, 8, usage)));
    }
    if (sizes.empty()) sizes = {8, 64, 256};
    if (payloads.empty())
        for (const Payload& payload : kPayloads) payloads.push_back(&payload);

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
    options.program = HostUnderTest();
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
    const std::string returned = sandbox.Root() + "/returned";
    setenv("ORV_BENCH_RETURN_FILE", returned.c_str(), 1);
    orvbench::Peer served({HostUnderTest(), "chrome-extension://benchextension/"});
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

    // What the Python client sends: the prelude that provisions a host it
    // starts, the timed call's file and the settling call's.
    const std::string prelude = sandbox.Root() + "/prelude";
    WriteMessage(prelude,
                 CallMessage("1", HostFunctionCall("InitHost")) + "\n" + CallMessage("2", load));
    const std::string settleFile = WriteMessage(
        sandbox.Root() + "/settle", CallMessage("8", ParseJsonText(orvbench::kCallDescription)));
    const std::vector<std::string> hostProgram = {HostUnderTest(),
                                                  "chrome-extension://benchextension/"};

    // Peaks are over the payload: the whole process's, and above its mark
    // before the call.
    std::printf("load average at the start: %s\n", orvbench::LoadAverage().c_str());
    std::printf("%-8s %4s %-6s %7s %7s %5s %7s %7s %5s %7s %7s %7s %8s %8s %8s %8s\n", "payload",
                "MiB", "client", "host s", "echo s", "ratio", "host st", "echo st", "ratio",
                "user s", "user/MB", "sys s", "first s", "host pk", "above/x", "echo ab");
    const Client clients[] = {Client::Bench, Client::Page, Client::Python};
    for (const Payload* payload : payloads) {
        for (std::size_t mib : sizes) {
            const std::size_t bytes = mib << 20;
            const std::string call = CallMessage("7", FillCall(*payload, bytes));
            const std::string callFile = WriteMessage(sandbox.Root() + "/call", call);
            std::vector<Result> hosted[3], echoed[3];
            std::vector<double> firstChunks;
            const std::string answers = sandbox.Root() + "/answers";
            const std::vector<std::string> echoProgram = {ORV_ECHO_HOST, answers, "--frames"};
            for (int run = 0; run < runs; ++run) {
                for (int kind = 0; kind < 3; ++kind) {
                    unlink(returned.c_str());
                    Result ours;
                    if (clients[kind] == Client::Python) {
                        ours = MeasurePython(
                            hostProgram, {callFile, "--prelude", prelude, "--settle", settleFile});
                    } else {
                        ours = Measure(served, call, bytes, *payload, clients[kind], true);
                        const double returnedAt = LibraryReturn(returned);
                        if (returnedAt > 0) firstChunks.push_back(ours.firstChunkAt - returnedAt);
                    }
                    if (run == 0 && kind == 0) {
                        // The echo host replays these very chunks.
                        std::ofstream out(answers, std::ios::binary);
                        for (const std::string& frame : ours.frames) {
                            const auto size = static_cast<uint32_t>(frame.size());
                            out.write(reinterpret_cast<const char*>(&size), 4);
                            out << frame;
                        }
                    }
                    ours.frames.clear();
                    Result echo;
                    if (clients[kind] == Client::Python) {
                        echo = MeasurePython(echoProgram, {callFile, "--ready"});
                    } else {
                        orvbench::Peer peer(echoProgram);
                        // Its frames are all in memory before the clock starts.
                        if (ParseJsonText(peer.Receive())["type"] != "ready") return 1;
                        echo = Measure(peer, call, bytes, *payload, clients[kind], false);
                    }
                    echo.frames.clear();
                    hosted[kind].push_back(std::move(ours));
                    echoed[kind].push_back(std::move(echo));
                }
            }
            unlink(answers.c_str());

            const double kb = static_cast<double>(bytes) / 1024;
            const double firstChunk = firstChunks.empty() ? -1 : orvbench::Median(firstChunks);
            for (int kind = 0; kind < 3; ++kind) {
                const Result ours = Summary(hosted[kind]);
                const Result echo = Summary(echoed[kind]);
                std::printf(
                    "%-8s %4zu %-6s %7.3f %7.3f %5.2f %7.3f %7.3f %5.2f %7.3f %7.2f %7.3f %8.3f "
                    "%8.2f %8.2f %8.2f\n",
                    payload->name, mib, ClientName(clients[kind]), ours.seconds, echo.seconds,
                    ours.seconds / echo.seconds, ours.stream, echo.stream,
                    ours.stream / echo.stream, ours.user,
                    ours.user * 1000 / static_cast<double>(mib), ours.system, firstChunk,
                    ours.peakKb / kb, (ours.peakKb - ours.idleKb) / kb,
                    (echo.peakKb - echo.idleKb) / kb);
            }
            std::fflush(stdout);
        }
    }
    std::printf(
        "medians of %d runs each (st: first chunk to last; user/MB: the host's user time in ms "
        "per MiB; peaks over the payload, the Python client's not read); load average at the "
        "end: %s\n",
        runs, orvbench::LoadAverage().c_str());
    std::printf(
        "goals at 64 MiB: the call to the last chunk and the streaming phase each 1.3x the echo "
        "host's or less under the page and Python clients; the host's user time 2 ms per MiB or "
        "less (letters, pem); first chunk within 0.1 s of the library's return; host peak 1.5x "
        "the payload or less\n");
    return 0;
}
