#include "logging/Logger.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ORVBRENMARHOST_NAMESPACE {

namespace {

// How long a formatted text may be and how a longer one is cut. The browser
// control formats larger texts and marks every cut text, debug ones
// included; the host keeps debug texts unmarked.
struct FormatRules {
    size_t buffer;
    size_t kept;
    size_t debugKept;
    bool markDebug;
};
constexpr FormatRules kHostRules{1024, 999, 1000, false};
constexpr FormatRules kControlRules{10240, 10215, 10215, true};
std::atomic<bool> g_controlRules{false};

constexpr wchar_t kTooLongMarker[] = L"...(message too long)";
static_assert(kHostRules.kept + sizeof(kTooLongMarker) / sizeof(wchar_t) <= kHostRules.buffer);
static_assert(kControlRules.kept + sizeof(kTooLongMarker) / sizeof(wchar_t) <=
              kControlRules.buffer);

LogOps g_logOps{};
std::wstring g_logPrefix;
std::mutex g_logOpsMutex;
// Changes with every new table or prefix, so that kept loggers are remade.
std::atomic<unsigned> g_logGeneration{0};

// Writes `value` in decimal at `out`, up to `end`; null when it does not fit.
wchar_t* PutDecimal(wchar_t* out, wchar_t* end, unsigned long long value, bool negative) {
    wchar_t digits[24];
    int count = 0;
    do digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
    while ((value /= 10) != 0);
    if (negative) digits[count++] = L'-';
    if (end - out < count) return nullptr;
    while (count > 0) *out++ = digits[--count];
    return out;
}

// The conversions the host's messages use (%ls and whole numbers, no flags
// or widths), written without the C library's wide printf. False for
// anything else, a null text or a result that does not fit: vswprintf then
// formats the message as before, so the text is the same either way.
bool FormatPlain(wchar_t* buffer, std::size_t capacity, const wchar_t* format, va_list args,
                 int& count) {
    wchar_t* out = buffer;
    wchar_t* const end = buffer + capacity - 1;
    for (const wchar_t* f = format; *f; ++f) {
        if (*f != L'%') {
            if (out == end) return false;
            *out++ = *f;
            continue;
        }
        ++f;
        int longs = 0;
        bool size = false;
        if (*f == L'z') {
            size = true;
            ++f;
        } else {
            while (*f == L'l' && longs < 2) ++longs, ++f;
        }
        const wchar_t conversion = *f;
        if (conversion == L'%' && longs == 0 && !size) {
            if (out == end) return false;
            *out++ = L'%';
        } else if (conversion == L's' && longs == 1) {
            const wchar_t* text = va_arg(args, const wchar_t*);
            if (!text) return false;
            for (; *text; ++text) {
                if (out == end) return false;
                *out++ = *text;
            }
        } else if ((conversion == L'd' || conversion == L'i') && !size) {
            long long value = longs == 0   ? va_arg(args, int)
                              : longs == 1 ? va_arg(args, long)
                                           : va_arg(args, long long);
            unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                                     : static_cast<unsigned long long>(value);
            out = PutDecimal(out, end, magnitude, value < 0);
        } else if (conversion == L'u') {
            unsigned long long value = size         ? va_arg(args, std::size_t)
                                       : longs == 0 ? va_arg(args, unsigned)
                                       : longs == 1 ? va_arg(args, unsigned long)
                                                    : va_arg(args, unsigned long long);
            out = PutDecimal(out, end, value, false);
        } else {
            return false;
        }
        if (!out) return false;
    }
    *out = L'\0';
    count = static_cast<int>(out - buffer);
    return true;
}

}  // namespace

void SetLogOps(const LogOps* ops) {
    std::lock_guard<std::mutex> lock(g_logOpsMutex);
    if (ops)
        g_logOps = *ops;
    else
        g_logOps = LogOps{};
    ++g_logGeneration;
}

void SetLogPrefix(const wchar_t* prefix) {
    std::lock_guard<std::mutex> lock(g_logOpsMutex);
    g_logPrefix = prefix ? prefix : L"";
    ++g_logGeneration;
}

Logger& ThreadLogger(const wchar_t* name) {
    struct Kept {
        std::wstring name;
        unsigned generation;
        std::unique_ptr<Logger> logger;
    };
    // A handful of names use this; each thread keeps one logger of each.
    thread_local std::vector<Kept> kept;
    const unsigned generation = g_logGeneration.load();
    const wchar_t* key = name ? name : L"";
    for (Kept& k : kept) {
        if (k.name != key) continue;
        if (k.generation != generation) {
            k.logger = std::make_unique<Logger>(name);
            k.generation = generation;
        }
        return *k.logger;
    }
    kept.push_back({key, generation, std::make_unique<Logger>(name)});
    return *kept.back().logger;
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
    if (!ops.create || !name || !*name || std::wcscmp(name, L".") == 0) return;

    std::wstring fullName;
    if (name[0] == L'.')
        fullName = name + 1;
    else if (!prefix.empty())
        fullName = prefix + L"." + name;
    else
        fullName = name;

    void* h = nullptr;
    if (ops.create(fullName.c_str(), &h)) handle = h;
}

Logger::~Logger() {
    if (handle && ops.destroy) ops.destroy(handle);
}

void Logger::Write(LogWriteFn fn, const wchar_t* text) {
    if (handle && fn) fn(handle, text);
}

void Logger::Error(const wchar_t* text) { Write(ops.error, text); }
void Logger::Warn(const wchar_t* text) { Write(ops.warn, text); }
void Logger::Info(const wchar_t* text) { Write(ops.info, text); }
void Logger::Debug(const wchar_t* text) { Write(ops.debug, text); }

namespace {

// The buffer lives on the stack, sized by the rules in force.
template <FormatRules rules>
void FormatAndWrite(LogWriteFn fn, void* handle, bool debug, const wchar_t* format, va_list args) {
    // A failed format sets errno; callers must read the value they had.
    int savedErrno = errno;
    wchar_t buffer[rules.buffer];
    buffer[0] = L'\0';
    int count = 0;
    if (format) {
        va_list attempt;
        va_copy(attempt, args);
        const bool plain = FormatPlain(buffer, rules.buffer, format, attempt, count);
        va_end(attempt);
        if (!plain) count = std::vswprintf(buffer, rules.buffer, format, args);
    }
    if (count >= 0) {
        buffer[count] = L'\0';
        errno = savedErrno;
        fn(handle, buffer);
        return;
    }
    // Formatting failed: the buffer holds the start of the text. Keep a fixed
    // part of it so the cut is the same whatever the platform left behind.
    buffer[rules.buffer - 1] = L'\0';
    size_t kept = debug ? rules.debugKept : rules.kept;
    size_t have = std::wcslen(buffer);
    if (have < kept) kept = have;
    buffer[kept] = L'\0';
    if (!debug || rules.markDebug) std::wcscpy(buffer + kept, kTooLongMarker);
    errno = savedErrno;
    fn(handle, buffer);
}

}  // namespace

void SetControlFormatting(bool control) { g_controlRules.store(control); }

void Logger::WriteFormatted(LogWriteFn fn, bool debug, const wchar_t* format, va_list args) {
    if (!handle || !fn) return;
    if (g_controlRules.load(std::memory_order_relaxed))
        FormatAndWrite<kControlRules>(fn, handle, debug, format, args);
    else
        FormatAndWrite<kHostRules>(fn, handle, debug, format, args);
}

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
    return handle && ops.isErrorEnabled ? ops.isErrorEnabled(handle) : 0;
}
int Logger::IsInfoEnabled() { return handle && ops.isInfoEnabled ? ops.isInfoEnabled(handle) : 0; }

}  // namespace ORVBRENMARHOST_NAMESPACE
