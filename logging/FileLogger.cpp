#include "logging/FileLogger.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "platform/Files.h"
#include "platform/Utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr unsigned kCheckWord1 = 60;
constexpr unsigned kCheckWord2 = 0x3D5ECCFD;

struct FLOG_Record {
    unsigned check1 = kCheckWord1;
    unsigned check2 = kCheckWord2;
    int level = 0;
    std::string path;
    std::string name;  // UTF-8 of the logger name
};

std::string g_logFilePath;
int g_logLevel = 0;
std::mutex g_logFileMutex;

// Handles are checked against the records this logger made, so a stray
// pointer is ignored without ever being read.
std::unordered_set<const void*> g_liveRecords;
std::mutex g_liveRecordsMutex;

#if defined(__SSE2__)
static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32");

// Copies the printable ASCII (0x20-0x7E) at the start of `text`, eight
// characters a step, and returns how many it copied: a multiple of eight,
// stopping before the first step that holds anything else.
std::size_t CopyPrintable(const wchar_t* text, std::size_t length, char* out) {
    const __m128i below = _mm_set1_epi32(0x1F);
    const __m128i above = _mm_set1_epi32(0x7F);
    std::size_t done = 0;
    for (; done + 8 <= length; done += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + done));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + done + 4));
        // Signed compares: values above 0x7FFFFFFF count as negative.
        const __m128i printable =
            _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi32(a, below), _mm_cmplt_epi32(a, above)),
                          _mm_and_si128(_mm_cmpgt_epi32(b, below), _mm_cmplt_epi32(b, above)));
        if (_mm_movemask_epi8(printable) != 0xFFFF) break;
        const __m128i words = _mm_packs_epi32(a, b);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + done), _mm_packus_epi16(words, words));
    }
    return done;
}
#else
std::size_t CopyPrintable(const wchar_t*, std::size_t, char*) { return 0; }
#endif

// Wide text is UTF-32 here; anything that is not a Unicode scalar value
// becomes U+FFFD so the file always holds valid UTF-8. Control characters are
// escaped, so that no text can start a line of its own: only line feeds that
// end the text stay as they are.
void AppendUtf8(std::string& out, const wchar_t* text, std::size_t length) {
    static const char hex[] = "0123456789ABCDEF";
    std::size_t kept = length;
    while (kept > 0 && text[kept - 1] == L'\n') --kept;
    std::size_t used = out.size();
    out.resize(used + 6 * length);
    char* p = out.data() + used;
    for (std::size_t i = 0; i < length;) {
        // Runs of printable ASCII go eight characters a step; the step that
        // holds anything else goes one character at a time.
        const std::size_t run = CopyPrintable(text + i, length - i, p);
        p += run;
        i += run;
        const std::size_t stop = std::min(length, i + 8);
        for (; i < stop; ++i) {
            auto c = static_cast<unsigned long>(text[i]);
            // Printable ASCII, nearly every character of a line, goes as it is.
            if (c - 0x20 < 0x5F) {
                *p++ = static_cast<char>(c);
                continue;
            }
            if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
            if (i < kept && c != '\t' && (c < 0x20 || (c >= 0x7F && c < 0xA0))) {
                *p++ = '\\';
                if (c == '\n') {
                    *p++ = 'n';
                } else if (c == '\r') {
                    *p++ = 'r';
                } else if (c < 0x80) {
                    *p++ = 'x';
                    *p++ = hex[c >> 4];
                    *p++ = hex[c & 0xF];
                } else {
                    *p++ = 'u';
                    *p++ = '0';
                    *p++ = '0';
                    *p++ = hex[c >> 4];
                    *p++ = hex[c & 0xF];
                }
            } else {
                p = orv::platform::PutUtf8(p, c);
            }
        }
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
}

void AppendUtf8(std::string& out, const wchar_t* text) { AppendUtf8(out, text, std::wcslen(text)); }

FLOG_Record* LiveRecord(void* handle) {
    if (!handle) return nullptr;
    std::lock_guard<std::mutex> lock(g_liveRecordsMutex);
    if (!g_liveRecords.count(handle)) return nullptr;
    auto* record = static_cast<FLOG_Record*>(handle);
    if (record->check1 != kCheckWord1 || record->check2 != kCheckWord2) return nullptr;
    return record;
}

const char* LevelName(int level) {
    switch (level) {
        case FLOG_LEVEL_FATAL:
            return "FATAL";
        case FLOG_LEVEL_ERROR:
            return "ERROR";
        case FLOG_LEVEL_WARN:
            return "WARN";
        case FLOG_LEVEL_INFO:
            return "INFO";
        case FLOG_LEVEL_DEBUG:
            return "DEBUG";
        default:
            return "???";
    }
}

// The log file stays open between lines: on Linux an open descriptor blocks
// neither readers nor the start-up trim. Before each write the path is looked
// up again, so a file that was removed, renamed or replaced is reopened (and
// created anew) just as if every line opened the path. Guarded by
// g_logFileMutex.
struct OpenLogFile {
    std::string path;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    // What this process knows of the file's size: its size when it was
    // opened or last looked at, plus what was written since.
    off_t size = 0;
    off_t writtenSinceLook = 0;
};
OpenLogFile g_openLog;

// Past g_maxFileSize the file is cut to its last g_keptAfterTrim bytes; 0
// means no limit.
off_t g_maxFileSize = 0;
off_t g_keptAfterTrim = 0;
// Other processes append to the same file: the real size is looked up again
// after this many bytes of this process's own lines.
constexpr off_t kLookAgainBytes = 1 << 20;

// The descriptor a fatal signal's handler writes pending lines to.
std::atomic<int> g_signalFd{-1};

void CloseLogFile() {
    g_signalFd = -1;
    if (g_openLog.fd >= 0) close(g_openLog.fd);
    g_openLog = OpenLogFile{};
}

// The descriptor for `path`, or -1 when the file cannot be opened. Only a
// regular file is used: a link is not followed, and a FIFO or a device at
// the path neither blocks the open nor receives lines.
// The identity of the file at `path`. Only the inode is asked for: asking for
// its times would make every later write update them at full precision.
bool SameFile(const std::string& path, dev_t device, ino_t inode) {
    struct statx now {};
    return statx(AT_FDCWD, path.c_str(), 0, STATX_INO, &now) == 0 &&
           makedev(now.stx_dev_major, now.stx_dev_minor) == device && now.stx_ino == inode;
}

int LogFileFor(const std::string& path) {
    if (g_openLog.fd >= 0 && g_openLog.path == path &&
        SameFile(path, g_openLog.device, g_openLog.inode))
        return g_openLog.fd;
    CloseLogFile();
    int fd =
        open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) return -1;
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        close(fd);
        return -1;
    }
    g_openLog.path = path;
    g_openLog.fd = fd;
    g_signalFd = fd;
    g_openLog.device = opened.st_dev;
    g_openLog.inode = opened.st_ino;
    g_openLog.size = opened.st_size;
    return fd;
}

using orv::platform::WriteAll;

// Cuts the open file to its last g_keptAfterTrim bytes, in place, as the
// start-up trim does: other writers keep appending to the same file and are
// never blocked.
void TrimOpenFile(int fd, off_t size) {
    const off_t kept = std::min(g_keptAfterTrim, size);
    std::string tail(static_cast<std::size_t>(kept), '\0');
    std::size_t got = 0;
    while (got < tail.size()) {
        ssize_t n =
            pread(fd, tail.data() + got, tail.size() - got, size - kept + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    tail.resize(got);
    if (ftruncate(fd, 0) != 0) return;
    WriteAll(fd, tail.data(), tail.size());
    g_openLog.size = static_cast<off_t>(tail.size());
}

// Appends whole lines to the file at `path`; past the size limit the file is
// trimmed first, so the lines being written are never the ones cut.
void WriteLines(const std::string& path, const char* data, std::size_t size) {
    int fd = LogFileFor(path);
    if (fd < 0) return;
    if (g_maxFileSize > 0) {
        const auto adding = static_cast<off_t>(size);
        if (g_openLog.size + adding > g_maxFileSize ||
            g_openLog.writtenSinceLook + adding > kLookAgainBytes) {
            struct stat info {};
            if (fstat(fd, &info) == 0) g_openLog.size = info.st_size;
            g_openLog.writtenSinceLook = 0;
            if (g_openLog.size + adding > g_maxFileSize) TrimOpenFile(fd, g_openLog.size);
        }
    }
    if (WriteAll(fd, data, size)) {
        g_openLog.size += static_cast<off_t>(size);
        g_openLog.writtenSinceLook += static_cast<off_t>(size);
    }
}

// Lines waiting to be written while buffering is on (guarded by
// g_logFileMutex). A fatal signal's handler reads them without the lock, so
// the bounds are atomics: the handler writes [start, end).
constexpr std::size_t kPendingBytes = 64 << 10;
// A line waits no longer than this once a later line comes.
constexpr long kPendingNanoseconds = 200000000;
bool g_buffered = false;
char g_pending[kPendingBytes];
std::atomic<std::size_t> g_pendingStart{0};
std::atomic<std::size_t> g_pendingEnd{0};
std::string g_pendingPath;
timespec g_pendingSince{};

// How long the oldest pending line has waited at `now`.
long PendingNanoseconds(const timespec& now) {
    return (now.tv_sec - g_pendingSince.tv_sec) * 1000000000L +
           (now.tv_nsec - g_pendingSince.tv_nsec);
}

void FlushLocked() {
    const std::size_t start = g_pendingStart.load();
    const std::size_t end = g_pendingEnd.load();
    if (end > start) WriteLines(g_pendingPath, g_pending + start, end - start);
    g_pendingEnd = 0;
    g_pendingStart = 0;
}

void Buffer(const std::string& path, const timespec& now, const std::string& line) {
    if (g_pendingEnd > 0 && g_pendingPath != path) FlushLocked();
    if (line.size() > kPendingBytes - g_pendingEnd) FlushLocked();
    if (line.size() > kPendingBytes) {
        WriteLines(path, line.data(), line.size());
        return;
    }
    const std::size_t end = g_pendingEnd;
    if (end == 0) {
        g_pendingPath = path;
        g_pendingSince = now;
    }
    std::memcpy(g_pending + end, line.data(), line.size());
    g_pendingEnd.store(end + line.size(), std::memory_order_release);
    if (PendingNanoseconds(now) > kPendingNanoseconds) FlushLocked();
}

// Signals that end the process: pending lines are written first, then the
// action that was there before runs.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE,  SIGABRT, SIGTRAP, SIGSYS,
                                 SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGXCPU, SIGXFSZ};
struct sigaction g_previousActions[NSIG];

extern "C" void FlushOnSignal(int signal) {
    const int fd = g_signalFd.load();
    const std::size_t start = g_pendingStart.load();
    const std::size_t end = g_pendingEnd.load(std::memory_order_acquire);
    // WriteAll uses only write(2) and errno: safe in a signal handler.
    if (fd >= 0 && start < end && end <= kPendingBytes)
        WriteAll(fd, g_pending + start, end - start);
    g_pendingStart = end;
    sigaction(signal, &g_previousActions[signal], nullptr);
    raise(signal);
}

void InstallSignalFlush() {
    for (int signal : kFatalSignals) {
        struct sigaction previous {};
        if (sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
        g_previousActions[signal] = previous;
        struct sigaction action {};
        action.sa_handler = FlushOnSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_ONSTACK;
        sigaction(signal, &action, nullptr);
    }
}

// A thread's own stack for the handler above: a thread that dies of a stack
// overflow has no stack left to run it on. Freed when the thread ends.
class SignalStack {
  public:
    SignalStack() {
        stack_t current{};
        // One that is there already (a sanitizer's) serves as well.
        if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
        const long least = sysconf(_SC_SIGSTKSZ);
        const std::size_t size = std::max<std::size_t>(
            kSignalStackBytes, least > 0 ? static_cast<std::size_t>(least) : 0);
        void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (memory == MAP_FAILED) return;
        stack_t stack{};
        stack.ss_sp = memory;
        stack.ss_size = size;
        if (sigaltstack(&stack, nullptr) != 0) {
            munmap(memory, size);
            return;
        }
        base = memory;
        bytes = size;
    }
    ~SignalStack() {
        if (base == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(base, bytes);
    }
    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;

  private:
    static constexpr std::size_t kSignalStackBytes = 64 << 10;
    void* base = nullptr;
    std::size_t bytes = 0;
};

// A fork keeps the lock and the buffer consistent: the child starts with no
// pending lines (its parent writes them) and a free lock.
void LockForFork() {
    g_logFileMutex.lock();
    FlushLocked();
}
void UnlockInParent() { g_logFileMutex.unlock(); }
void UnlockInChild() {
    g_pendingEnd = 0;
    g_pendingStart = 0;
    g_logFileMutex.unlock();
}

void FlushAtExit() { FLOG_Flush(); }

// Writes `value` as `width` decimal digits, zero-padded.
char* PutDigits(char* p, unsigned long value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
    return p + width;
}

char* PutNumber(char* p, unsigned long value) {
    char digits[24];
    int count = 0;
    do digits[count++] = static_cast<char>('0' + value % 10);
    while ((value /= 10) != 0);
    while (count > 0) *p++ = digits[--count];
    return p;
}

// Process and thread id of the caller, asked of the kernel once per thread;
// a forked child starts a new generation, so it never writes its parent's ids.
std::atomic<unsigned> g_forkGeneration{1};
std::once_flag g_forkHandlerOnce;

void StartForkGeneration() { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }

struct CallerIds {
    unsigned generation = 0;
    unsigned long pid = 0;
    unsigned long tid = 0;
    char text[48] = {};  // "[pid-tid] "
    std::size_t textLength = 0;
};

const CallerIds& CurrentIds() {
    std::call_once(g_forkHandlerOnce,
                   [] { pthread_atfork(nullptr, nullptr, StartForkGeneration); });
    thread_local CallerIds ids;
    unsigned generation = g_forkGeneration.load(std::memory_order_relaxed);
    if (ids.generation != generation) {
        ids.pid = static_cast<unsigned long>(getpid());
        ids.tid = static_cast<unsigned long>(syscall(SYS_gettid));
        ids.generation = generation;
        char* p = ids.text;
        *p++ = '[';
        p = PutNumber(p, ids.pid);
        *p++ = '-';
        p = PutNumber(p, ids.tid);
        *p++ = ']';
        *p++ = ' ';
        ids.textLength = static_cast<std::size_t>(p - ids.text);
    }
    return ids;
}

// "2026-01-31 23:59:58,123 [pid-tid] LEVEL " into `head` (at least 80
// bytes); the local date and time is worked out once per second per thread.
std::size_t FormatHead(char* head, const timespec& now, const CallerIds& ids, int level) {
    struct SecondText {
        time_t second = -1;
        char text[24];
        std::size_t length = 0;
    };
    thread_local SecondText cached;
    if (cached.second != now.tv_sec) {
        tm local{};
        localtime_r(&now.tv_sec, &local);
        char* p = cached.text;
        const auto year = static_cast<unsigned short>(local.tm_year + 1900);
        p = year > 9999 ? PutNumber(p, year) : PutDigits(p, year, 4);
        *p++ = '-';
        p = PutDigits(p, static_cast<unsigned>(local.tm_mon + 1) % 100, 2);
        *p++ = '-';
        p = PutDigits(p, static_cast<unsigned>(local.tm_mday) % 100, 2);
        *p++ = ' ';
        p = PutDigits(p, static_cast<unsigned>(local.tm_hour) % 100, 2);
        *p++ = ':';
        p = PutDigits(p, static_cast<unsigned>(local.tm_min) % 100, 2);
        *p++ = ':';
        p = PutDigits(p, static_cast<unsigned>(local.tm_sec) % 100, 2);
        cached.length = static_cast<std::size_t>(p - cached.text);
        cached.second = now.tv_sec;
    }
    char* p = head;
    std::memcpy(p, cached.text, cached.length);
    p += cached.length;
    *p++ = ',';
    p = PutDigits(p, static_cast<unsigned long>(now.tv_nsec / 1000000), 3);
    *p++ = ' ';
    std::memcpy(p, ids.text, ids.textLength);
    p += ids.textLength;
    // The level name left-aligned in five characters.
    const char* name = LevelName(level);
    std::size_t nameLength = std::strlen(name);
    std::memcpy(p, name, nameLength);
    p += nameLength;
    while (nameLength++ < 5) *p++ = ' ';
    *p++ = ' ';
    return static_cast<std::size_t>(p - head);
}

// One whole line per write() on an O_APPEND descriptor: lines of threads and
// of other processes sharing the file never interleave.
void Write(const FLOG_Record& record, int level, const wchar_t* text) {
    if (record.level < level) return;
    int savedErrno = errno;

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char head[96];
    const std::size_t headLength = FormatHead(head, now, CurrentIds(), level);
    const std::size_t textLength = text ? std::wcslen(text) : 0;
    // Each thread reuses its line's memory.
    thread_local std::string line;
    line.clear();
    line.reserve(headLength + record.name.size() + 4 + 6 * textLength);
    line.append(head, headLength);
    line += record.name;
    line += " - ";
    if (text) AppendUtf8(line, text, textLength);
    line += '\n';

    {
        std::lock_guard<std::mutex> lock(g_logFileMutex);
        if (g_buffered)
            Buffer(record.path, now, line);
        else
            WriteLines(record.path, line.data(), line.size());
    }
    // A rare long line does not stay held for the thread's lifetime.
    if (line.capacity() > kPendingBytes) std::string().swap(line);
    errno = savedErrno;
}

int IsEnabled(void* handle, int above) {
    FLOG_Record* record = LiveRecord(handle);
    return record && record->level > above ? 1 : 0;
}

void WriteChecked(void* handle, int level, const wchar_t* text) {
    // Logging never fails visibly, not even when memory runs out.
    try {
        if (FLOG_Record* record = LiveRecord(handle)) Write(*record, level, text);
    } catch (...) {
    }
}

}  // namespace

extern "C" {

void FLOG_InitOps(LogOps* ops) {
    if (!ops) return;
    // Entry 12 stays empty.
    *ops = LogOps{FLOG_Create,
                  FLOG_Destroy,
                  FLOG_IsFatalEnabled,
                  FLOG_IsErrorEnabled,
                  FLOG_IsWarnEnabled,
                  FLOG_IsInfoEnabled,
                  FLOG_IsDebugEnabled,
                  FLOG_Fatal,
                  FLOG_Error,
                  FLOG_Warn,
                  FLOG_Info,
                  FLOG_Debug,
                  nullptr};
}

void FLOG_SetConfig(const char* path, int level, const char* locale) {
    std::lock_guard<std::mutex> lock(g_logFileMutex);
    FlushLocked();
    g_logLevel = level;
    g_logFilePath = path ? path : "";
    CloseLogFile();
    if (level != 0) std::setlocale(LC_ALL, locale ? locale : "");
}

void FLOG_SetBuffered(int on) {
    static std::once_flag installed;
    if (on)
        std::call_once(installed, [] {
            InstallSignalFlush();
            std::atexit(FlushAtExit);
            pthread_atfork(LockForFork, UnlockInParent, UnlockInChild);
        });
    std::lock_guard<std::mutex> lock(g_logFileMutex);
    FlushLocked();
    g_buffered = on != 0;
}

void FLOG_UseSignalStack() {
    const int savedErrno = errno;
    thread_local SignalStack stack;
    errno = savedErrno;
}

void FLOG_Flush() {
    if (g_pendingEnd.load(std::memory_order_relaxed) == 0) return;
    const int savedErrno = errno;
    {
        std::lock_guard<std::mutex> lock(g_logFileMutex);
        FlushLocked();
    }
    errno = savedErrno;
}

int FLOG_PendingGraceMs() {
    if (g_pendingEnd.load(std::memory_order_relaxed) == 0) return -1;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::lock_guard<std::mutex> lock(g_logFileMutex);
    if (g_pendingEnd == 0) return -1;
    const long waited = PendingNanoseconds(now);
    if (waited >= kPendingNanoseconds) return 0;
    return static_cast<int>((kPendingNanoseconds - waited + 999999) / 1000000);
}

void FLOG_SetSizeLimit(unsigned long maxBytes, unsigned long keptBytes) {
    std::lock_guard<std::mutex> lock(g_logFileMutex);
    g_maxFileSize = static_cast<off_t>(maxBytes);
    g_keptAfterTrim = static_cast<off_t>(std::min(keptBytes, maxBytes));
}

int FLOG_Create(const wchar_t* name, void** handle) {
    if (!handle) return 0;
    auto* record = new (std::nothrow) FLOG_Record;
    if (!record) return 0;
    try {
        {
            std::lock_guard<std::mutex> lock(g_logFileMutex);
            record->level = g_logLevel;
            record->path = g_logFilePath;
        }
        if (name && *name)
            AppendUtf8(record->name, name);
        else
            record->name = "null";
        std::lock_guard<std::mutex> lock(g_liveRecordsMutex);
        g_liveRecords.insert(record);
    } catch (...) {
        delete record;
        return 0;
    }
    *handle = record;
    return 1;
}

void FLOG_Destroy(void* handle) {
    if (!handle) return;
    std::lock_guard<std::mutex> lock(g_liveRecordsMutex);
    if (g_liveRecords.erase(handle) == 0) return;
    delete static_cast<FLOG_Record*>(handle);
}

void* FLOG_CheckHandle(void* handle) {
    if (!handle) return nullptr;
    return LiveRecord(handle);
}

int FLOG_IsFatalEnabled(void* handle) { return IsEnabled(handle, 0); }
int FLOG_IsErrorEnabled(void* handle) { return IsEnabled(handle, 1); }
int FLOG_IsWarnEnabled(void* handle) { return IsEnabled(handle, 2); }
int FLOG_IsInfoEnabled(void* handle) { return IsEnabled(handle, 3); }
int FLOG_IsDebugEnabled(void* handle) { return IsEnabled(handle, 4); }

void FLOG_Fatal(void* handle, const wchar_t* text) { WriteChecked(handle, FLOG_LEVEL_FATAL, text); }
void FLOG_Error(void* handle, const wchar_t* text) { WriteChecked(handle, FLOG_LEVEL_ERROR, text); }
void FLOG_Warn(void* handle, const wchar_t* text) { WriteChecked(handle, FLOG_LEVEL_WARN, text); }
void FLOG_Info(void* handle, const wchar_t* text) { WriteChecked(handle, FLOG_LEVEL_INFO, text); }
void FLOG_Debug(void* handle, const wchar_t* text) { WriteChecked(handle, FLOG_LEVEL_DEBUG, text); }

}  // extern "C"
