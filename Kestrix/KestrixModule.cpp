#include "Kestrix/KestrixModule.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

namespace orv::kestrix {

namespace {

std::atomic<long> lockCount{0};

}  // namespace

void CKestrixModule::Lock() { ++lockCount; }

void CKestrixModule::Unlock() {
    // An unmatched unlock must not make the count say "unload" while
    // something still runs.
    long count = lockCount.load();
    while (count > 0 && !lockCount.compare_exchange_weak(count, count - 1)) {
    }
}

long CKestrixModule::LockCount() { return lockCount.load(); }

std::string CKestrixModule::ModulePath() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&CKestrixModule::ModulePath), &info) || !info.dli_fname)
        return {};
    char resolved[4096];
    if (!realpath(info.dli_fname, resolved)) return {};
    return resolved;
}

}  // namespace orv::kestrix
