/*
 * Answers two questions asked before a host is started: whether the process exports a
 * protected-mode query that says yes, and whether it runs under a seccomp filter. The query result
 * is cached under one mutex once it is definite, so later calls skip the symbol lookup.
 */
#include "Kestrix/BrowserIntegrity.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>

#include "platform/Processes.h"

namespace orv::kestrix {

namespace {

constexpr int32_t kSOk = 0;
constexpr int32_t kENotImpl = static_cast<int32_t>(0x80004001);

std::mutex g_cacheMutex;
bool g_cached = false;
int32_t g_cachedResult = 0;
int32_t g_cachedFlag = 0;

}  // namespace

int32_t QueryProtectedMode(int32_t* protectedMode) {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    if (!g_cached) {
        int32_t flag = 0;
        int32_t result = kENotImpl;
        if (void* symbol = dlsym(RTLD_DEFAULT, "IEIsProtectedModeProcess"))
            result = reinterpret_cast<ProtectedModeQuery>(symbol)(&flag);
        // Any other failure is returned without caching it, so the next call asks again.
        if (result != kSOk && result != kENotImpl) {
            if (protectedMode) *protectedMode = flag;
            return result;
        }
        g_cached = true;
        g_cachedResult = result;
        g_cachedFlag = result == kSOk ? flag : 0;
    }
    if (protectedMode) *protectedMode = g_cachedFlag;
    return g_cachedResult;
}

bool IsIEProcessIntegrityLevelLow(Logger& log) {
    const std::optional<long> mode = platform::SeccompMode();
    if (!mode) {
        log.Error(
            L"IsIEProcessIntegrityLevelLow: some error has occured when getting Integrity Level "
            L"of IE process. Returning low integrity.");
        return true;
    }
    // Mode 2 is the seccomp filter mode. Mode 0 (none) and mode 1 (strict) both read as not low
    // here.
    if (*mode == 2) {
        log.Info(L"IsIEProcessIntegrityLevelLow: current IE process is in low integrity level.");
        return true;
    }
    log.Info(L"IsIEProcessIntegrityLevelLow: current IE process is NOT in low integrity level.");
    return false;
}

}  // namespace orv::kestrix
