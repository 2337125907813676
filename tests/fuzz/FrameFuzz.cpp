// The frame reader on a real pipe: the input's bytes are what the browser
// wrote, read frame after frame as the receive loop does until the reader
// refuses one. Every frame read has its announced length and starts with
// '{', and each is read on as a message envelope.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "host/HostException.h"
#include "host/JsonMessage.h"
#include "host/Receiver.h"
#include "logging/Logger.h"

using namespace ORVBRENMARHOST_NAMESPACE;

namespace {

Logger* g_logger = nullptr;

struct Pipe {
    int fds[2] = {-1, -1};
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orv::fuzz::InstallDiscardingLog();
    g_logger = new Logger(L"Receiver");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    Pipe pipe;
    if (pipe2(pipe.fds, O_CLOEXEC) != 0) orv::fuzz::Fail("pipe2");
    // The whole input fits into the pipe, so the writer never blocks.
    int capacity = fcntl(pipe.fds[1], F_GETPIPE_SZ);
    if (capacity >= 0 && static_cast<size_t>(capacity) < size)
        capacity = fcntl(pipe.fds[1], F_SETPIPE_SZ, static_cast<int>(size));
    if (capacity < 0 || static_cast<size_t>(capacity) < size) return 0;
    if (size > 0 && write(pipe.fds[1], bytes, size) != static_cast<ssize_t>(size))
        orv::fuzz::Fail("write");
    close(pipe.fds[1]);
    pipe.fds[1] = -1;

    size_t offset = 0;
    for (;;) {
        std::string text;
        try {
            text = ReadFrame(pipe.fds[0], *g_logger);
        } catch (const HostException& e) {
            if (e.GetCode() != 10004)
                orv::fuzz::Fail("a frame refused with a code other than 10004");
            return 0;
        }
        if (size - offset < 4 + text.size()) orv::fuzz::Fail("a frame longer than the input");
        uint32_t announced = 0;
        std::memcpy(&announced, bytes + offset, 4);
        if (text.size() != announced || text[0] != '{')
            orv::fuzz::Fail("frame length or first byte");
        if (std::memcmp(text.data(), bytes + offset + 4, text.size()) != 0)
            orv::fuzz::Fail("frame text differs");
        offset += 4 + text.size();
        try {
            JsonMessage message(text);
        } catch (const HostException&) {
        } catch (const std::exception&) {
        }
    }
}
