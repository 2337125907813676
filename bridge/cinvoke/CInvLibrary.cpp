// Libraries loaded at run time and their exported functions.
#include <dlfcn.h>

#include "bridge/cinvoke/CInvAlloc.h"
#include "bridge/cinvoke/CInvInternal.h"

using namespace orv::cinvoke;

namespace {
const char kNoPath[] = "no library path was given";

// The loader keeps no error number; its text is the system's message and the
// code is the Windows number for the same failure.
void SetLoaderError(CInvContext* context, int code) { SetErrorCopy(context, code, dlerror()); }
}  // namespace

extern "C" {

CInvLibrary* cinv_library_create(CInvContext* context, const char* path) {
    if (!context) return nullptr;
    if (!path || !*path) {
        // dlopen of no name hands out the host program itself.
        SetError(context, CINV_E_INVAL, kNoPath);
        return nullptr;
    }
    auto* library = static_cast<CInvLibrary*>(Allocate(sizeof(CInvLibrary)));
    if (!library) {
        SetNoMemory(context);
        return nullptr;
    }
    dlerror();
    library->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library->handle) {
        SetLoaderError(context, CINV_E_MODNOTFOUND);
        Release(library);
        return nullptr;
    }
    SetSuccess(context);
    return library;
}

void* cinv_library_load_entrypoint(CInvContext* context, CInvLibrary* library, const char* name) {
    if (!context) return nullptr;
    if (!library || !name) {
        SetError(context, CINV_E_INVAL, kNullArgument);
        return nullptr;
    }
    dlerror();
    void* entry = dlsym(library->handle, name);
    if (!entry) {
        const char* text = dlerror();
        // A symbol can resolve to address 0 without a loader error; it is no function either.
        SetErrorCopy(context, CINV_E_PROCNOTFOUND, text ? text : "the symbol has no address");
        return nullptr;
    }
    SetSuccess(context);
    return entry;
}

cinv_status_t cinv_library_delete(CInvContext* context, CInvLibrary* library) {
    if (!context) return CINV_ERROR;
    if (!library) {
        SetError(context, CINV_E_INVAL, kNullArgument);
        return CINV_ERROR;
    }
    dlerror();
    if (dlclose(library->handle) != 0) {
        SetLoaderError(context, CINV_E_INVALIDHANDLE);
        return CINV_ERROR;
    }
    Release(library);
    SetSuccess(context);
    return CINV_SUCCESS;
}
}
