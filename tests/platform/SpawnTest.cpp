/*
 * Tests the process-start layer: Spawn with SpawnOptions, and the helpers that wait for, stop and
 * reap children. Capture runs a program with its stdout on a pipe and returns its output, wait
 * status and start error. Shell builds a /bin/sh -c start. The parameterised suite runs every case
 * twice, once plain and once with endWithParent set. The later tests drive WaitChild, StopChild
 * and ReapEndedChildren. Each test reaps the children it starts, and the last HasNoChildren check
 * depends on that.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/Spawn.h"
#include "support/Descriptors.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

namespace {

using orv::platform::ChildFd;
using orv::platform::Spawn;
using orv::platform::SpawnOptions;
namespace fs = std::filesystem;

// status stays -1 when the start failed or no wait status came back; error holds the start's error
// number, 0 on success.
struct Outcome {
    int status = -1;
    std::string output;
    int error = 0;
};

// Gives the raw wait status, or -1 when WaitChild yields nothing.
int Reap(pid_t pid) { return orv::platform::WaitChild(pid).value_or(-1); }

// Runs the program with its stdout on a pipe and returns what it wrote.
Outcome Capture(SpawnOptions options) {
    // O_CLOEXEC keeps the pipe out of the child except through the stdOut mapping.
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    options.stdOut = ChildFd::From(fds[1]);
    const auto started = Spawn(options);
    // The parent's write end must be closed before reading, or ReadToEnd would never see end of
    // file after the child exits.
    close(fds[1]);
    Outcome run;
    run.error = started.error;
    if (started) {
        // Output is drained before reaping, so a child that fills the pipe cannot block the wait.
        run.output = orvtest::ReadToEnd(fds[0]);
        run.status = Reap(started.pid);
    }
    close(fds[0]);
    return run;
}

SpawnOptions Shell(const std::string& script, bool tied) {
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", script};
    options.endWithParent = tied;
    return options;
}

// A field of /proc/<pid>/stat after the command name.
long StatField(const std::string& stat, int field) {
    // The command name in parentheses may hold spaces or ')', so parsing starts two characters
    // past the last ')'. The next word is field 3. For "12 (cat) S 1 12 12" the loop reads S, then
    // 1, and returns 12 for field 5.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string word;
    for (int i = 3; i <= field; ++i) rest >> word;
    return std::stol(word);
}

// Returns the text after "Name:" up to the newline, with leading blanks and tabs removed, or an
// empty string when the name is absent.
std::string StatusLine(const std::string& status, const std::string& name) {
    const auto at = status.find(name + ":");
    if (at == std::string::npos) return {};
    const auto end = status.find('\n', at);
    std::string value = status.substr(at + name.size() + 1, end - at - name.size() - 1);
    return value.substr(value.find_first_not_of(" \t"));
}

// Every behaviour holds both for a plain start and one tied to its parent,
// which takes another road.
class SpawnTest : public ::testing::TestWithParam<bool> {
  protected:
    bool Tied() const { return GetParam(); }
};

TEST_P(SpawnTest, DescriptorsAreMappedAndOthersClosed) {
    // A descriptor this process leaks to any child it forks...
    const int leaked = fcntl(STDERR_FILENO, F_DUPFD, 40);
    ASSERT_GE(leaked, 40);
    // ...and two pipes, one handed to the number the other already has.
    int first[2], second[2];
    ASSERT_EQ(pipe2(first, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(second, O_CLOEXEC), 0);
    SpawnOptions options =
        Shell("echo one >&" + std::to_string(first[1]) + "; echo two >&" +
                  std::to_string(second[1]) + "; [ -e /proc/self/fd/" + std::to_string(leaked) +
                  " ] && echo leaked; read line; " + "echo \"in:$line\"",
              Tied());
    options.stdIn = ChildFd::Null();
    // Each pair puts the first descriptor at the second number in the child. The two targets are
    // swapped, so each target is also the other pair's source. The shell's "one" therefore lands
    // in the second pipe and "two" in the first.
    options.extraFds = {{second[1], first[1]}, {first[1], second[1]}};
    const Outcome run = Capture(options);
    // The parent drops its write ends so the reads below end once the child has gone.
    close(leaked);
    close(first[1]);
    close(second[1]);
    EXPECT_EQ(run.error, 0);
    // stdin is the null device, so read gets end of file and $line is empty. The absence of
    // "leaked" shows the descriptor at 40 or above was closed.
    EXPECT_EQ(run.output, "in:\n");
    EXPECT_EQ(orvtest::ReadToEnd(first[0]), "two\n");
    EXPECT_EQ(orvtest::ReadToEnd(second[0]), "one\n");
    close(first[0]);
    close(second[0]);

    // Without closing, a descriptor that is not close-on-exec stays.
    const int kept = fcntl(STDERR_FILENO, F_DUPFD, 40);
    // This duplicate is also not close-on-exec; with closeOthers off it must reach the child.
    options = Shell("[ -e /proc/self/fd/" + std::to_string(kept) + " ] && echo kept", Tied());
    options.closeOthers = false;
    EXPECT_EQ(Capture(options).output, "kept\n");
    close(kept);
}

TEST_P(SpawnTest, FilesEnvironmentAndFolder) {
    orvtest::TempFolder dir;
    const std::string log = dir.File("err.log");
    SpawnOptions options = Shell("echo \"$ORV_A:${ORV_B-unset}:$(pwd)\"; echo oops >&2", Tied());
    // A given environment replaces the inherited one, so ORV_B is unset in the child.
    options.environment = std::vector<std::string>{"ORV_A=ä ö"};
    options.workingFolder = dir.Path();
    options.stdErr = ChildFd::File(log, O_WRONLY | O_CREAT | O_APPEND);
    EXPECT_EQ(Capture(options).output, "ä ö:unset:" + fs::canonical(dir.Path()).string() + "\n");
    // The second Capture appends to the log again, which is why the log holds "oops" twice.
    EXPECT_EQ(Capture(options).status, 0);
    EXPECT_EQ(orvtest::ReadFile(log), "oops\noops\n");

    // With no environment given, the child inherits the parent's, including this variable.
    orvtest::ScopedEnv inherited("ORV_B", "inherited");
    options = Shell("echo \"${ORV_A-unset}:$ORV_B:$ORV_C\"", Tied());
    EXPECT_EQ(Capture(options).output, "unset:inherited:\n");
    // The result shows EnvironmentWith keeps inherited variables, overrides ORV_B and adds ORV_C.
    options.environment = orv::platform::EnvironmentWith({{"ORV_C", "set"}, {"ORV_B", "changed"}});
    EXPECT_EQ(Capture(options).output, "unset:changed:set\n");
}

TEST_P(SpawnTest, SignalsAndSessions) {
    sigset_t usr1, before;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // Blocking SIGUSR1 and ignoring SIGPIPE here gives the child a signal mask and disposition it
    // would inherit. The resetSignals run must show both cleared.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);

    SpawnOptions options;
    options.argv = {"/bin/cat", "/proc/self/status"};
    options.endWithParent = Tied();
    const std::string inherited = Capture(options).output;
    options.resetSignals = true;
    const std::string reset = Capture(options).output;
    // The parent's mask and SIGPIPE handling are restored before any assertion can fail.
    sigaction(SIGPIPE, &previous, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // SigBlk and SigIgn are hex masks in which signal n is bit n-1.
    const unsigned long pipeBit = 1ul << (SIGPIPE - 1);
    EXPECT_NE(std::stoul(StatusLine(inherited, "SigBlk"), nullptr, 16), 0u);
    EXPECT_NE(std::stoul(StatusLine(inherited, "SigIgn"), nullptr, 16) & pipeBit, 0u);
    EXPECT_EQ(std::stoul(StatusLine(reset, "SigBlk"), nullptr, 16), 0u);
    EXPECT_EQ(std::stoul(StatusLine(reset, "SigIgn"), nullptr, 16) & pipeBit, 0u);

    // pgrp is field 5 and session field 6; the child's pid is its own stat's.
    options = SpawnOptions{};
    options.argv = {"/bin/cat", "/proc/self/stat"};
    options.endWithParent = Tied();
    const std::string same = Capture(options).output;
    EXPECT_EQ(StatField(same, 5), getpgrp());
    EXPECT_EQ(StatField(same, 6), getsid(0));
    options.group = SpawnOptions::Group::NewGroup;
    const std::string group = Capture(options).output;
    // std::stol reads the leading pid from the child's own stat. In a new group the process group
    // equals that pid while the session stays the parent's.
    EXPECT_EQ(StatField(group, 5), std::stol(group));
    EXPECT_EQ(StatField(group, 6), getsid(0));
    options.group = SpawnOptions::Group::NewSession;
    const std::string session = Capture(options).output;
    // A new session makes the child lead both its group and its session.
    EXPECT_EQ(StatField(session, 5), std::stol(session));
    EXPECT_EQ(StatField(session, 6), std::stol(session));
}

TEST_P(SpawnTest, FailuresToStartAreErrorNumbers) {
    orvtest::TempFolder dir;
    const std::string plain = dir.File("not-a-program");
    // The file gets content but no execute permission, so starting it fails with EACCES.
    std::ofstream(plain) << "#!/bin/sh\n";
    struct Case {
        std::vector<std::string> argv;
        bool searchPath;
        std::vector<std::pair<int, int>> extra;
        std::string folder;
        int error;
    };
    const Case cases[] = {
        {{"/nonexistent/program"}, false, {}, "", ENOENT},
        {{"true"}, false, {}, "", ENOENT},  // no PATH search unless asked
        {{"true"}, true, {}, "", 0},
        {{"orv-no-such-program"}, true, {}, "", ENOENT},
        {{plain}, false, {}, "", EACCES},
        {{"/bin/true"}, false, {}, "/nonexistent/folder", ENOENT},
        {{"/bin/true"},
         false,
         {{STDERR_FILENO, 1}},
         "",
         EINVAL},  // the standard ones are set apart
        {{"/bin/true"}, false, {{STDERR_FILENO, 7}, {STDERR_FILENO, 7}}, "", EINVAL},
        {{"/bin/true"}, false, {{9999, 7}}, "", EBADF},
        {{}, false, {}, "", EINVAL},
    };
    // Every failed start must report pid -1. Every successful one is reaped and must exit with 0.
    for (const Case& c : cases) {
        SpawnOptions options;
        options.argv = c.argv;
        options.searchPath = c.searchPath;
        options.extraFds = c.extra;
        options.workingFolder = c.folder;
        options.endWithParent = Tied();
        const auto started = Spawn(options);
        const std::string name = c.argv.empty() ? "(none)" : c.argv[0];
        EXPECT_EQ(started.error, c.error) << name << " " << c.folder;
        EXPECT_EQ(static_cast<bool>(started), c.error == 0) << name;
        if (started)
            EXPECT_EQ(WEXITSTATUS(Reap(started.pid)), 0);
        else
            EXPECT_EQ(started.pid, -1) << name;
    }
    SpawnOptions file;
    file.argv = {"/bin/true"};
    // A stdout file that cannot be opened is reported through the start's error number.
    file.stdOut = ChildFd::File("/nonexistent/folder/out", O_WRONLY | O_CREAT);
    file.endWithParent = Tied();
    EXPECT_EQ(Spawn(file).error, ENOENT);
}

// Names the two runs of each case Plain and Tied.
INSTANTIATE_TEST_SUITE_P(Roads, SpawnTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& road) {
                             return road.param ? "Tied" : "Plain";
                         });

// The thread that started the child ends at join while the process goes on. The tied child must
// then die by SIGKILL; otherwise Reap would wait out the 30 second sleep.
TEST(Spawn, TiedChildEndsWithItsThread) {
    pid_t child = -1;
    std::thread([&] {
        SpawnOptions options;
        options.argv = {"/bin/sleep", "30"};
        options.endWithParent = true;
        child = Spawn(options).pid;
    }).join();
    ASSERT_GT(child, 0);
    const int status = Reap(child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// Starts an untied shell and returns its pid even on failure, after reporting the error number.
pid_t Start(const std::string& script) {
    const orv::platform::SpawnResult started = Spawn(Shell(script, false));
    EXPECT_TRUE(started) << started.error;
    return started.pid;
}

TEST(ChildWait, ARunningChildIsWaitedForWithinItsTimeAndThenStopped) {
    using namespace std::chrono_literals;
    using namespace orv::platform;
    struct Case {
        const char* name;
        const char* script;
        int signal;    // what StopChild sends first
        int exitCode;  // as ExitCodeOf gives it
    };
    // Exit codes for deaths by signal are 128 plus the signal. StopChild sends the given signal,
    // waits up to the grace time, then kills. An ignored TERM therefore ends as 128 + SIGKILL.
    const Case cases[] = {
        {"ends on the signal", "exec sleep 30", SIGTERM, 128 + SIGTERM},
        // An ignored signal stays ignored across exec, so the grace runs out.
        {"ignores it", "trap '' TERM; exec sleep 30", SIGTERM, 128 + SIGKILL},
        {"exits on it", "trap 'exit 7' TERM; while :; do sleep 0.05; done", SIGTERM, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = Start(c.script);
        ASSERT_GT(pid, 0);
        // Before stopping, the child must count as running, and neither a poll nor a 100 ms wait
        // may return a status.
        EXPECT_TRUE(ChildRuns(pid));
        EXPECT_FALSE(PollChild(pid));
        EXPECT_FALSE(WaitChildFor(pid, 100ms));
        // Let the shell set its trap before it is signalled.
        std::this_thread::sleep_for(100ms);
        const auto before = std::chrono::steady_clock::now();
        const std::optional<int> status = StopChild(pid, c.signal, 1s);
        ASSERT_TRUE(status);
        EXPECT_EQ(ExitCodeOf(*status), c.exitCode);
        EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
        // Reaped once: it is no child to wait for any more.
        EXPECT_FALSE(ChildRuns(pid));
        EXPECT_FALSE(WaitChild(pid));
        // StopChild already reaped the child, so a further wait fails with ECHILD.
        EXPECT_EQ(errno, ECHILD);
        EXPECT_FALSE(KillChild(pid));
    }
}

TEST(ChildWait, EndedChildrenAreReapedByGroup) {
    using namespace std::chrono_literals;
    using namespace orv::platform;
    SpawnOptions lead = Shell("sleep 30", false);
    lead.group = SpawnOptions::Group::NewGroup;
    const SpawnResult leader = Spawn(lead);
    ASSERT_TRUE(leader);
    const pid_t quick = Start("exit 3");
    ASSERT_GT(quick, 0);
    EXPECT_FALSE(HasNoChildren());
    // The quick one is outside the leader's group: reaping that group leaves it.
    kill(-leader.pid, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int reaped = 0;
    while (reaped == 0 && std::chrono::steady_clock::now() < deadline) {
        // Only ended children in the leader's group are reaped. The loop retries until the kill
        // takes effect or 10 seconds pass.
        reaped = ReapEndedChildren(leader.pid);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(reaped, 1);
    // The quick child exited long ago but was left unreaped, so its status 3 is still there to
    // collect.
    const std::optional<int> status = WaitChildFor(quick, 10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(ExitCodeOf(*status), 3);
    // With the rest reaped, a reap over all children finds none.
    EXPECT_EQ(ReapEndedChildren(), 0);
    EXPECT_TRUE(HasNoChildren());
}

}  // namespace
