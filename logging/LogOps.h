// The table of logging operations every logger forwards to. It is a plain C
// table so that the HTTP client library (and the browser control) can receive
// the host's operations without linking the host's logging code.
#pragma once

#include <cwchar>

extern "C" {

typedef int (*LogCreateFn)(const wchar_t* name, void** handle);
typedef void (*LogDestroyFn)(void* handle);
typedef int (*LogEnabledFn)(void* handle);
typedef void (*LogWriteFn)(void* handle, const wchar_t* text);
typedef void (*LogReservedFn)(void);

// Thirteen entries in this order; any of them may be null.
struct LogOps {
    LogCreateFn create;           // 0: nonzero when a handle was stored
    LogDestroyFn destroy;         // 1
    LogEnabledFn isFatalEnabled;  // 2
    LogEnabledFn isErrorEnabled;  // 3
    LogEnabledFn isWarnEnabled;   // 4
    LogEnabledFn isInfoEnabled;   // 5
    LogEnabledFn isDebugEnabled;  // 6
    LogWriteFn fatal;             // 7
    LogWriteFn error;             // 8
    LogWriteFn warn;              // 9
    LogWriteFn info;              // 10
    LogWriteFn debug;             // 11
    LogReservedFn reserved;       // 12: nothing fills or calls it
};

}  // extern "C"
