// The control's reading of its host's output, in process: the input's bytes
// as the host's output, then its end. The page gets the host's frames in
// order (less those the control answers itself) and then exactly one error,
// nothing beyond the host's output limit is read as a message, and how the
// reads cut the bytes changes nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Kestrix/HostLink.h"
#include "fuzz/FuzzSupport.h"

using orv::fuzz::Fail;
using orv::kestrix::HostLink;

namespace {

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

// What the page gets when the host's output arrives in reads of the sizes
// `cuts` gives in turn, and then ends.
std::vector<std::string> PageMessages(const uint8_t* bytes, size_t size,
                                      const std::vector<size_t>& cuts) {
    auto link = HostLink::Create(
        "ORVBrenmarActiveX", [] {}, nullptr);
    const char* text = reinterpret_cast<const char*>(bytes);
    for (size_t at = 0, i = 0; at < size; ++i) {
        const size_t take = std::min(cuts[i % cuts.size()], size - at);
        link->TakeHostOutputForTesting(text + at, take);
        at += take;
    }
    link->TakeHostOutputForTesting(nullptr, 0);
    std::vector<std::string> messages;
    while (auto message = link->TakeForPage()) messages.push_back(std::move(*message));
    link->Detach();
    return messages;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    // Whole reads as the link's buffer takes them, and reads that cut the
    // length prefixes apart.
    const std::vector<std::string> messages = PageMessages(bytes, size, {65536});
    if (PageMessages(bytes, size, {1, 3, 2, 7, 5}) != messages)
        Fail("how the reads cut the output changed what the page got");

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
