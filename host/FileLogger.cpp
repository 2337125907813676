/*
 * Writes log lines for C callers that hold opaque logger handles, each line appended to a file
 * with a timestamp, process and thread ids, a level, the logger's name and the text.
 * FLOG_SetConfig sets the path and level under g_logFileMutex. FLOG_Create copies that pair into a
 * new record, so a later FLOG_SetConfig only changes loggers created after it. Every call that
 * takes a handle goes through LiveRecord, which accepts only records still listed in
 * g_liveRecords. FLOG_InitOps hands the exported calls out as one table.
 */
#include "host/FileLogger.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

namespace {

// A listed pointer is used only when both check words in its record still hold these values.
constexpr unsigned kCheckWord1 = 60;
constexpr unsigned kCheckWord2 = 0x3D5ECCFD;

struct FLOG_Record {
    unsigned check1 = kCheckWord1;
    unsigned check2 = kCheckWord2;
    // The level copied from g_logLevel at creation; Write drops any line whose level is above it.
    int level = 0;
    // The file path copied at creation; each line opens this path again.
    std::string path;
    std::string name;  // UTF-8 of the logger name
};

std::string g_logFilePath;
// At 0, IsEnabled reports every level as off, because it needs a level above 0 even for FATAL.
int g_logLevel = 0;
// Guards the path and level while they are set and read, and lets only one thread of this process
// write to the file at a time.
std::mutex g_logFileMutex;

// Handles are checked against the records this logger made, so a stray
// pointer is ignored without ever being read.
std::unordered_set<const void*> g_liveRecords;
std::mutex g_liveRecordsMutex;

// Wide text is UTF-32 here; anything that is not a Unicode scalar value
// becomes U+FFFD so the file always holds valid UTF-8.
void AppendUtf8(std::string& out, const wchar_t* text) {
    for (; *text; ++text) {
        auto c = static_cast<unsigned long>(*text);
        // Surrogates and values above U+10FFFF cannot be encoded, so they become U+FFFD, written
        // as the three bytes EF BF BD.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // Two bytes for U+0080 to U+07FF: for example, 0xE9 gives 0xC0|3 = C3, then 0x80|0x29
            // = A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

FLOG_Record* LiveRecord(void* handle) {
    if (!handle) return nullptr;
    std::lock_guard<std::mutex> lock(g_liveRecordsMutex);
    // The pointer is only read once the set shows this logger made it.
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

// One whole line per write() on an O_APPEND descriptor: lines of threads and
// of other processes sharing the file never interleave.
void Write(const FLOG_Record& record, int level, const wchar_t* text) {
    // A higher level is more verbose, so a record set to level L writes only the levels at or
    // below L.
    if (record.level < level) return;
    // open, write and close can change errno, and it is put back at the end so the caller's errno
    // survives the log call.
    int savedErrno = errno;

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);

    // snprintf cuts the header to 95 characters plus the terminator. The milliseconds come from
    // tv_nsec / 1000000: 123456789 ns gives ",123". %-5s pads "WARN" to five characters.
    char head[96];
    std::snprintf(
        head, sizeof head, "%04hu-%02hu-%02hu %02hu:%02hu:%02hu,%03hu [%lu-%lu] %-5s ",
        static_cast<unsigned short>(local.tm_year + 1900),
        static_cast<unsigned short>(local.tm_mon + 1), static_cast<unsigned short>(local.tm_mday),
        static_cast<unsigned short>(local.tm_hour), static_cast<unsigned short>(local.tm_min),
        static_cast<unsigned short>(local.tm_sec),
        static_cast<unsigned short>(now.tv_nsec / 1000000), static_cast<unsigned long>(getpid()),
        static_cast<unsigned long>(syscall(SYS_gettid)), LevelName(level));
    std::string line = head;
    line += record.name;
    line += " - ";
    if (text) AppendUtf8(line, text);
    line += '\n';

    {
        std::lock_guard<std::mutex> lock(g_logFileMutex);
        // The file is opened for each line and created with mode 0644 when missing. When it cannot
        // be opened, the line is dropped.
        int fd = open(record.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const char* data = line.data();
            size_t left = line.size();
            while (left > 0) {
                ssize_t n = write(fd, data, left);
                // A write cut short by a signal is tried again. A short write goes on from where
                // it stopped, and an error or a write of zero bytes gives up on the rest of the
                // line.
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                data += n;
                left -= static_cast<size_t>(n);
            }
            close(fd);
        }
    }
    errno = savedErrno;
}

int IsEnabled(void* handle, int above) {
    FLOG_Record* record = LiveRecord(handle);
    // The level thresholds passed in are 0 to 4 for FATAL to DEBUG. For example, a record at level
    // 3 reports FATAL, ERROR and WARN as on, and INFO and DEBUG as off.
    return record && record->level > above ? 1 : 0;
}

void WriteChecked(void* handle, int level, const wchar_t* text) {
    // Logging never fails visibly, not even when memory runs out.
    try {
        // Building the line can throw std::bad_alloc, which must not reach a C caller.
        if (FLOG_Record* record = LiveRecord(handle)) Write(*record, level, text);
    } catch (...) {
    }
}

}  // namespace

extern "C" {

void FLOG_InitOps(LogOps* ops) {
    // A null table is ignored.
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
    g_logLevel = level;
    g_logFilePath = path ? path : "";
    // The locale is only set when logging is on. A null locale means "", which takes the locale
    // from the environment.
    if (level != 0) std::setlocale(LC_ALL, locale ? locale : "");
}

int FLOG_Create(const wchar_t* name, void** handle) {
    if (!handle) return 0;
    // With nothrow, running out of memory returns 0 instead of throwing across the C boundary.
    auto* record = new (std::nothrow) FLOG_Record;
    if (!record) return 0;
    try {
        {
            std::lock_guard<std::mutex> lock(g_logFileMutex);
            record->level = g_logLevel;
            record->path = g_logFilePath;
        }
        // The name is converted to UTF-8 once, here. A null or empty name is written as "null".
        if (name && *name)
            AppendUtf8(record->name, name);
        else
            record->name = "null";
        // The record is listed last, so no other call can see it before its fields are filled.
        std::lock_guard<std::mutex> lock(g_liveRecordsMutex);
        g_liveRecords.insert(record);
    } catch (...) {
        // On failure the record is freed and *handle is left unchanged.
        delete record;
        return 0;
    }
    *handle = record;
    return 1;
}

void FLOG_Destroy(void* handle) {
    if (!handle) return;
    std::lock_guard<std::mutex> lock(g_liveRecordsMutex);
    // A pointer that is not listed is never freed. That covers a second Destroy of the same
    // handle, which does nothing.
    if (g_liveRecords.erase(handle) == 0) return;
    delete static_cast<FLOG_Record*>(handle);
}

void* FLOG_CheckHandle(void* handle) {
    if (!handle) return nullptr;
    // Returns the handle itself when it is a live record, else null.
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
