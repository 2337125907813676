// The call-trace library: per-thread records of traced scopes and trace
// lines with their times, keeping only the scopes that end in error, and
// dumping the record to a file when its own enter/leave bookkeeping breaks.
// Nothing in this system creates a trace context, so in the host every call
// returns at once; CallTraceCreateContext exists for other users and tests.
#pragma once

#include <cstdio>
#include <string>

namespace ORVHttpClientLib {

struct CallTraceEntry;
struct CallTraceThread;

enum CallTraceKind {
    CallTraceEnterKind = 0x100,
    CallTraceLeaveKind = 0x200,
    CallTraceTextKind = 0x400,
    CallTraceBinaryKind = 0x800
};

struct CallTraceSettings {
    std::string dumpFolder;
    std::string dumpPrefix = "trace";
    std::string indentation = "  ";
    bool keepAll = false;  // keep scopes that end without error too
    bool shared = true;    // all threads write one record (thread id 0)
};

// Creates the process's trace context (replacing any) and, when shared, its
// one record; without sharing each thread registers with CallTraceAddThread.
void CallTraceCreateContext(const CallTraceSettings& settings);
void CallTraceDestroyContext();
void CallTraceAddThread();
// The calling thread's record, or null.
CallTraceThread* CallTraceCurrentThread();

// Null when the calling thread has no record.
CallTraceEntry* CallTraceEnter(const char* file, int line, const char* function);
// A null entry or a thread without record does nothing. Code 1, or any code
// but -1 when keepAll is off, drops the scope (while no error was seen).
void CallTraceLeave(CallTraceEntry* entry, int code);
// The line number given to the next text entry.
void CallTraceSetLine(int line);
void CallTraceLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes the record to `file`, or to a new dump file; the file name,
// "*user_defined*" for a given file, or null when nothing was written.
const char* CallTraceDump(CallTraceThread* thread, FILE* file);
// The record as text, as a dump writes it.
std::string CallTraceText(CallTraceThread* thread);

}  // namespace ORVHttpClientLib
