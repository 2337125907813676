#include "httpclient/CallTrace.h"

#include <mutex>

namespace ORVHttpClientLib {

namespace {

struct TraceContext;

// Kept with the library's data; nothing reads it.
[[maybe_unused]] const char kIdentification[] = "lib_orv_bt verze 02.00 (Nov  4 2022 16:15:02)";

// The set of thread records. Nothing creates it, so it stays null.
TraceContext* g_context = nullptr;
std::mutex g_contextMutex;

CallTraceThread* CurrentThread() {
    std::lock_guard<std::mutex> lock(g_contextMutex);
    (void)g_context;
    return nullptr;
}

}  // namespace

CallTraceEntry* CallTraceEnter(const char*, int, const char*) {
    if (!CurrentThread())
        return nullptr;
    return nullptr;
}

void CallTraceLeave(CallTraceEntry* entry, int) {
    if (!entry || !CurrentThread())
        return;
}

void CallTraceLine(const char*, ...) {
    if (!CurrentThread())
        return;
}

const char* CallTraceDump(CallTraceThread* thread, FILE*) {
    if (!thread)
        return nullptr;
    return nullptr;
}

}  // namespace ORVHttpClientLib
