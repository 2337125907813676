// The HTTP client library's logger client. It forwards to the first twelve
// logging operations the host installs (InitHttpClientLib), so the library
// logs into the host's file without linking the host's logging code.
#pragma once

#include <cstdarg>
#include <cwchar>

#include "logging/LogOps.h"

namespace ORVHttpClientLib {

// Both under the library mutex. Null ops clears the table; null or empty
// prefix clears the prefix.
void SetLogOps(const LogOps* ops);
void SetLogPrefix(const wchar_t* prefix);

class Logger {
  public:
    // Null, "" and "." give an inert logger; ".X" is named X; otherwise the
    // prefix, a dot and the name when a prefix is set.
    explicit Logger(const wchar_t* name);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void Error(const wchar_t* text);
    void Warn(const wchar_t* text);
    void Info(const wchar_t* text);
    void Debug(const wchar_t* text);

    // Wide printf formatting; use %ls for wide text. Texts longer than the
    // 2048-character buffer keep 2023 characters and a marker.
    void ErrorF(const wchar_t* format, ...);
    void WarnF(const wchar_t* format, ...);
    void InfoF(const wchar_t* format, ...);
    void DebugF(const wchar_t* format, ...);

    bool IsErrorEnabled();
    bool IsWarnEnabled();
    bool IsInfoEnabled();
    bool IsDebugEnabled();

  private:
    void Write(LogWriteFn fn, const wchar_t* text);
    void WriteFormatted(LogWriteFn fn, const wchar_t* format, va_list args);
    bool Enabled(LogEnabledFn fn);

    void* handle = nullptr;
    LogOps ops{};
};

}  // namespace ORVHttpClientLib
