// The platform's whole write and file replacement: a write that signals cut
// short is carried on to the last byte, and a replaced file is the old one
// or the new one, with the mode it should have, never a part.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/Files.h"
#include "support/TestFiles.h"

namespace {

using orv::platform::ReplaceFile;
using orv::platform::ReplaceOptions;
using orv::platform::ReplaceStep;
using orv::platform::WriteAll;

// Counts SIGALRM deliveries, so the test can show that the timer really reached the writer while
// it wrote.
std::atomic<int> g_alarms{0};
void CountAlarm(int) { g_alarms.fetch_add(1, std::memory_order_relaxed); }

// Keeps the permission bits with setuid, setgid and sticky and masks off the file type, so the
// result compares directly with the octal modes in the cases.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(PlatformFiles, WriteAllCarriesOnThroughSignalsAndShortWrites) {
    // A pipe holds 64 KiB: a 4 MiB write blocks, and a timer without
    // SA_RESTART interrupts it, before any byte (EINTR) or after some (a
    // short write), while the reader drains it in small pieces.
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    std::string sent(4 << 20, '\0');
    // A pattern that changes along the whole 4 MiB, so a piece lost, repeated or written out of
    // order makes the final comparison fail.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 + i / 4099);

    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    // The reader is spared the alarms, so that the writer takes them all.
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    std::string received;
    // A new thread takes the signal mask of the thread that creates it, so blocking SIGALRM just
    // before this and unblocking it just after leaves only the writer to take the alarms.
    std::thread reader([&] {
        char piece[4096];
        for (;;) {
            const ssize_t n = read(pipes[0], piece, sizeof piece);
            if (n <= 0) break;
            received.append(piece, static_cast<size_t>(n));
            // After about every 256 KiB read the reader pauses 2 ms, so the pipe fills and the
            // writer is blocked often enough for the timer to catch it.
            if (received.size() % (256 << 10) < sizeof piece) usleep(2000);
        }
    });
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);

    struct sigaction action {
    }, old{};
    // sa_flags stays zero, so SA_RESTART is off and an interrupted write returns to WriteAll
    // instead of being restarted by the kernel.
    action.sa_handler = CountAlarm;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
    // Fires first after 500 microseconds and then every 500; the all-zero none stops the timer
    // before the old handler is put back.
    itimerval every{{0, 500}, {0, 500}}, none{};
    setitimer(ITIMER_REAL, &every, nullptr);
    const bool written = WriteAll(pipes[1], sent.data(), sent.size());
    setitimer(ITIMER_REAL, &none, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    // Closing the write end gives the reader end of file, its read returns 0 and the thread leaves
    // its loop, so join can return.
    close(pipes[1]);
    reader.join();
    close(pipes[0]);

    EXPECT_TRUE(written);
    EXPECT_GT(g_alarms.load(), 0) << "no write was interrupted";
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

TEST(PlatformFiles, WriteAllReportsWhatTheDescriptorRefuses) {
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    close(pipes[0]);
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    // With SIGPIPE ignored, a write to a pipe whose read end is closed fails with EPIPE instead of
    // ending the test process.
    sigaction(SIGPIPE, &ignore, &old);
    errno = 0;
    EXPECT_FALSE(WriteAll(pipes[1], "x", 1));
    EXPECT_EQ(errno, EPIPE);
    sigaction(SIGPIPE, &old, nullptr);
    close(pipes[1]);
    // With zero bytes to write, WriteAll is expected to succeed without using the descriptor, so
    // even -1 passes.
    EXPECT_TRUE(WriteAll(-1, "", 0));
}

TEST(PlatformFiles, ReplaceFileGivesTheModeEachCallerAsks) {
    orvtest::TempFolder folder;
    const std::string path = folder.File("file");
    auto writes = [](const std::string& text) {
        return [text](int fd) { return WriteAll(fd, text.data(), text.size()); };
    };
    struct Case {
        const char* what;
        mode_t before;  // 0: no file there yet
        ReplaceOptions options;
        mode_t after;
    };
    ReplaceOptions exact;
    exact.mode = 0640;
    exact.exactMode = true;
    ReplaceOptions kept = exact;
    // keepMode takes an existing file's mode bounded by keptModes: 0777 within 0755 gives 0755;
    // with no file there, the exact 0640 is used.
    kept.keepMode = true;
    kept.keptModes = 0755;
    // umask 0027 clears group write and all of others' bits wherever the umask applies; the old
    // mask is put back after the loop.
    const mode_t mask = umask(0027);
    const Case cases[] = {
        {"a new file, the umask applied", 0, ReplaceOptions{}, 0640},
        {"a new file, exactly", 0, exact, 0640},
        {"an existing file's mode kept, within its bounds", 0777, kept, 0755},
        {"the new mode for a file not kept", 0600, exact, 0640},
        {"a new file where a mode would be kept", 0, kept, 0640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with nothing at the path, or with a file of the case's mode when before
        // is nonzero.
        unlink(path.c_str());
        if (c.before) {
            orvtest::WriteFile(path, "old");
            chmod(path.c_str(), c.before);
        }
        // The temporary is made from the template, the path plus ".XXXXXX", in the same folder as
        // the file.
        const auto done = ReplaceFile(AT_FDCWD, path, path + ".XXXXXX", c.options, writes("new"));
        EXPECT_TRUE(done);
        EXPECT_EQ(orvtest::ReadFile(path), "new");
        EXPECT_EQ(ModeOf(path), c.after);
        // The six X's are filled in place, so the reported temporary is exactly 7 characters
        // longer than the path, and it must be gone once the rename is done.
        EXPECT_EQ(done.temporary.size(), path.size() + 7);
        EXPECT_FALSE(orvtest::Exists(done.temporary));
    }
    umask(mask);
}

TEST(PlatformFiles, ReplaceFileKeepsTheOldFileOnAFailure) {
    orvtest::TempFolder folder;
    const std::string path = folder.File("file");
    orvtest::WriteFile(path, "old");
    auto only = [&](const std::string& kept) {
        EXPECT_EQ(orvtest::ReadFile(path), "old");
        EXPECT_EQ(orvtest::ReadFile(folder.File("left")), kept);
    };

    // A fill that fails or throws leaves no temporary.
    auto failed = ReplaceFile(AT_FDCWD, path, folder.File("left"), {}, [](int fd) {
        // Some bytes reach the temporary before the fill fails, so the cleanup has to remove a
        // file that is not empty.
        WriteAll(fd, "part", 4);
        errno = ENOSPC;
        return false;
    });
    // The result names the step that failed and the errno the fill left, here Write and ENOSPC.
    EXPECT_EQ(failed.failed, ReplaceStep::Write);
    EXPECT_EQ(failed.error, ENOSPC);
    EXPECT_FALSE(orvtest::Exists(folder.File("left")));
    // An exception from the fill passes through ReplaceFile as it is and still leaves no
    // temporary.
    EXPECT_THROW(ReplaceFile(AT_FDCWD, path, folder.File("left"), {},
                             [](int) -> bool { throw std::runtime_error("fill"); }),
                 std::runtime_error);
    EXPECT_FALSE(orvtest::Exists(folder.File("left")));
    only("");

    // A temporary name already taken is not written through.
    orvtest::WriteFile(folder.File("left"), "someone's");
    // The temporary's name exists already, so creation fails with EEXIST, and the other file keeps
    // its text.
    auto taken = ReplaceFile(AT_FDCWD, path, folder.File("left"), {}, [](int) { return true; });
    EXPECT_EQ(taken.failed, ReplaceStep::Create);
    EXPECT_EQ(taken.error, EEXIST);
    only("someone's");
}

TEST(PlatformFiles, ReplaceFileReplacesALinkInsteadOfFollowingIt) {
    orvtest::TempFolder folder;
    orvtest::WriteFile(folder.File("elsewhere"), "kept");
    ASSERT_EQ(symlink(folder.File("elsewhere").c_str(), folder.File("name").c_str()), 0);
    // The names below are relative to this folder descriptor instead of AT_FDCWD.
    const int dir = open(folder.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ReplaceOptions locked;
    locked.lockTemporary = true;
    locked.sync = true;
    EXPECT_TRUE(ReplaceFile(dir, "name", ".name.tmp", locked,
                            [](int fd) { return WriteAll(fd, "new", 3); }));
    close(dir);
    struct stat st {};
    // lstat looks at the name itself: it must now be a regular file, while the link's old target
    // keeps its text.
    ASSERT_EQ(lstat(folder.File("name").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(orvtest::ReadFile(folder.File("name")), "new");
    EXPECT_EQ(orvtest::ReadFile(folder.File("elsewhere")), "kept");
    EXPECT_FALSE(orvtest::Exists(folder.File(".name.tmp")));
}

}  // namespace
