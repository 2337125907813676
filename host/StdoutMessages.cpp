#include "host/StdoutMessages.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "host/HostGlobals.h"
#include "host/TextUtils.h"
#include "logging/FileLogger.h"
#include "logging/Logger.h"

namespace ORVBRENMARHOST_NAMESPACE {

namespace {

std::atomic<int> g_frameFd{STDOUT_FILENO};

// A response chunk and its envelope.
constexpr int kFramePipeBytes = 1 << 20;

// One lock around each whole frame, shared with nothing else.
std::mutex& FrameLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

bool OpenFrameChannel() {
    int copy = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return false;
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        close(copy);
        return false;
    }
    // A whole chunk fits in the pipe, so that it goes in one write rather
    // than a sleep and a wake for each 64 KiB the browser reads. Only a
    // pipe has a size, and the kernel may refuse more than its default.
    fcntl(copy, F_SETPIPE_SZ, kFramePipeBytes);
    g_frameFd = copy;
    return true;
}

void SetFrameChannel(int fd) { g_frameFd = fd; }

int GetFrameChannel() { return g_frameFd; }

bool WriteFrame(int fd, const std::string& text) {
    const auto size = static_cast<uint32_t>(text.size());
    unsigned char header[4] = {
        static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
        static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 24)};
    iovec parts[2] = {{header, sizeof header}, {const_cast<char*>(text.data()), text.size()}};
    iovec* next = parts;
    int count = 2;
    while (count > 0) {
        ssize_t written = writev(fd, next, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto left = static_cast<size_t>(written);
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
    return true;
}

void SendStdoutMessage(const std::string& text) {
    Logger* logger = g_hostLogger;
    if (logger)
        logger->DebugF(L"SendStdoutMessage(): sending messages of size: %d",
                       static_cast<int>(text.size()));
    // The lines logged so far are on disk before the browser sees the frame.
    FLOG_Flush();
    bool written;
    {
        std::lock_guard<std::mutex> hold(FrameLock());
        written = WriteFrame(g_frameFd, text);
    }
    if (!written && logger) logger->Warn(L"SendStdoutMessage(): unable to write the message");
}

std::string ErrorMessageText(int code, const std::string& content) {
    return "{\"type\":\"error\",\"number\":" + std::to_string(code) +
           ",\"content\":" + QuoteString(content) + "}";
}

std::string DirectiveText(const std::string& content) {
    return "{\"type\":\"directive\",\"content\":" + QuoteString(content) + "}";
}

void SendErrorMessage(const int& code, const std::string& content) {
    SendStdoutMessage(ErrorMessageText(code, content));
}

void SendExtensionIDDirective() { SendStdoutMessage(DirectiveText("extensionID")); }

void SendUpgradingDirective() { SendStdoutMessage(DirectiveText("upgrading")); }

void SendUpgradingAxDirective() { SendStdoutMessage(DirectiveText("upgradingAx")); }

}  // namespace ORVBRENMARHOST_NAMESPACE
