// Engine objects and helpers shared by the engine's own files (and its tests).
#ifndef ORV_BRIDGE_CINVOKE_CINVINTERNAL_H
#define ORV_BRIDGE_CINVOKE_CINVINTERNAL_H

#include <cstddef>
#include <cstdint>

#include "bridge/cinvoke/Hashtable.h"
#include "bridge/cinvoke/cinvoke.h"

struct CInvContext {
    int errorcode;
    char* errormsg;
    int needsfree;  // errormsg was allocated by the engine and is released on the next error
};

struct CInvLibrary {
    void* handle;
};

namespace orv::cinvoke {

// The System V AMD64 register file as the call routine loads it, followed by
// the stack slots: one 8-byte slot each.
constexpr int kIntRegisters = 6;
constexpr int kVectorRegisters = 8;
constexpr int kFirstVectorSlot = kIntRegisters;
constexpr int kFirstStackSlot = kIntRegisters + kVectorRegisters;
constexpr int kStackSlotSize = 8;

// How one value is read into its 8-byte slot: small integers are widened
// as C widens them, by their sign.
enum class Load : std::uint8_t { S8, S16, U8, U16, S32, U64, F32 };

struct TypeInfo {
    int stacksize;
    int size;
    int alignment;
    bool vector;  // float and double travel in vector registers
    Load load;
};

// Type number of a format letter, or -1 when it is not one.
int TypeOfLetter(char letter);
// Type table row for a type number 0-9.
const TypeInfo& TypeOf(int type);

// One parameter's place: the slot index (registers first, then stack) and the load.
struct ArgSlot {
    std::uint16_t slot;
    Load load;
};

// Text of the error for a null object or name handed to an operation.
inline constexpr char kNullArgument[] = "a required argument is NULL";

// Context state helpers; every operation ends in exactly one of them.
void SetSuccess(CInvContext* context);
void SetError(CInvContext* context, int code, const char* staticText);
void SetErrorCopy(CInvContext* context, int code, const char* text);  // text is copied
void SetNoMemory(CInvContext* context);

}  // namespace orv::cinvoke

struct CInvFunction {
    cinv_callconv_t callconv;
    int hasreturn;
    cinv_type_t returntype;  // -1 when there is none
    int numparms;
    int* stacksizes;
    int* sizes;
    int* types;
    int* regparms;           // 1 when the parameter travels in a register
    std::int16_t stacksize;  // bytes of the parameters passed on the stack

    // Prepared once so that invoking only copies values.
    orv::cinvoke::ArgSlot* slots;
    std::uint32_t stackslots;
    std::uint32_t vectorcount;  // vector registers used: al for variadic callees
};

struct CInvCallback {
    CInvFunction* prototype;
    void* userdata;
    cinv_cbfunc_t cbfunc;
    void* stub;
};

struct CInvStructureMember {
    CInvStructure* structtype;  // null for a member of a basic type
    int type;
    int offset;
};

struct CInvStructure {
    orv::cinvoke::Hashtable* members;
    int nextoffset;
    int finished;
    int alignment;
};

extern "C" {
// The machine routines (x86_64_sysv.S). frame holds 6 integer slots, 8 vector
// slots and stackslots stack slots; result receives rax and xmm0.
void orv_cinv_call(void* entrypoint, const std::uint64_t* frame, std::uint64_t stackslots,
                   std::uint64_t vectorcount, std::uint64_t* result);
// Common entry of the callback stubs: the stub leaves its callback in r10.
void orv_cinv_callback_entry(void);
// Called by orv_cinv_callback_entry with the saved registers (6 integer and 8
// vector slots), the caller's stack arguments and the 8-byte result slot.
void orv_cinv_callback_dispatch(CInvCallback* callback, std::uint64_t* registers,
                                std::uint64_t* stackargs, std::uint64_t* result);
}

#endif
