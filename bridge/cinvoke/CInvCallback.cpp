// Callbacks: executable stubs that turn a native call into a call of a user function.
#include <alloca.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "bridge/cinvoke/CInvAlloc.h"
#include "bridge/cinvoke/CInvInternal.h"

using namespace orv::cinvoke;

namespace {

// Queried once and cached. Every stub maps, protects and unmaps exactly one page of this size.
std::size_t PageSize() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// endbr64; movabs r10, callback; movabs r11, common entry; jmp r11
std::size_t WriteStub(unsigned char* code, CInvCallback* callback) {
    static const unsigned char kEndbr64[] = {0xf3, 0x0f, 0x1e, 0xfa};
    // n counts the bytes written. The total is returned so that only those bytes are flushed from
    // the instruction cache.
    std::size_t n = 0;
    std::memcpy(code + n, kEndbr64, sizeof kEndbr64);
    n += sizeof kEndbr64;
    // Each load writes two instruction bytes, then the address as 8 bytes in host byte order.
    auto movabs = [&](unsigned char opcode, const void* value) {
        code[n++] = 0x49;
        code[n++] = opcode;
        auto address = reinterpret_cast<std::uintptr_t>(value);
        std::memcpy(code + n, &address, sizeof address);
        n += sizeof address;
    };
    movabs(0xba, callback);
    movabs(0xbb, reinterpret_cast<const void*>(&orv_cinv_callback_entry));
    code[n++] = 0x41;
    code[n++] = 0xff;
    code[n++] = 0xe3;
    return n;
}

// The page is written while it is only writable, then made executable and read-only.
void* CreateStub(CInvCallback* callback) {
    void* page =
        mmap(nullptr, PageSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return nullptr;
    std::size_t length = WriteStub(static_cast<unsigned char*>(page), callback);
    // Makes the freshly written bytes visible to instruction fetch before the page can be run.
    __builtin___clear_cache(static_cast<char*>(page), static_cast<char*>(page) + length);
    // If the page cannot be made executable, it is unmapped and the caller reports no memory.
    if (mprotect(page, PageSize(), PROT_READ | PROT_EXEC) != 0) {
        munmap(page, PageSize());
        return nullptr;
    }
    return page;
}

}  // namespace

extern "C" {

// Collects a pointer to each parameter's saved 8-byte slot. Slots below kFirstStackSlot index the
// saved registers and the rest index stackargs, so a parameter at slot kFirstStackSlot + 2 reads
// stackargs[2]. The user function receives those pointers and writes its return value into result.
__attribute__((visibility("hidden"))) void orv_cinv_callback_dispatch(CInvCallback* callback,
                                                                      std::uint64_t* registers,
                                                                      std::uint64_t* stackargs,
                                                                      std::uint64_t* result) {
    CInvFunction* prototype = callback->prototype;
    const int count = prototype->numparms;
    // Each value sits in its own 8-byte slot, so the slot is the parameter's block.
    void** values = static_cast<void**>(alloca((count ? count : 1) * sizeof(void*)));
    for (int i = 0; i < count; ++i) {
        unsigned slot = prototype->slots[i].slot;
        values[i] =
            slot < kFirstStackSlot ? registers + slot : stackargs + (slot - kFirstStackSlot);
    }
    callback->cbfunc(prototype, values, result, callback->userdata);
    // Native callers may rely on small integers arriving extended to the full register.
    switch (prototype->returntype) {
        case CINV_T_CHAR:
            *result = static_cast<std::uint64_t>(
                static_cast<std::int64_t>(*reinterpret_cast<signed char*>(result)));
            break;
        case CINV_T_SHORT:
            *result = static_cast<std::uint64_t>(
                static_cast<std::int64_t>(*reinterpret_cast<short*>(result)));
            break;
        case CINV_T_UCHAR:
            *result = *reinterpret_cast<unsigned char*>(result);
            break;
        case CINV_T_USHORT:
            *result = *reinterpret_cast<unsigned short*>(result);
            break;
        case CINV_T_INT:
            *result = static_cast<std::uint64_t>(
                static_cast<std::int64_t>(*reinterpret_cast<int*>(result)));
            break;
        default:
            break;
    }
}

// A null context gives null with no error recorded, and a null prototype or cbfunc gives
// CINV_E_INVAL. The prototype is kept by pointer and read on every dispatch. cinv_callback_delete
// frees only the stub and the callback, never the prototype.
CInvCallback* cinv_callback_create(CInvContext* context, CInvFunction* prototype, void* userdata,
                                   cinv_cbfunc_t cbfunc) {
    if (!context) return nullptr;
    if (!prototype || !cbfunc) {
        SetError(context, CINV_E_INVAL, kNullArgument);
        return nullptr;
    }
    auto* callback = static_cast<CInvCallback*>(Allocate(sizeof(CInvCallback)));
    if (!callback) {
        SetNoMemory(context);
        return nullptr;
    }
    callback->prototype = prototype;
    callback->userdata = userdata;
    callback->cbfunc = cbfunc;
    // The stub embeds this callback's address, so the callback is allocated before the stub is
    // written. A stub failure releases the callback and is reported as no memory.
    callback->stub = CreateStub(callback);
    if (!callback->stub) {
        Release(callback);
        SetNoMemory(context);
        return nullptr;
    }
    SetSuccess(context);
    return callback;
}

void* cinv_callback_get_entrypoint(CInvContext* context, CInvCallback* callback) {
    if (!context) return nullptr;
    if (!callback) {
        SetError(context, CINV_E_INVAL, kNullArgument);
        return nullptr;
    }
    SetSuccess(context);
    return callback->stub;
}

cinv_status_t cinv_callback_delete(CInvContext* context, CInvCallback* callback) {
    if (!context) return CINV_ERROR;
    // A null callback is accepted and still reports success.
    if (callback) {
        munmap(callback->stub, PageSize());
        Release(callback);
    }
    SetSuccess(context);
    return CINV_SUCCESS;
}
}
