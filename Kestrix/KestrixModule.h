// The module: one per process, it counts what must keep the library loaded
// (live controls, class-factory locks, reader threads still running) so that
// DllCanUnloadNow never lets the browser unload code that still runs.
#pragma once

#include <string>
#include <utility>

namespace orv::kestrix {

class CKestrixModule {
  public:
    // Thread-safe; every Lock is matched by one Unlock.
    static void Lock();
    static void Unlock();
    static long LockCount();

    // The library's full path, from the dynamic loader; empty if unknown.
    static std::string ModulePath();
};

// Holds one module lock for its lifetime (movable, for threads).
class ModuleLockGuard {
  public:
    ModuleLockGuard() { CKestrixModule::Lock(); }
    ModuleLockGuard(ModuleLockGuard&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    ModuleLockGuard& operator=(ModuleLockGuard&&) = delete;
    ~ModuleLockGuard() {
        if (held_) CKestrixModule::Unlock();
    }

  private:
    bool held_ = true;
};

}  // namespace orv::kestrix
