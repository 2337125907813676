/*
 * Tests the process helpers that look at other processes: which pipe a descriptor is and which
 * process holds each end, start stamps and sessions, the running program's image even after its
 * file is removed, root-ownership checks on paths, and the seccomp mode. Children are forked and
 * parked on gate pipes whose write ends only the test closes, so each state holds still while it
 * is read; closing a gate ends the child's read, and WaitChild reaps it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/Processes.h"
#include "platform/Spawn.h"
#include "support/TestFiles.h"

namespace {

using orv::platform::FileTrust;
using orv::platform::Holding;
namespace fs = std::filesystem;

TEST(Processes, PipeEndsOfDescriptors) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Both ends of one pipe report the same inode; writeEnd tells which end a descriptor is.
    auto readEnd = orv::platform::PipeOfDescriptor(fds[0]);
    auto writeEnd = orv::platform::PipeOfDescriptor(fds[1]);
    ASSERT_TRUE(readEnd && writeEnd);
    EXPECT_EQ(readEnd->inode, writeEnd->inode);
    EXPECT_FALSE(readEnd->writeEnd);
    EXPECT_TRUE(writeEnd->writeEnd);

    std::string fifo = "/tmp/orv-fifo-" + std::to_string(getpid());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int named = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    int file = open(orv::platform::ExecutablePath().c_str(), O_RDONLY);
    EXPECT_FALSE(orv::platform::PipeOfDescriptor(named));  // a named FIFO is no browser pipe
    EXPECT_FALSE(orv::platform::PipeOfDescriptor(file));
    EXPECT_FALSE(orv::platform::PipeOfDescriptor(999));
    close(named);
    close(file);
    unlink(fifo.c_str());

    // The process holding the other end is found; the end's direction counts.
    EXPECT_EQ(orv::platform::ProcessHoldsPipeEnd(getpid(), *writeEnd), Holding::Holds);
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    auto gateRead = orv::platform::PipeOfDescriptor(gate[0]);
    auto gateWrite = orv::platform::PipeOfDescriptor(gate[1]);
    ASSERT_TRUE(gateRead && gateWrite);
    pid_t child = fork();
    if (child == 0) {
        close(gate[1]);
        // The child keeps the read end of fds and the gate's read end, so it holds exactly one end
        // of the pipe under test.
        close(fds[1]);  // keeps only the read end
        char c;
        (void)!read(gate[0], &c, 1);
        _exit(0);
    }
    close(gate[0]);
    // Wait until the child has closed its copy of the write end.
    for (int i = 0;
         i < 500 && orv::platform::ProcessHoldsPipeEnd(child, *writeEnd) != Holding::DoesNotHold;
         ++i)
        usleep(2000);
    // The loop above gives the child up to 500 tries 2 ms apart, about a second, to close its
    // write end before these checks.
    EXPECT_EQ(orv::platform::ProcessHoldsPipeEnd(child, *readEnd), Holding::Holds);
    EXPECT_EQ(orv::platform::ProcessHoldsPipeEnd(child, *writeEnd), Holding::DoesNotHold);
    // Several ends from one reading give the answers one at a time would.
    EXPECT_EQ(
        orv::platform::ProcessHoldsPipeEnds(child, {*writeEnd, *readEnd, *gateWrite, *gateRead}),
        (std::vector<Holding>{Holding::DoesNotHold, Holding::Holds, Holding::DoesNotHold,
                              Holding::Holds}));
    // Read while the child is still parked on the gate; its parent is this process.
    auto stamp = orv::platform::ReadProcessStamp(child);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->parent, getpid());
    // Closing the gate's only other write end ends the child's read, so it exits and WaitChild
    // reaps it.
    close(gate[1]);
    orv::platform::WaitChild(child);
    // Once reaped, the process is gone, so each end reads as Unreadable rather than DoesNotHold,
    // and no stamp can be read.
    EXPECT_EQ(orv::platform::ProcessHoldsPipeEnd(child, *readEnd), Holding::Unreadable);
    EXPECT_EQ(orv::platform::ProcessHoldsPipeEnds(child, {*readEnd, *writeEnd}),
              (std::vector<Holding>{Holding::Unreadable, Holding::Unreadable}));
    EXPECT_FALSE(orv::platform::ReadProcessStamp(child));
    close(fds[0]);
    close(fds[1]);
}

// A recorded session runs while its leader does, and, once the leader has
// ended, while anything it started there does; an id that names a process
// of another start time has been reused, and that session is over.
TEST(Processes, SessionsEndWithAllTheyStartedAndNotWithAReusedId) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);  // the member left behind comes back here
    int leaderGate[2], memberGate[2], told[2];
    ASSERT_EQ(pipe(leaderGate), 0);
    ASSERT_EQ(pipe(memberGate), 0);
    ASSERT_EQ(pipe(told), 0);
    pid_t leader = fork();
    if (leader == 0) {
        // Only this test holds the gates' write ends: each closes its gate.
        close(leaderGate[1]);
        close(memberGate[1]);
        // setsid makes the leader head of a new session, which the member it forks belongs to.
        setsid();
        pid_t member = fork();
        char byte;
        if (member == 0) {
            (void)!read(memberGate[0], &byte, 1);
            _exit(0);
        }
        (void)!write(told[1], &member, sizeof member);
        (void)!read(leaderGate[0], &byte, 1);
        _exit(0);
    }
    pid_t member = 0;
    // Only the leader knows its member's pid, so it sends it through told.
    ASSERT_EQ(read(told[0], &member, sizeof member), static_cast<ssize_t>(sizeof member));
    close(leaderGate[0]);
    close(memberGate[0]);
    auto stamp = orv::platform::ReadProcessStamp(leader);
    ASSERT_TRUE(stamp);
    // The leader's start time as recorded, the value SessionIsAlive checks the pid against.
    const unsigned long long start = stamp->startTime;

    struct Row {
        const char* name;
        unsigned long long recorded;
        bool alive;
    } running[] = {
        {"the leader", start, true},
        {"a leader started after the record", start - 1, false},
        {"a leader started before the record", start + 1, false},
    };
    // A recorded start off by one either way stands for a reused pid, so that session counts as
    // over even though the pid runs.
    for (const Row& row : running)
        EXPECT_EQ(orv::platform::SessionIsAlive(leader, row.recorded), row.alive) << row.name;

    close(leaderGate[1]);
    orv::platform::WaitChild(leader);
    EXPECT_TRUE(orv::platform::SessionIsAlive(leader, start)) << "its member still runs";
    close(memberGate[1]);
    // The member was reparented here through the subreaper setting, so this process can reap it.
    orv::platform::WaitChild(member);
    EXPECT_FALSE(orv::platform::SessionIsAlive(leader, start));
    // Pid 0 with start 0 names no session.
    EXPECT_FALSE(orv::platform::SessionIsAlive(0, 0));
    close(told[0]);
    close(told[1]);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(Processes, StampsAndImages) {
    auto self = orv::platform::ReadProcessStamp(getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->parent, getppid());
    EXPECT_GT(self->startTime, 0u);
    // Two reads of one running process give equal stamps.
    EXPECT_EQ(orv::platform::ReadProcessStamp(getpid()), self);

    // A command name may hold blanks, digits and parentheses of its own.
    int ready[2], gate[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(gate), 0);
    pid_t namedChild = fork();
    if (namedChild == 0) {
        close(gate[1]);
        prctl(PR_SET_NAME, ") 7 8 (x) 9", 0, 0, 0);
        (void)!write(ready[1], "r", 1);
        char c;
        (void)!read(gate[0], &c, 1);
        _exit(0);
    }
    char c;
    // Waits until the child has set its name, so the stamp below is read from the renamed process.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    auto named = orv::platform::ReadProcessStamp(namedChild);
    close(gate[1]);
    orv::platform::WaitChild(namedChild);
    ASSERT_TRUE(named);
    // The stamp must still give the right parent past a name built of blanks, digits and
    // parentheses.
    EXPECT_EQ(named->parent, getpid());
    // The child started after this process, so its start time is not earlier.
    EXPECT_GE(named->startTime, self->startTime);
    for (int fd : {ready[0], ready[1], gate[0]}) close(fd);

    int error = 0;
    auto image = orv::platform::ReadProcessImage(getpid(), &error);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->path, orv::platform::ExecutablePath());
    EXPECT_FALSE(image->deleted);
    // Pid 0 gives no image and sets the out error to ESRCH.
    EXPECT_FALSE(orv::platform::ReadProcessImage(0, &error));
    EXPECT_EQ(error, ESRCH);

    // A program whose file was removed while it runs: the kernel's mark is
    // reported apart, and the status is that of the running file.
    orvtest::TempFolder folder("orv-image");
    const std::string& dir = folder.Path();
    std::string copy = dir + "/sleeper";
    // A private copy of sleep, so its file can be removed while it runs without touching the
    // system's own.
    fs::copy_file("/bin/sleep", copy);
    chmod(copy.c_str(), 0755);
    orv::platform::SpawnOptions options;
    options.program = copy;
    options.argv = {"sleeper", "30"};
    options.closeOthers = false;
    const pid_t child = orv::platform::Spawn(options).pid;
    // The image is polled, up to about a second, until it shows the copy's path, since the child
    // may not have reached its exec yet.
    for (int i = 0; i < 500; ++i) {
        image = orv::platform::ReadProcessImage(child, &error);
        if (image && image->path == copy) break;
        usleep(2000);
    }
    ASSERT_TRUE(image);
    struct stat st {};
    // The file's status is taken before the unlink, to compare its inode with what is reported
    // after.
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    unlink(copy.c_str());
    image = orv::platform::ReadProcessImage(child, &error);
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->deleted);
    // The path comes back without the kernel's deletion mark, and the status still describes the
    // removed file.
    EXPECT_EQ(image->path, copy);
    EXPECT_EQ(image->file.st_ino, st.st_ino);
    orv::platform::KillChild(child);
}

TEST(Processes, RootControlOfFilesAndFolders) {
    // chown to another owner needs root, so the test stops early otherwise.
    ASSERT_EQ(geteuid(), 0u) << "the ownership cases need root";
    orvtest::TempFolder folder("orv-trust");
    const std::string& dir = folder.Path();
    std::string file = dir + "/tool";
    std::ofstream(file) << "x";
    struct Case {
        const char* what;
        mode_t folderMode;
        mode_t fileMode;
        uid_t owner;
        FileTrust expected;
    } cases[] = {
        {"root's", 0755, 0755, 0, FileTrust::Trusted},
        {"sticky folder", 01777, 0755, 0, FileTrust::Trusted},
        {"group may write the file", 0755, 0775, 0, FileTrust::WritableByOthers},
        {"others may write the file", 0755, 0757, 0, FileTrust::WritableByOthers},
        {"another owner", 0755, 0755, 65534, FileTrust::NotRootOwned},
        {"folder open to all", 0777, 0755, 0, FileTrust::FolderNotTrusted},
    };
    // Each case sets the folder mode, the owner and the file mode afresh, so no case depends on
    // the one before it.
    for (const Case& c : cases) {
        chmod(dir.c_str(), c.folderMode);
        ASSERT_EQ(chown(file.c_str(), c.owner, 0), 0);
        chmod(file.c_str(), c.fileMode);
        std::string resolved;
        EXPECT_EQ(orv::platform::CheckRootPath(file, &resolved), c.expected) << c.what;
        // The resolved path is filled only for a trusted file and left empty for every refusal.
        EXPECT_EQ(resolved.empty(), c.expected != FileTrust::Trusted) << c.what;
    }
    // Back to root's trusted state before the checks that follow.
    chmod(dir.c_str(), 0755);
    ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
    chmod(file.c_str(), 0755);
    // A folder is not a regular file, and a path with no file behind it is Unreadable.
    EXPECT_EQ(orv::platform::CheckRootPath(dir), FileTrust::NotRegularFile);
    EXPECT_EQ(orv::platform::CheckRootPath(dir + "/missing"), FileTrust::Unreadable);
    EXPECT_EQ(orv::platform::CheckRootFolders(dir), FileTrust::Trusted);

    // A folder owned by a user below root's folders.
    std::string sub = dir + "/user";
    fs::create_directory(sub);
    ASSERT_EQ(chown(sub.c_str(), 65534, 65534), 0);
    chmod(sub.c_str(), 0755);
    std::ofstream(sub + "/tool") << "x";
    chmod((sub + "/tool").c_str(), 0755);
    EXPECT_EQ(orv::platform::CheckRootPath(sub + "/tool"), FileTrust::FolderNotTrusted);
    // A link in root's folder to the user's file counts as its target.
    fs::create_symlink(sub + "/tool", dir + "/link");
    // Through the link the check lands in the user's folder, and ResolvedPath gives the link's
    // target.
    EXPECT_EQ(orv::platform::CheckRootPath(dir + "/link"), FileTrust::FolderNotTrusted);
    EXPECT_EQ(orv::platform::ResolvedPath(dir + "/link"), sub + "/tool");
}

TEST(Processes, SeccompModeOfThisProcess) {
    // The test process is expected to run under no seccomp mode.
    EXPECT_EQ(orv::platform::SeccompMode(), 0);
    // A filter cannot be taken back: a child takes one on and reports.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A one-instruction filter that allows every system call, so the child keeps running after
        // taking it.
        sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        sock_fprog program{1, &allow};
        // A process without the needed privilege must set no_new_privs before the kernel lets it
        // install a filter.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            _exit(3);
        // Exit 0 when the mode reads 2, the filter mode; 1 when it reads otherwise; 3 when the
        // filter could not be installed.
        _exit(orv::platform::SeccompMode() == 2 ? 0 : 1);
    }
    const std::optional<int> waited = orv::platform::WaitChild(child);
    ASSERT_TRUE(waited);
    const int status = *waited;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
