/*
 * Records an in-memory call trace for each thread and writes it out as indented text, either on
 * request or on a fatal misuse of the handles. A global TraceContext, guarded by g_contextMutex,
 * holds the settings and one CallTraceThread per added thread, or in shared mode a single record
 * with id 0. CallTraceCreateContext must run first, and in non-shared mode each thread must call
 * CallTraceAddThread before its calls are recorded. CallTraceEnter appends an entry and returns it
 * as the handle that CallTraceLeave checks, then either erases that scope or closes it with a
 * leave entry. Each record's mutex is taken around every change to its entries, and BuildText
 * turns the list into the dump text.
 */
#include "httpclient/CallTrace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "httpclient/TextBuffer.h"
#include "platform/Files.h"

namespace ORVHttpClientLib {

namespace {

// Stamped into every entry; CallTraceLeave compares it after finding the handle in the list.
constexpr unsigned kMagic = 0x12345678;
// vsnprintf in CallTraceLine keeps at most this many bytes of one formatted line and cuts the
// rest.
constexpr size_t kMaxLine = 8191;

// Kept with the library's data; nothing reads it.
[[maybe_unused]] const char kIdentification[] = "lib_orv_bt verze 02.00 (Nov  4 2022 16:15:02)";

struct Times {
    long wallSec = 0, wallUsec = 0, cpuSec = 0, cpuUsec = 0;
};

// Wall-clock time and process CPU time, both as seconds plus microseconds, so TimesText can
// subtract the two pairs in the same way.
Times Now() {
    Times t;
    timeval wall{};
    gettimeofday(&wall, nullptr);
    t.wallSec = wall.tv_sec;
    t.wallUsec = wall.tv_usec;
    timespec cpu{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    t.cpuSec = cpu.tv_sec;
    t.cpuUsec = cpu.tv_nsec / 1000;
    return t;
}

}  // namespace

// One recorded event, told apart by `kind`. `hasText` tells an empty text from none, and BuildText
// prints a missing one as (*NULL*).
struct CallTraceEntry {
    int kind = 0;
    std::string file;
    int line = 0;
    std::string function;
    Times times;
    std::string text;
    bool hasText = false;
    unsigned magic = kMagic;
};

// The trace of one thread, or of every thread in shared mode. All printed times are measured from
// `base`, the moment the record was made. `pendingLine` holds the number from CallTraceSetLine
// until the next text entry takes it. `lastDumpName` keeps alive the name whose pointer DumpLocked
// returns.
struct CallTraceThread {
    unsigned long id = 0;
    unsigned long sequence = 0;
    std::string indentation;
    std::string dumpFolder;
    std::string dumpPrefix;
    std::list<std::unique_ptr<CallTraceEntry>> entries;
    bool keepAll = false;
    bool errorSeen = false;
    int returnCode = 0;
    int pendingLine = 0;
    Times base;
    std::mutex mutex;
    std::string lastDumpName;
};

namespace {

struct TraceContext {
    CallTraceSettings settings;
    std::vector<std::unique_ptr<CallTraceThread>> threads;
    unsigned long nextSequence = 1;
};

// Replaced by CallTraceCreateContext and deleted by CallTraceDestroyContext, both under
// g_contextMutex; the records it owns are freed with it.
TraceContext* g_context = nullptr;
std::mutex g_contextMutex;

// The kernel thread id, so records are matched per OS thread.
unsigned long ThreadId() { return static_cast<unsigned long>(syscall(SYS_gettid)); }

std::unique_ptr<CallTraceThread> NewRecord(TraceContext& context, unsigned long id) {
    auto record = std::make_unique<CallTraceThread>();
    record->id = id;
    // Each record copies the settings as they are when it is made. Sequence numbers start at 1 and
    // rise by one per record, and they number the threads in dump headers and file names.
    record->sequence = context.nextSequence++;
    record->indentation = context.settings.indentation;
    record->dumpFolder = context.settings.dumpFolder;
    record->dumpPrefix = context.settings.dumpPrefix;
    record->keepAll = context.settings.keepAll;
    record->base = Now();
    return record;
}

// "%d.%03d" under a minute, "%d:%d.%03d" under an hour, else "%d:%d:%d.%03d".
std::string Elapsed(long sec, long usec) {
    // A negative microsecond part borrows a second, e.g. 5 s and -200000 us become 4 s and 800000
    // us, printed 4.800.
    if (usec < 0) {
        usec += 1000000;
        --sec;
    }
    char text[64];
    long ms = usec / 1000;
    // For example, 3725 s gives hours 1, minutes 2 and seconds 5, printed 1:2:5.000; the fields
    // after the first are not zero-padded.
    long hours = sec / 3600, minutes = (sec / 60) % 60, seconds = sec % 60;
    if (sec < 60)
        snprintf(text, sizeof text, "%d.%03d", static_cast<int>(seconds), static_cast<int>(ms));
    else if (hours == 0)
        snprintf(text, sizeof text, "%d:%d.%03d", static_cast<int>(minutes),
                 static_cast<int>(seconds), static_cast<int>(ms));
    else
        snprintf(text, sizeof text, "%d:%d:%d.%03d", static_cast<int>(hours),
                 static_cast<int>(minutes), static_cast<int>(seconds), static_cast<int>(ms));
    return text;
}

std::string TimesText(const CallTraceThread& record, const Times& t) {
    // Prints "[wall/cpu]", both measured from the record's base.
    std::string text(1, '[');
    text += Elapsed(t.wallSec - record.base.wallSec, t.wallUsec - record.base.wallUsec);
    text += '/';
    text += Elapsed(t.cpuSec - record.base.cpuSec, t.cpuUsec - record.base.cpuUsec);
    text += ']';
    return text;
}

// The list owns the entry. The returned pointer stays valid until the entry is erased, since
// std::list never moves its nodes.
CallTraceEntry* Append(CallTraceThread& record, int kind) {
    auto entry = std::make_unique<CallTraceEntry>();
    entry->kind = kind;
    entry->times = Now();
    record.entries.push_back(std::move(entry));
    return record.entries.back().get();
}

void AppendText(CallTraceThread& record, const std::string& text) {
    CallTraceEntry* entry = Append(record, CallTraceTextKind);
    entry->text = text;
    entry->hasText = true;
    // A text entry takes the pending line once. Resetting it to 0 leaves the next text without an
    // L: prefix.
    entry->line = record.pendingLine;
    record.pendingLine = 0;
}

// Depth rises after each enter line and falls before each leave line, never going below zero, and
// each level repeats record.indentation. Every newline inside a text is followed by the current
// indentation, so continuation lines line up. For example, with indentation "  ", an enter, a text
// and a leave print the text two spaces in.
std::string BuildText(CallTraceThread& record) {
    TextBuffer buffer;
    buffer.AppendF("*** thread %lu (TID=%lu)\n", record.sequence, record.id);
    int depth = 0;
    auto indent = [&] {
        for (int i = 0; i < depth; ++i) buffer.Append(record.indentation.c_str(), -1);
    };
    for (const auto& e : record.entries) {
        std::string times = TimesText(record, e->times);
        if (e->kind == CallTraceEnterKind) {
            indent();
            buffer.AppendF("<%s @ %s:%d %s>\n", e->function.c_str(), e->file.c_str(), e->line,
                           times.c_str());
            ++depth;
            continue;
        }
        if (e->kind == CallTraceLeaveKind) {
            if (depth > 0) --depth;
            indent();
            buffer.AppendF("</%s %s>\n", e->function.c_str(), times.c_str());
            continue;
        }
        indent();
        buffer.AppendF("%s ", times.c_str());
        if (e->line != 0) buffer.AppendF("L:%d ", e->line);
        if (e->kind == CallTraceBinaryKind) buffer.Append("(binary data)\n", -1);
        std::string text = e->hasText ? e->text : "(*NULL*)";
        for (char c : text) {
            buffer.Append(c);
            if (c == '\n') indent();
        }
        buffer.Append('\n');
    }
    buffer.AppendF("*** retcode is %d", record.returnCode);
    // The buffer from Finish is copied into the result and released with free.
    char* raw = buffer.Finish();
    std::string text(raw);
    std::free(raw);
    return text;
}

// Creates the dump file exclusively; -01 to -99 after a taken name.
int CreateDumpFile(const CallTraceThread& record, std::string& name) {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    char base[1024];
    // Without a local time, the name carries "notime" in place of the timestamp.
    if (localtime_r(&now.tv_sec, &local))
        snprintf(base, sizeof base, "%s%c%s_%04i-%02i-%02i_%02i-%02i-%02i-%03i_%lu",
                 record.dumpFolder.c_str(), '/', record.dumpPrefix.c_str(), local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                 static_cast<int>(now.tv_usec / 1000), record.sequence);
    else
        snprintf(base, sizeof base, "%s%c%s_notime_%lu", record.dumpFolder.c_str(), '/',
                 record.dumpPrefix.c_str(), record.sequence);
    name = base;
    for (int attempt = 0; attempt <= 99; ++attempt) {
        if (attempt > 0) {
            char suffix[8];
            snprintf(suffix, sizeof suffix, "-%02i", attempt);
            name = std::string(base) + suffix;
        }
        int fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// With a caller's FILE, the text goes there and a fixed marker is returned. Otherwise a new file
// is created and its name returned; that name stays valid until the next dump of this record.
// nullptr means fputs failed or no file could be created.
const char* DumpLocked(CallTraceThread& record, FILE* file) {
    std::string text = BuildText(record);
    if (file) {
        if (fputs(text.c_str(), file) < 0) return nullptr;
        fflush(file);
        return "*user_defined*";
    }
    std::string name;
    int fd = CreateDumpFile(record, name);
    if (fd < 0) return nullptr;
    orv::platform::WriteAll(fd, text.data(), text.size());
    close(fd);
    // The mode given to open passes through the umask; chmod sets the file to exactly 0600.
    chmod(name.c_str(), 0600);
    record.lastDumpName = name;
    return record.lastDumpName.c_str();
}

// The caller must hold `lock` on record.mutex. This adds an error banner and the message to the
// record, releases the lock, and then takes the mutex again through a fresh guard for the dump to
// a new file. After the dump the process aborts.
[[noreturn]] void Fatal(CallTraceThread& record, std::unique_lock<std::mutex>& lock,
                        const std::string& message) {
    AppendText(record, "========================== ERROR ==========================");
    record.errorSeen = true;
    AppendText(record, message);
    lock.unlock();
    {
        std::lock_guard<std::mutex> again(record.mutex);
        DumpLocked(record, nullptr);
    }
    std::abort();
}

}  // namespace

void CallTraceCreateContext(const CallTraceSettings& settings) {
    // The context is built outside the lock and swapped in under it. Deleting an old context frees
    // every record, so no thread may still use a record or entry handle from it.
    auto context = std::make_unique<TraceContext>();
    context->settings = settings;
    // In shared mode the single record, with id 0, is made here and serves every thread.
    if (settings.shared) context->threads.push_back(NewRecord(*context, 0));
    std::lock_guard<std::mutex> lock(g_contextMutex);
    delete g_context;
    g_context = context.release();
}

void CallTraceDestroyContext() {
    std::lock_guard<std::mutex> lock(g_contextMutex);
    delete g_context;
    g_context = nullptr;
}

void CallTraceAddThread() {
    std::lock_guard<std::mutex> lock(g_contextMutex);
    // Does nothing without a context or in shared mode. Adding the same thread twice keeps its
    // first record.
    if (!g_context || g_context->settings.shared) return;
    unsigned long id = ThreadId();
    for (const auto& record : g_context->threads)
        if (record->id == id) return;
    g_context->threads.push_back(NewRecord(*g_context, id));
}

CallTraceThread* CallTraceCurrentThread() {
    std::lock_guard<std::mutex> lock(g_contextMutex);
    // A thread that was never added gets nullptr, and every recording call then does nothing. The
    // lock ends on return, so the record is used afterwards without g_contextMutex.
    if (!g_context) return nullptr;
    if (g_context->settings.shared) return g_context->threads.front().get();
    unsigned long id = ThreadId();
    for (const auto& record : g_context->threads)
        if (record->id == id) return record.get();
    return nullptr;
}

CallTraceEntry* CallTraceEnter(const char* file, int line, const char* function) {
    CallTraceThread* record = CallTraceCurrentThread();
    if (!record) return nullptr;
    std::lock_guard<std::mutex> lock(record->mutex);
    CallTraceEntry* entry = Append(*record, CallTraceEnterKind);
    entry->file = file ? file : "";
    entry->line = line;
    entry->function = function ? function : "";
    // The entry is the handle for the matching CallTraceLeave; nullptr means this thread is not
    // traced.
    return entry;
}

void CallTraceLeave(CallTraceEntry* entry, int code) {
    if (!entry) return;
    CallTraceThread* record = CallTraceCurrentThread();
    if (!record) return;
    std::unique_lock<std::mutex> lock(record->mutex);
    auto it = record->entries.begin();
    while (it != record->entries.end() && it->get() != entry) ++it;
    // The handle must be in this thread's list; an unknown pointer or a wrong magic number ends
    // the process through Fatal.
    if (it == record->entries.end())
        Fatal(*record, lock, "orv_bt_check_pointer(): unknown pointer");
    if (entry->magic != kMagic) Fatal(*record, lock, "orv_bt_check_pointer(): bad magic number");
    // Every scope opened inside this one must have been left.
    int open = 0;
    // Counts from the entered entry to the end, so its own enter makes 1. For example, 3 reports
    // "2 more enter()", and 0 reports "1 more leave()".
    for (auto inner = it; inner != record->entries.end(); ++inner) {
        if ((*inner)->kind == CallTraceEnterKind)
            ++open;
        else if ((*inner)->kind == CallTraceLeaveKind)
            --open;
    }
    if (open != 1) {
        int more = open > 1 ? open - 1 : 1 - open;
        char message[128];
        snprintf(message, sizeof message,
                 "orv_bt_check_parity(): enter/leave mismatch (%d more %s())", more,
                 open > 1 ? "enter" : "leave");
        Fatal(*record, lock, message);
    }
    // The last code left, printed as the retcode at the end of a dump.
    record->returnCode = code;
    // Without a seen error, code 1 always drops this enter and every entry after it. Without
    // keepAll, every code except -1 drops them too. So with keepAll false, 0 drops and -1 keeps;
    // with keepAll true, 0 keeps and 1 drops.
    if (!record->errorSeen && (code == 1 || (!record->keepAll && code != -1))) {
        record->entries.erase(it, record->entries.end());
        return;
    }
    // A kept scope is closed by a leave entry that copies the enter's file, line and function.
    CallTraceEntry* leave = Append(*record, CallTraceLeaveKind);
    leave->file = entry->file;
    leave->line = entry->line;
    leave->function = entry->function;
}

void CallTraceSetLine(int line) {
    CallTraceThread* record = CallTraceCurrentThread();
    if (!record) return;
    std::lock_guard<std::mutex> lock(record->mutex);
    // Only the next text entry shows this line.
    record->pendingLine = line;
}

void CallTraceLine(const char* format, ...) {
    CallTraceThread* record = CallTraceCurrentThread();
    if (!record) return;
    // A null format records an empty text that is still marked as present, so it prints empty, not
    // (*NULL*).
    if (!format) {
        std::lock_guard<std::mutex> lock(record->mutex);
        AppendText(*record, std::string());
        return;
    }
    std::vector<char> text(kMaxLine + 1);
    va_list args;
    va_start(args, format);
    // errno is cleared so that an EILSEQ failure, a multibyte conversion the locale cannot do, is
    // told apart from other failures. Formatting happens before the record's lock is taken.
    errno = 0;
    int n = vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    std::string line = n < 0 && errno == EILSEQ ? "EILSEQ in printf(), check your locale settings"
                                                : std::string(text.data());
    std::lock_guard<std::mutex> lock(record->mutex);
    AppendText(*record, line);
}

const char* CallTraceDump(CallTraceThread* thread, FILE* file) {
    // A null thread gives nullptr.
    if (!thread) return nullptr;
    std::lock_guard<std::mutex> lock(thread->mutex);
    return DumpLocked(*thread, file);
}

std::string CallTraceText(CallTraceThread* thread) {
    // Builds the dump text without writing it anywhere; a null thread gives an empty string.
    if (!thread) return "";
    std::lock_guard<std::mutex> lock(thread->mutex);
    return BuildText(*thread);
}

}  // namespace ORVHttpClientLib
