#include "platform/DeferredLibraries.h"

#include <dlfcn.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex& LoadLock() {
    static std::mutex lock;
    return lock;
}

// Handles by soname; a library once opened stays open for the process.
std::map<std::string, void*>& Handles() {
    static std::map<std::string, void*> handles;
    return handles;
}

std::string LastLoaderError() {
    const char* text = dlerror();
    return text ? text : "unknown error";
}

}  // namespace

namespace {

// The caller of a stub sees errno as it left it: the loader's search sets it
// on the way (ENOENT for every folder that lacks the library).
class KeptErrno {
  public:
    KeptErrno() : saved(errno) {}
    ~KeptErrno() { errno = saved; }
    KeptErrno(const KeptErrno&) = delete;
    KeptErrno& operator=(const KeptErrno&) = delete;

  private:
    const int saved;
};

}  // namespace

void* orv_deferred_resolve(const OrvDeferredTable* table, std::uint32_t index) {
    const KeptErrno keptErrno;
    if (table == nullptr || index >= table->count)
        throw orv::platform::DeferredLibraryError("deferred function out of range");
    const char* soname = table->sonames[table->libraryOf[index]];
    const char* name = table->names[index];
    std::lock_guard<std::mutex> guard(LoadLock());
    void*& handle = Handles()[soname];
    if (handle == nullptr) {
        dlerror();
        handle = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
        if (handle == nullptr)
            throw orv::platform::DeferredLibraryError(std::string("cannot load ") + soname + ": " +
                                                      LastLoaderError());
    }
    dlerror();
    void* function = dlsym(handle, name);
    if (function == nullptr)
        throw orv::platform::DeferredLibraryError(std::string("cannot find ") + name + " in " +
                                                  soname + ": " + LastLoaderError());
    // The stubs read the slot without a lock: a racing reader sees either the
    // resolver or the function, both of which work.
    __atomic_store_n(&table->slots[index], function, __ATOMIC_RELEASE);
    return function;
}
