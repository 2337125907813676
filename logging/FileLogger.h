// The built-in implementation of the logging operations: every message
// becomes one UTF-8 line appended to a single log file.
#pragma once

#include <cwchar>

#include "logging/LogOps.h"

extern "C" {

// Levels: 0 nothing, 1 FATAL, 2 ERROR, 3 WARN, 4 INFO, 5 DEBUG.
enum {
    FLOG_LEVEL_NONE = 0,
    FLOG_LEVEL_FATAL,
    FLOG_LEVEL_ERROR,
    FLOG_LEVEL_WARN,
    FLOG_LEVEL_INFO,
    FLOG_LEVEL_DEBUG
};

// Empties the table and fills entries 0-11 with the file logger's operations.
void FLOG_InitOps(LogOps* ops);
// Path and level for records created afterwards; a nonzero level also sets
// the process locale (all categories) to `locale`.
void FLOG_SetConfig(const char* path, int level, const char* locale);
// Once a line would take the file past `maxBytes`, the file is first cut to
// its last `keptBytes` bytes. 0 (the default) means no limit.
void FLOG_SetSizeLimit(unsigned long maxBytes, unsigned long keptBytes);
// With buffering on, lines are collected in memory and written, whole and in
// order, by FLOG_Flush, when the buffer fills, when a line has waited long
// and at exit; a fatal signal's handler writes what is pending before the
// process dies. The host flushes before every frame and every call into a
// library, and a thread that blocks writes its pending lines once the wait
// outlasts FLOG_PendingGraceMs: a wait that ends sooner leaves them to the
// next write.
void FLOG_SetBuffered(int on);
void FLOG_Flush(void);
// Gives the calling thread a stack of its own for that signal handler, so
// that a thread that dies of a stack overflow (in a library's code, say)
// still writes the pending lines. Every thread that runs library code needs
// one; it lasts as long as the thread.
void FLOG_UseSignalStack(void);
// How many milliseconds the oldest pending line may still wait (0 when it is
// due), or -1 when no line is pending.
int FLOG_PendingGraceMs(void);

int FLOG_Create(const wchar_t* name, void** handle);
void FLOG_Destroy(void* handle);
// The handle when it is null or a live record, otherwise null.
void* FLOG_CheckHandle(void* handle);

int FLOG_IsFatalEnabled(void* handle);
int FLOG_IsErrorEnabled(void* handle);
int FLOG_IsWarnEnabled(void* handle);
int FLOG_IsInfoEnabled(void* handle);
int FLOG_IsDebugEnabled(void* handle);

void FLOG_Fatal(void* handle, const wchar_t* text);
void FLOG_Error(void* handle, const wchar_t* text);
void FLOG_Warn(void* handle, const wchar_t* text);
void FLOG_Info(void* handle, const wchar_t* text);
void FLOG_Debug(void* handle, const wchar_t* text);

}  // extern "C"
