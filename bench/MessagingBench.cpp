// Hot paths of the host's message channel: frames over a pipe, base64 both
// ways, and cutting a large response into confirmed chunks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "host/Receiver.h"
#include "host/StdoutMessages.h"
#include "host/TextUtils.h"
#include "logging/Logger.h"

namespace {

using namespace ORVBRENMARHOST_NAMESPACE;

// Builds a JSON object of exactly `size` bytes: the 12-byte prefix, size minus 14 'Q's, then the
// 2-byte close. For example, 1024 gives 1010 'Q's.
std::string MessageText(size_t size) {
    std::string text = "{\"content\":\"";
    text.append(size - text.size() - 2, 'Q');
    return text + "\"}";
}

// Each frame fits in the pipe, so one thread writes it and reads it back.
void BM_FrameWriteRead(benchmark::State& state) {
    const std::string text = MessageText(static_cast<size_t>(state.range(0)));
    int ends[2];
    // With a capacity of 1 MiB, the largest frame (512 KiB plus its 4-byte length) fits in the
    // pipe, so the write below never waits for a reader on this same thread. F_SETPIPE_SZ returns
    // the capacity it actually set, so anything below 1 MiB counts as failure, and the run is
    // skipped rather than left to hang.
    if (pipe2(ends, O_CLOEXEC) != 0 || fcntl(ends[1], F_SETPIPE_SZ, 1 << 20) < (1 << 20)) {
        state.SkipWithError("no pipe of 1 MiB");
        return;
    }
    Logger logger(nullptr);
    for (auto _ : state) {
        // The write has to come before the read. The read on the same thread would otherwise block
        // on an empty pipe.
        WriteFrame(ends[1], text);
        benchmark::DoNotOptimize(ReadFrame(ends[0], logger));
    }
    // Each frame counts its text plus 4 bytes, the length written ahead of it.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size() + 4));
    close(ends[0]);
    close(ends[1]);
}
BENCHMARK(BM_FrameWriteRead)->Arg(1 << 10)->Arg(64 << 10)->Arg(512 << 10);

void BM_Base64Encode(benchmark::State& state) {
    // The input is constant bytes at 1 KiB, 1 MiB and 16 MiB.
    const std::string bytes(static_cast<size_t>(state.range(0)), '\x5a');
    for (auto _ : state)
        benchmark::DoNotOptimize(Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                              static_cast<unsigned>(bytes.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20);

void BM_Base64Decode(benchmark::State& state) {
    const std::string bytes(static_cast<size_t>(state.range(0)), '\x5a');
    // The text is encoded once, outside the loop, so only decoding is timed.
    const std::string text = Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                          static_cast<unsigned>(bytes.size()));
    for (auto _ : state) benchmark::DoNotOptimize(Base64Decode(text));
    // Throughput here is in encoded characters, not in the input bytes the encode benchmark
    // counts.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Base64Decode)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20);

// A 64 MiB response: encoded, then cut into chunk messages.
void BM_CutResponse(benchmark::State& state) {
    const std::string response(64u << 20, '\x5a');
    // The 64 MiB response is encoded once, so each iteration times only the cutting into chunk
    // messages.
    const std::string base64 = Base64Encode(reinterpret_cast<const unsigned char*>(response.data()),
                                            static_cast<unsigned>(response.size()));
    for (auto _ : state) benchmark::DoNotOptimize(Receiver::CutResponse("17", base64));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(base64.size()));
}
// Milliseconds suit iterations that each cut tens of MiB of text.
BENCHMARK(BM_CutResponse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
