/*
 * Routes a logger's texts to a table of logging functions that is set at run time, with an
 * optional name prefix shared by the process. SetLogOps and SetLogPrefix fill globals under one
 * mutex. Each Logger copies the table and prefix once, when it is built, and gets its own handle
 * through the table's create entry. Every later write goes through that copy, so a later SetLogOps
 * changes only loggers built after it. A logger built while no create entry is set stays silent
 * for its whole life.
 */
#include "host/Logger.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace ORVBRENMARHOST_NAMESPACE {

namespace {

// The browser control formats larger texts and marks every cut text, debug
// ones included; the host keeps debug texts unmarked.
#ifdef ORV_LOG_CONTROL_BUFFER
constexpr size_t kFormatBuffer = 10240;
constexpr size_t kKeptWhenCut = 10215;
constexpr size_t kDebugKeptWhenCut = 10215;
constexpr bool kMarkDebugCut = true;
#else
constexpr size_t kFormatBuffer = 1024;
// In the host build, 999 kept characters plus the marker's 22 wide characters with its terminator
// fill 1021 of the 1024 slots; the static_assert below checks the fit for either build.
constexpr size_t kKeptWhenCut = 999;
constexpr size_t kDebugKeptWhenCut = 1000;
constexpr bool kMarkDebugCut = false;
#endif
constexpr wchar_t kTooLongMarker[] = L"...(message too long)";
static_assert(kKeptWhenCut + sizeof(kTooLongMarker) / sizeof(wchar_t) <= kFormatBuffer);

// Value-initialized, so every entry is null until SetLogOps; a Logger built before that gets no
// handle.
LogOps g_logOps{};
std::wstring g_logPrefix;
std::mutex g_logOpsMutex;

}  // namespace

// A null table resets every entry, which silences loggers built afterwards.
void SetLogOps(const LogOps* ops) {
    std::lock_guard<std::mutex> lock(g_logOpsMutex);
    if (ops)
        g_logOps = *ops;
    else
        g_logOps = LogOps{};
}

void SetLogPrefix(const wchar_t* prefix) {
    std::lock_guard<std::mutex> lock(g_logOpsMutex);
    g_logPrefix = prefix ? prefix : L"";
}

Logger::Logger(const wchar_t* name) {
    std::wstring prefix;
    {
        std::lock_guard<std::mutex> lock(g_logOpsMutex);
        if (g_logOps.create) {
            ops = g_logOps;
            prefix = g_logPrefix;
        }
    }
    // A null or empty name, or ".", gives no handle, and every write is then dropped.
    if (!ops.create || !name || !*name || std::wcscmp(name, L".") == 0) return;

    std::wstring fullName;
    // A leading dot makes the name absolute: ".net" becomes "net", while "net" under the prefix
    // "host" becomes "host.net".
    if (name[0] == L'.')
        fullName = name + 1;
    else if (!prefix.empty())
        fullName = prefix + L"." + name;
    else
        fullName = name;

    void* h = nullptr;
    // handle stays null when create reports failure, which turns every later call into a no-op.
    if (ops.create(fullName.c_str(), &h)) handle = h;
}

Logger::~Logger() {
    // destroy comes from the same copied table as the create that made the handle.
    if (handle && ops.destroy) ops.destroy(handle);
}

void Logger::Write(LogWriteFn fn, const wchar_t* text) {
    if (handle && fn) fn(handle, text);
}

void Logger::Error(const wchar_t* text) { Write(ops.error, text); }
void Logger::Warn(const wchar_t* text) { Write(ops.warn, text); }
void Logger::Info(const wchar_t* text) { Write(ops.info, text); }
void Logger::Debug(const wchar_t* text) { Write(ops.debug, text); }

void Logger::WriteFormatted(LogWriteFn fn, bool debug, const wchar_t* format, va_list args) {
    if (!handle || !fn) return;
    // A failed format sets errno; callers must read the value they had.
    int savedErrno = errno;
    wchar_t buffer[kFormatBuffer];
    buffer[0] = L'\0';
    // vswprintf returns a negative count both for a bad format and for text that does not fit the
    // buffer.
    int count = format ? std::vswprintf(buffer, kFormatBuffer, format, args) : 0;
    if (count >= 0) {
        buffer[count] = L'\0';
        errno = savedErrno;
        fn(handle, buffer);
        return;
    }
    // Formatting failed: the buffer holds the start of the text. Keep a fixed
    // part of it so the cut is the same whatever the platform left behind.
    buffer[kFormatBuffer - 1] = L'\0';
    // In the host build a debug text keeps 1000 characters with no marker, and any other text
    // keeps 999 and ends in the marker.
    size_t kept = debug ? kDebugKeptWhenCut : kKeptWhenCut;
    size_t have = std::wcslen(buffer);
    if (have < kept) kept = have;
    buffer[kept] = L'\0';
    if (!debug || kMarkDebugCut) std::wcscpy(buffer + kept, kTooLongMarker);
    errno = savedErrno;
    fn(handle, buffer);
}

// Each method checks its entry before va_start, so a level with no function costs no formatting.
#define ORV_LOGGER_FORMATTED(Method, entry, debug)      \
    void Logger::Method(const wchar_t* format, ...) {   \
        if (!handle || !ops.entry) return;              \
        va_list args;                                   \
        va_start(args, format);                         \
        WriteFormatted(ops.entry, debug, format, args); \
        va_end(args);                                   \
    }

ORV_LOGGER_FORMATTED(ErrorF, error, false)
ORV_LOGGER_FORMATTED(WarnF, warn, false)
ORV_LOGGER_FORMATTED(InfoF, info, false)
ORV_LOGGER_FORMATTED(DebugF, debug, true)

#undef ORV_LOGGER_FORMATTED

int Logger::IsErrorEnabled() {
    // Reports 0 when there is no handle or the table lacks the query.
    return handle && ops.isErrorEnabled ? ops.isErrorEnabled(handle) : 0;
}
int Logger::IsInfoEnabled() { return handle && ops.isInfoEnabled ? ops.isInfoEnabled(handle) : 0; }

}  // namespace ORVBRENMARHOST_NAMESPACE
