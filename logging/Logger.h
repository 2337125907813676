// Per-object logger over the process-wide table of logging operations. A
// logger copies the table when it is built and never sees a later one; a
// logger without a handle ignores everything.
#pragma once

#include <cstdarg>
#include <cwchar>

#include "logging/HostNamespace.h"
#include "logging/LogOps.h"

namespace ORVBRENMARHOST_NAMESPACE {

// Installs a copy of the thirteen operations; null empties the table.
void SetLogOps(const LogOps* ops);
// Prefix joined to every logger name that does not start with '.'; null or
// empty clears it.
void SetLogPrefix(const wchar_t* prefix);
// The browser control's formatting: texts up to 10240 characters, and every
// cut text marked, debug ones included. The host's default keeps 1024 and
// leaves debug cuts unmarked. Set once, before logging starts.
void SetControlFormatting(bool control);

class Logger {
  public:
    // Null, "" and "." give an inert logger. ".X" is named X whatever the
    // prefix; "X" becomes "<prefix>.X" when a prefix is set.
    explicit Logger(const wchar_t* name);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void Error(const wchar_t* text);
    void Warn(const wchar_t* text);
    void Info(const wchar_t* text);
    void Debug(const wchar_t* text);

    // Wide printf formatting (%ls for wide text, %s for narrow text). A text
    // longer than the formatting buffer is cut and marked.
    void ErrorF(const wchar_t* format, ...);
    void WarnF(const wchar_t* format, ...);
    void InfoF(const wchar_t* format, ...);
    void DebugF(const wchar_t* format, ...);

    int IsErrorEnabled();
    int IsInfoEnabled();

  private:
    void Write(LogWriteFn fn, const wchar_t* text);
    void WriteFormatted(LogWriteFn fn, bool debug, const wchar_t* format, va_list args);

    void* handle = nullptr;
    LogOps ops{};
};

// The calling thread's logger of `name`, made at its first use and made
// again once the table or the prefix has changed: objects made for every
// message log through it rather than each making a logger of its own.
Logger& ThreadLogger(const wchar_t* name);

}  // namespace ORVBRENMARHOST_NAMESPACE
