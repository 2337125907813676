// The call-trace library: per-thread records of traced scopes and trace
// lines, dumped when its own bookkeeping breaks. Nothing in this system
// creates a trace context, so every call returns at once.
#pragma once

#include <cstdio>

namespace ORVHttpClientLib {

struct CallTraceEntry;
struct CallTraceThread;

// Null when the calling thread has no record.
CallTraceEntry* CallTraceEnter(const char* file, int line, const char* function);
// A null entry or a thread without record does nothing.
void CallTraceLeave(CallTraceEntry* entry, int code);
void CallTraceLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The dump file's name, "*user_defined*" for a given file, or null.
const char* CallTraceDump(CallTraceThread* thread, FILE* file);

}  // namespace ORVHttpClientLib
