/*
 * Starts a child process in two steps. Prepare builds a Plan before any process exists: the slots,
 * the copies of handed-over descriptors placed above every slot, the free numbers between slots,
 * and the argv and envp arrays. SpawnDirect then gives that plan to posix_spawn as file actions.
 * When the child must end with its parent, SpawnTied forks instead, and RunChild applies the same
 * plan by hand and sends any errno through a close-on-exec pipe. OwnFds closes this process's
 * copies however the start ends. The remaining functions wait for, poll, stop and reap children,
 * build environments, and turn a wait status into an exit code.
 */
#include "platform/Spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

extern char** environ;

namespace orv::platform {

namespace {

// Extra descriptors must land at this number or higher.
constexpr int kFirstOther = STDERR_FILENO + 1;

// One descriptor of the child and what it becomes.
struct Slot {
    // Points into options or into the extras vector, so that vector must not reallocate while the
    // plan is in use.
    const ChildFd* what;
    int number;
};

// Descriptors this process opened for one start, closed however it ends.
class OwnFds {
  public:
    OwnFds() = default;
    OwnFds(const OwnFds&) = delete;
    OwnFds& operator=(const OwnFds&) = delete;
    // Closes whatever is still listed, so an early return from any step leaves no copy open here.
    ~OwnFds() {
        for (int fd : fds_) close(fd);
    }
    void Add(int fd) { fds_.push_back(fd); }
    // Removing the number before closing it keeps the destructor from closing it a second time,
    // after it may have been reused.
    void Close(int fd) {
        fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
        close(fd);
    }

  private:
    std::vector<int> fds_;
};

// Everything the child needs, made before it exists: after a fork only
// async-signal-safe calls may run.
struct Plan {
    std::vector<Slot> slots;
    std::vector<std::pair<int, int>> moves;  // copy above every slot -> slot
    std::vector<int> gaps;                   // numbers below `highest` that no slot takes
    int highest = STDERR_FILENO;
    std::vector<char*> argv;
    // This process's environment, unless options supplies one through envList.
    char* const* envp = environ;
    std::vector<char*> envList;
    const char* program = nullptr;
};

// Returns 0 or an errno value; nothing has started yet. Example: an extra target of 4 gives slots
// 0, 1, 2 and 4, highest 4, descriptor copies at 5 or above, and gaps {3}.
int Prepare(const SpawnOptions& options, std::vector<ChildFd>& extras, OwnFds& own, Plan& plan) {
    if (options.argv.empty()) return EINVAL;
    plan.slots = {{&options.stdIn, STDIN_FILENO},
                  {&options.stdOut, STDOUT_FILENO},
                  {&options.stdErr, STDERR_FILENO}};
    // Reserving up front keeps each slot's pointer to extras.back() valid as more extras are
    // pushed.
    extras.reserve(options.extraFds.size());
    for (const auto& [from, to] : options.extraFds) {
        // Targets 0 to 2 are refused, and so is a number that is already taken.
        if (to < kFirstOther) return EINVAL;
        for (const Slot& slot : plan.slots)
            if (slot.number == to) return EINVAL;
        extras.push_back(ChildFd::From(from));
        plan.slots.push_back({&extras.back(), to});
        plan.highest = std::max(plan.highest, to);
    }
    // Each handed-over descriptor is first copied above every slot, so that
    // filling one slot never overwrites a descriptor still to be handed over.
    for (const Slot& slot : plan.slots) {
        if (slot.what->kind != ChildFd::Kind::Descriptor) continue;
        // The copies are close-on-exec, so they vanish at exec; dup2 onto a slot gives a number
        // without that flag, so only the slot reaches the new program.
        const int copy = fcntl(slot.what->fd, F_DUPFD_CLOEXEC, plan.highest + 1);
        if (copy < 0) return errno;
        own.Add(copy);
        plan.moves.emplace_back(copy, slot.number);
    }
    for (int fd = kFirstOther; fd < plan.highest; ++fd) {
        if (std::none_of(plan.slots.begin(), plan.slots.end(),
                         [fd](const Slot& slot) { return slot.number == fd; }))
            plan.gaps.push_back(fd);
    }
    // argv points into the strings of options, so options must outlive the plan; exec needs the
    // closing null.
    for (const std::string& arg : options.argv) plan.argv.push_back(const_cast<char*>(arg.c_str()));
    plan.argv.push_back(nullptr);
    if (options.environment) {
        for (const std::string& entry : *options.environment)
            plan.envList.push_back(const_cast<char*>(entry.c_str()));
        plan.envList.push_back(nullptr);
        plan.envp = plan.envList.data();
    }
    // With no program given, argv[0] names the file to run.
    plan.program = options.program.empty() ? options.argv[0].c_str() : options.program.c_str();
    return 0;
}

const char* OpenPath(const ChildFd& what) {
    return what.kind == ChildFd::Kind::Null ? "/dev/null" : what.path.c_str();
}

int OpenFlags(const Slot& slot) {
    if (slot.what->kind == ChildFd::Kind::File) return slot.what->flags;
    // A Null slot opens /dev/null read-only as standard input and write-only otherwise; a File
    // slot uses its own flags.
    return slot.number == STDIN_FILENO ? O_RDONLY : O_WRONLY;
}

// Descriptor slots go through moves instead; any other kind leaves the child with whatever it
// inherits at that number.
bool Opened(const Slot& slot) {
    return slot.what->kind == ChildFd::Kind::Null || slot.what->kind == ChildFd::Kind::File;
}

SpawnResult SpawnDirect(const SpawnOptions& options, const Plan& plan) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // File actions run in the order they are added: moves, then opens, then closes, then chdir.
    // Because chdir comes last, relative File paths resolve against this process's folder.
    for (const auto& [copy, number] : plan.moves)
        posix_spawn_file_actions_adddup2(&actions, copy, number);
    for (const Slot& slot : plan.slots) {
        if (Opened(slot))
            posix_spawn_file_actions_addopen(&actions, slot.number, OpenPath(*slot.what),
                                             OpenFlags(slot), slot.what->mode);
    }
    if (options.closeOthers) {
        for (int fd : plan.gaps) posix_spawn_file_actions_addclose(&actions, fd);
        posix_spawn_file_actions_addclosefrom_np(&actions, plan.highest + 1);
    }
    if (!options.workingFolder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder.c_str());
    short flags = 0;
    sigset_t none;
    sigset_t all;
    // In the child, every signal goes back to its default action and the mask is emptied.
    if (options.resetSignals) {
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    }
    if (options.group == SpawnOptions::Group::NewSession) flags |= POSIX_SPAWN_SETSID;
    if (options.group == SpawnOptions::Group::NewGroup) {
        // Group 0 makes the child's own pid its process group.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
    SpawnResult result;
    result.error =
        options.searchPath
            ? posix_spawnp(&result.pid, plan.program, &actions, &attr, plan.argv.data(), plan.envp)
            : posix_spawn(&result.pid, plan.program, &actions, &attr, plan.argv.data(), plan.envp);
    if (result.error != 0) result.pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

void CloseRange(int first, int last) {
    // Skips an empty range, as when report is highest + 1 and nothing lies between them.
    if (first <= last) syscall(SYS_close_range, first, last, 0);
}

[[noreturn]] void FailChild(int report) {
    // errno is saved first because write may change it; _exit keeps the forked copy from running
    // this process's exit handlers.
    const int error = errno;
    [[maybe_unused]] ssize_t ignored = write(report, &error, sizeof error);
    _exit(127);
}

// The child's side of a start that must end with its parent; only
// async-signal-safe calls.
[[noreturn]] void RunChild(const SpawnOptions& options, const Plan& plan, pid_t parent,
                           int report) {
    // The parent may have ended before prctl took effect, and then no signal would ever come, so
    // the parent's pid is compared afterwards.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) FailChild(report);
    // No report is sent here: the parent that would read it is gone.
    if (getppid() != parent) _exit(127);
    if (options.resetSignals) {
        // Failures for signals that cannot be reset, such as SIGKILL, are ignored.
        for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    if (options.group == SpawnOptions::Group::NewSession && setsid() < 0) FailChild(report);
    if (options.group == SpawnOptions::Group::NewGroup && setpgid(0, 0) != 0) FailChild(report);
    for (const auto& [copy, number] : plan.moves)
        if (dup2(copy, number) < 0) FailChild(report);
    for (const Slot& slot : plan.slots) {
        if (!Opened(slot)) continue;
        const int fd = open(OpenPath(*slot.what), OpenFlags(slot), slot.what->mode);
        if (fd < 0) FailChild(report);
        // open takes the lowest free number, which can already be the slot's own.
        if (fd != slot.number) {
            if (dup2(fd, slot.number) < 0) FailChild(report);
            close(fd);
        }
    }
    if (options.closeOthers) {
        for (int fd : plan.gaps) close(fd);
        // The report is left open between the two ranges so that a later failure can still be
        // written; exec closes it because it is close-on-exec.
        CloseRange(plan.highest + 1, report - 1);
        CloseRange(report + 1, INT_MAX);
    }
    if (!options.workingFolder.empty() && chdir(options.workingFolder.c_str()) != 0)
        FailChild(report);
    if (options.searchPath)
        execvpe(plan.program, plan.argv.data(), plan.envp);
    else
        execve(plan.program, plan.argv.data(), plan.envp);
    FailChild(report);
}

SpawnResult SpawnTied(const SpawnOptions& options, const Plan& plan, OwnFds& own) {
    int fds[2];
    // On every early return, own closes whatever was opened so far.
    if (pipe2(fds, O_CLOEXEC) != 0) return {-1, errno};
    own.Add(fds[0]);
    own.Add(fds[1]);
    // The report's end sits above every slot, where the child keeps it open
    // until exec closes it.
    const int report = fcntl(fds[1], F_DUPFD_CLOEXEC, plan.highest + 1);
    if (report < 0) return {-1, errno};
    own.Add(report);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return {-1, errno};
    if (pid == 0) RunChild(options, plan, parent, report);
    // Also from here, so that nobody signals a group that is not there yet.
    if (options.group == SpawnOptions::Group::NewGroup) setpgid(pid, pid);
    // With the write ends closed here, exec shows as the end of the report.
    own.Close(report);
    own.Close(fds[1]);
    int error = 0;
    ssize_t got;
    // Blocks until the child writes an errno, or until every write end is closed by exec or exit.
    while ((got = read(fds[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    // Zero bytes, meaning end of file, shows the exec succeeded.
    if (got != static_cast<ssize_t>(sizeof error)) return {pid, 0};
    // A full int means the child failed before exec and exited with 127; it is reaped here.
    WaitChild(pid);
    return {-1, error};
}

}  // namespace

// extras, own and plan live here, so the slot pointers stay valid through the start, and own
// closes this process's copies once the child has its own.
SpawnResult Spawn(const SpawnOptions& options) {
    std::vector<ChildFd> extras;
    OwnFds own;
    Plan plan;
    if (const int error = Prepare(options, extras, own, plan); error != 0) return {-1, error};
    // Only the tied path needs fork, for PR_SET_PDEATHSIG; otherwise posix_spawn does the work.
    return options.endWithParent ? SpawnTied(options, plan, own) : SpawnDirect(options, plan);
}

std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& changes) {
    std::map<std::string, std::string> all;
    // Entries without '=' are dropped, and a repeated name keeps its last value; changes then
    // override. Example: PATH=/bin with changes {A: 1, PATH: /x} gives A=1 and PATH=/x, sorted by
    // name.
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::size_t equals = text.find('=');
        if (equals != std::string::npos) all[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : changes) all[name] = value;
    std::vector<std::string> entries;
    entries.reserve(all.size());
    for (const auto& [name, value] : all) entries.push_back(name + "=" + value);
    return entries;
}

std::optional<int> WaitChild(pid_t pid, bool traced) {
    int status = 0;
    pid_t done;
    // With traced, __WALL waits for clone children too. EINTR is retried, and any other failure
    // gives nullopt.
    while ((done = waitpid(pid, &status, traced ? __WALL : 0)) < 0 && errno == EINTR) {
    }
    if (done != pid) return std::nullopt;
    return status;
}

std::optional<int> PollChild(pid_t pid) {
    int status = 0;
    pid_t done;
    while ((done = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    // nullopt both while the child still runs and when waitpid fails.
    if (done != pid) return std::nullopt;
    return status;
}

bool ChildRuns(pid_t pid) {
    pid_t done;
    // A child that has ended is reaped here and its status lost, so a later WaitChild on it fails.
    while ((done = waitpid(pid, nullptr, WNOHANG)) < 0 && errno == EINTR) {
    }
    return done == 0;
}

std::optional<int> WaitChildFor(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done;
        while ((done = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (done == pid) return status;
        // A grandchild becomes a child of a subreaper only when its parent
        // ends, so not being a child yet is waited out too.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Polls every 5 ms; a limit of 0 gives a single check.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::optional<int> KillChild(pid_t pid) {
    // kill with 0 or a negative pid would signal a whole group or every process, so those are
    // refused.
    if (pid <= 0) return std::nullopt;
    kill(pid, SIGKILL);
    return WaitChild(pid);
}

std::optional<int> StopChild(pid_t pid, int signal, std::chrono::milliseconds grace) {
    if (pid <= 0) return std::nullopt;
    kill(pid, signal);
    // A child that ends within grace returns its status; otherwise it is killed and waited for
    // without limit.
    if (std::optional<int> status = WaitChildFor(pid, grace)) return status;
    return KillChild(pid);
}

int ReapEndedChildren(pid_t group) {
    int reaped = 0;
    for (;;) {
        // A positive group reaps only children in that process group; otherwise any child is
        // reaped.
        const pid_t done = waitpid(group > 0 ? -group : -1, nullptr, WNOHANG);
        if (done > 0) {
            ++reaped;
        } else if (done < 0 && errno == EINTR) {
            continue;
        } else {
            // A result of 0 (children still running) or an error such as ECHILD ends the loop.
            return reaped;
        }
    }
}

bool HasNoChildren() {
    // WNOWAIT: asking must not reap a child that has ended, which its
    // owner still waits for.
    siginfo_t info{};
    int rc;
    while ((rc = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
    }
    // rc 0 means some child exists, whether ended or not; only ECHILD proves there is none.
    return rc < 0 && errno == ECHILD;
}

int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A signal death follows the shell's rule, so SIGKILL (9) gives 137; a stopped or continued
    // status gives -1.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace orv::platform
