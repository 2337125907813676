#include "httpclient/Logger.h"

#include <cerrno>
#include <cstdarg>
#include <string>
#include <vector>

#include "httpclient/LibraryState.h"

namespace ORVHttpClientLib {

namespace {
constexpr size_t kFormatBuffer = 2048;
constexpr size_t kKeptWhenCut = 2023;
constexpr size_t kLargestFormat = 1 << 20;
constexpr wchar_t kTooLongMarker[] = L"...(message too long)";
static_assert(kKeptWhenCut + sizeof(kTooLongMarker) / sizeof(wchar_t) <= kFormatBuffer);
}  // namespace

void SetLogOps(const LogOps* ops) {
    LibraryState& state = GetLibraryState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.ops = LogOps{};
    if (ops) {
        // The host's thirteenth entry is not taken.
        LogOps copy = *ops;
        copy.reserved = nullptr;
        state.ops = copy;
    }
}

void SetLogPrefix(const wchar_t* prefix) {
    LibraryState& state = GetLibraryState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.prefix = prefix ? prefix : L"";
}

Logger::Logger(const wchar_t* name) {
    std::wstring prefix;
    {
        LibraryState& state = GetLibraryState();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.ops.create) {
            ops = state.ops;
            prefix = state.prefix;
        }
    }
    if (!ops.create || !name || !*name || (name[0] == L'.' && name[1] == L'\0')) return;
    std::wstring full;
    if (name[0] == L'.')
        full = name + 1;
    else if (!prefix.empty())
        full = prefix + L"." + name;
    else
        full = name;
    void* h = nullptr;
    if (ops.create(full.c_str(), &h)) handle = h;
}

Logger::~Logger() {
    if (handle && ops.destroy) ops.destroy(handle);
}

void Logger::Write(LogWriteFn fn, const wchar_t* text) {
    if (handle && fn) fn(handle, text ? text : L"");
}

void Logger::Error(const wchar_t* text) { Write(ops.error, text); }
void Logger::Warn(const wchar_t* text) { Write(ops.warn, text); }
void Logger::Info(const wchar_t* text) { Write(ops.info, text); }
void Logger::Debug(const wchar_t* text) { Write(ops.debug, text); }

void Logger::WriteFormatted(LogWriteFn fn, const wchar_t* format, va_list args) {
    if (!handle || !fn) return;
    int saved = errno;
    wchar_t buffer[kFormatBuffer];
    va_list copy;
    va_copy(copy, args);
    int n = vswprintf(buffer, kFormatBuffer, format ? format : L"", copy);
    va_end(copy);
    if (n >= 0) {
        fn(handle, buffer);
        errno = saved;
        return;
    }
    // Too long (or not formattable): format on the heap to keep its start.
    std::wstring text;
    for (size_t size = kFormatBuffer * 4; size <= kLargestFormat; size *= 4) {
        std::vector<wchar_t> big(size);
        va_copy(copy, args);
        int m = vswprintf(big.data(), size, format ? format : L"", copy);
        va_end(copy);
        if (m >= 0) {
            text.assign(big.data(), static_cast<size_t>(m));
            break;
        }
    }
    if (text.size() > kKeptWhenCut) text.resize(kKeptWhenCut);
    text += kTooLongMarker;
    fn(handle, text.c_str());
    errno = saved;
}

#define ORV_HTTPCLIENT_FORMATTED(method, entry)       \
    void Logger::method(const wchar_t* format, ...) { \
        if (!handle || !ops.entry) return;            \
        va_list args;                                 \
        va_start(args, format);                       \
        WriteFormatted(ops.entry, format, args);      \
        va_end(args);                                 \
    }
ORV_HTTPCLIENT_FORMATTED(ErrorF, error)
ORV_HTTPCLIENT_FORMATTED(WarnF, warn)
ORV_HTTPCLIENT_FORMATTED(InfoF, info)
ORV_HTTPCLIENT_FORMATTED(DebugF, debug)
#undef ORV_HTTPCLIENT_FORMATTED

bool Logger::Enabled(LogEnabledFn fn) { return handle && fn && fn(handle) != 0; }
bool Logger::IsErrorEnabled() { return Enabled(ops.isErrorEnabled); }
bool Logger::IsWarnEnabled() { return Enabled(ops.isWarnEnabled); }
bool Logger::IsInfoEnabled() { return Enabled(ops.isInfoEnabled); }
bool Logger::IsDebugEnabled() { return Enabled(ops.isDebugEnabled); }

}  // namespace ORVHttpClientLib
