// The floor of a host round trip: reads every frame from stdin and answers
// each call with a fixed answer, doing no other work. Without a second
// argument the answer is the text of the file named by argv[1], sent for
// every frame that is not a confirmation. With "--frames" that file holds
// length-prefixed frames, all read before anything else and announced with
// a frame {"type":"ready"}, so that a timed call finds them in memory: a
// call gets the first, and each confirmation the next one, as a chunked
// response travels.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/Descriptors.h"

namespace {

std::string ReadFile(const char* path) {
    std::string bytes;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    struct stat info {};
    if (fstat(fd, &info) == 0) {
        bytes.resize(static_cast<std::size_t>(info.st_size));
        if (!orvtest::ReadAll(fd, bytes.data(), bytes.size())) bytes.clear();
    }
    close(fd);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const bool framed = argc > 2 && std::strcmp(argv[2], "--frames") == 0;
    std::string answers;  // whole frames, back to back
    std::vector<std::size_t> starts;
    std::size_t next = 0;
    if (!framed) {
        std::string answer = ReadFile(argv[1]);
        std::uint32_t size = static_cast<std::uint32_t>(answer.size());
        answers.assign(reinterpret_cast<const char*>(&size), 4);
        answers += answer;
        starts = {0, answers.size()};
    } else {
        answers = ReadFile(argv[1]);
        for (std::size_t at = 0; at + 4 <= answers.size();) {
            starts.push_back(at);
            std::uint32_t size = 0;
            std::memcpy(&size, answers.data() + at, 4);
            at += 4 + size;
        }
        starts.push_back(answers.size());
        static const char kReady[] = "\x10\0\0\0{\"type\":\"ready\"}";
        if (!orvtest::WriteAll(1, kReady, sizeof kReady - 1)) return 1;
    }

    std::string text;
    for (;;) {
        std::uint32_t length = 0;
        if (!orvtest::ReadAll(0, &length, 4) || length == 0) return 0;
        text.resize(length);
        if (!orvtest::ReadAll(0, text.data(), length)) return 0;
        if (text.find("\"close\"") != std::string::npos) return 0;
        const bool confirm = text.find("\"confirm\"") != std::string::npos;
        if (!framed) {
            if (!confirm && !orvtest::WriteAll(1, answers.data(), answers.size())) return 1;
            continue;
        }
        if (!confirm) next = 0;
        if (next + 1 < starts.size()) {
            if (!orvtest::WriteAll(1, answers.data() + starts[next],
                                   starts[next + 1] - starts[next]))
                return 1;
            ++next;
        }
    }
}
