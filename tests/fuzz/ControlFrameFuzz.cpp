// The control's reading of its host's output: a host that writes the input's
// bytes and ends. Whatever it writes, the link's thread ends by itself, the
// page gets the host's frames in order (less those the control answers
// itself) and then exactly one error, and nothing beyond the host's output
// limit is read as a message.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kestrix/HostLink.h"
#include "fuzz/FuzzSupport.h"
#include "support/TestFiles.h"

using orv::fuzz::Fail;
using orv::kestrix::HostLink;

namespace {

std::string g_host;    // the replaying host
std::string g_output;  // what it writes

// The thread's end, as the link reports it.
struct Ended {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
};

// The frames a reader of the host's protocol finds in the bytes, up to the
// first one it must refuse or that the bytes cut short.
std::vector<std::string> Frames(const uint8_t* bytes, size_t size) {
    std::vector<std::string> frames;
    size_t at = 0;
    while (size - at >= 4) {
        int32_t count;
        std::memcpy(&count, bytes + at, 4);
        if (count > 0 && static_cast<size_t>(count) > HostLink::kMaxFromHost) break;
        const size_t length = count > 0 ? static_cast<size_t>(count) : 0;
        if (size - at - 4 < length) break;
        frames.emplace_back(reinterpret_cast<const char*>(bytes + at + 4), length);
        at += 4 + length;
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    orv::fuzz::NoLeakCheckBetweenInputs(argc, argv);
    const std::string root = orv::fuzz::Sandbox();
    g_output = root + "/host-output";
    g_host = root + "/replay-host";
    orvtest::WriteFile(g_host, "#!/bin/sh\nexec cat -- \"" + g_output + "\"\n");
    std::filesystem::permissions(g_host, std::filesystem::perms::owner_all);
    HostLink::SetGraceForTesting(std::chrono::milliseconds(2000));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    orvtest::WriteFile(g_output, std::string(reinterpret_cast<const char*>(bytes), size));
    auto ended = std::make_shared<Ended>();
    auto link = HostLink::Create(
        "ORVBrenmarActiveX", [] {},
        [ended](bool start) {
            if (start) return;
            std::lock_guard<std::mutex> lock(ended->mutex);
            ended->ended = true;
            ended->changed.notify_all();
        });
    link->Start(g_host);
    {
        std::unique_lock<std::mutex> lock(ended->mutex);
        if (!ended->changed.wait_for(lock, std::chrono::seconds(20), [&] { return ended->ended; }))
            Fail("the link's thread did not end after its host did");
    }
    std::vector<std::string> messages;
    while (auto message = link->TakeForPage()) messages.push_back(std::move(*message));
    link->Detach();

    if (messages.empty()) Fail("the end of the host's output was not reported");
    if (messages.back().rfind("{\"type\":\"error\",\"number\":", 0) != 0)
        Fail("the last message is no error");
    const std::vector<std::string> frames = Frames(bytes, size);
    size_t next = 0;
    for (size_t i = 0; i + 1 < messages.size(); ++i) {
        while (next < frames.size() && frames[next] != messages[i]) ++next;
        if (next == frames.size()) Fail("the page got a message the host did not send");
        ++next;
    }
    return 0;
}
