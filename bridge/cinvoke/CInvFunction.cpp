// Function descriptors: classified once, invoked any number of times.
#include <alloca.h>

#include <climits>
#include <cstring>

#include "bridge/cinvoke/CInvAlloc.h"
#include "bridge/cinvoke/CInvInternal.h"

using namespace orv::cinvoke;

namespace {

const char kBadReturn[] = "The return value format was not recognized";
const char kBadParameter[] = "The parameter format was not recognized";
const char kTooMany[] = "Too many parameters";
// Caps the summed stack bytes so that the total fits the 16-bit stacksize field.
constexpr int kMaxStackBytes = 32767;
// The number of stack slots the fixed invoke frame holds before alloca is needed.
constexpr std::uint32_t kFixedStackSlots = 18;

// A function without parameters keeps stacksizes null from the memset, and releasing null does
// nothing.
void ReleaseFunction(CInvFunction* function) {
    // The per-parameter arrays share one block that starts with stacksizes.
    Release(function->stacksizes);
    Release(function);
}

// Assigns every parameter its register or stack slot in the System V order.
bool Classify(CInvFunction* function) {
    // Integer and vector registers are counted separately, so a vector parameter after the integer
    // registers are full still takes a vector register. Slots number the integer registers from 0,
    // the vector registers from kFirstVectorSlot and the stack from kFirstStackSlot, in parameter
    // order. Each stack parameter takes one slot, while stackbytes adds its stacksize.
    int intregs = 0, vectorregs = 0, stackslots = 0, stackbytes = 0;
    for (int i = 0; i < function->numparms; ++i) {
        const TypeInfo& info = TypeOf(function->types[i]);
        int slot;
        if (info.vector && vectorregs < kVectorRegisters) {
            slot = kFirstVectorSlot + vectorregs++;
        } else if (!info.vector && intregs < kIntRegisters) {
            slot = intregs++;
        } else {
            stackbytes += info.stacksize;
            // Over the cap, the whole function is refused and reported as too many parameters.
            if (stackbytes > kMaxStackBytes) return false;
            slot = kFirstStackSlot + stackslots++;
        }
        function->regparms[i] = slot < kFirstStackSlot;
        function->slots[i] = {static_cast<std::uint16_t>(slot), info.load};
    }
    function->stacksize = static_cast<std::int16_t>(stackbytes);
    function->stackslots = static_cast<std::uint32_t>(stackslots);
    function->vectorcount = static_cast<std::uint32_t>(vectorregs);
    return true;
}

// Widens one argument to its 8-byte slot. Signed types are sign-extended, so a signed char of -2
// becomes 0xFFFFFFFFFFFFFFFE, and unsigned ones are zero-extended. F32 keeps the float's bits in
// the low half with the upper half zero. U64 copies 8 bytes.
inline std::uint64_t LoadValue(const void* value, Load load) {
    switch (load) {
        case Load::S8:
            return static_cast<std::uint64_t>(
                static_cast<std::int64_t>(*static_cast<const signed char*>(value)));
        case Load::S16:
            return static_cast<std::uint64_t>(
                static_cast<std::int64_t>(*static_cast<const short*>(value)));
        case Load::U8:
            return *static_cast<const unsigned char*>(value);
        case Load::U16:
            return *static_cast<const unsigned short*>(value);
        case Load::S32:
            return static_cast<std::uint64_t>(
                static_cast<std::int64_t>(*static_cast<const int*>(value)));
        case Load::F32: {
            std::uint32_t bits;
            std::memcpy(&bits, value, sizeof bits);
            return bits;
        }
        case Load::U64:
            break;
    }
    std::uint64_t bits;
    std::memcpy(&bits, value, sizeof bits);
    return bits;
}

}  // namespace

extern "C" {

CInvFunction* cinv_function_create(CInvContext* context, cinv_callconv_t callingconvention,
                                   const char* returnformat, const char* parameterformat) {
    if (!context) return nullptr;
    auto* function = static_cast<CInvFunction*>(Allocate(sizeof(CInvFunction)));
    if (!function) {
        SetNoMemory(context);
        return nullptr;
    }
    std::memset(function, 0, sizeof *function);
    function->callconv = callingconvention;
    // -1 marks no return value, and only the first letter of returnformat is read.
    function->returntype = -1;
    if (returnformat && *returnformat) {
        function->returntype = TypeOfLetter(returnformat[0]);
        if (function->returntype < 0) {
            Release(function);
            SetError(context, CINV_E_INVAL, kBadReturn);
            return nullptr;
        }
        function->hasreturn = 1;
    }
    // Each letter of parameterformat is one parameter.
    std::size_t count = parameterformat ? std::strlen(parameterformat) : 0;
    if (count > static_cast<std::size_t>(INT_MAX) / sizeof(int)) {
        // Far beyond the stack limit; refused before any array is sized by it.
        Release(function);
        SetError(context, CINV_E_INVAL, kTooMany);
        return nullptr;
    }
    // With no parameters, the function returns here with every array pointer still null.
    function->numparms = static_cast<int>(count);
    if (count == 0) {
        SetSuccess(context);
        return function;
    }

    std::size_t ints = count * sizeof(int);
    // One block holds the four int arrays followed by the ArgSlot array. With 3 parameters, ints
    // is 12, so the slots start at byte 48.
    void* block = Allocate(4 * ints + count * sizeof(ArgSlot));
    if (!block) {
        Release(function);
        SetNoMemory(context);
        return nullptr;
    }
    auto* base = static_cast<char*>(block);
    function->stacksizes = reinterpret_cast<int*>(base);
    function->sizes = reinterpret_cast<int*>(base + ints);
    function->types = reinterpret_cast<int*>(base + 2 * ints);
    function->regparms = reinterpret_cast<int*>(base + 3 * ints);
    function->slots = reinterpret_cast<ArgSlot*>(base + 4 * ints);

    for (std::size_t i = 0; i < count; ++i) {
        int type = TypeOfLetter(parameterformat[i]);
        // An unknown letter frees the block and the function and reports CINV_E_INVAL.
        if (type < 0) {
            ReleaseFunction(function);
            SetError(context, CINV_E_INVAL, kBadParameter);
            return nullptr;
        }
        function->types[i] = type;
        function->stacksizes[i] = TypeOf(type).stacksize;
        function->sizes[i] = TypeOf(type).size;
    }
    if (!Classify(function)) {
        ReleaseFunction(function);
        SetError(context, CINV_E_INVAL, kTooMany);
        return nullptr;
    }
    SetSuccess(context);
    return function;
}

// parameters may be null only for a function without parameters, and returnvalout only for one
// without a return value.
cinv_status_t cinv_function_invoke(CInvContext* context, CInvFunction* function, void* entrypoint,
                                   void* returnvalout, void** parameters) {
    if (!context) return CINV_ERROR;
    if (!function || !entrypoint || (function->numparms && !parameters) ||
        (function->hasreturn && !returnvalout)) {
        SetError(context, CINV_E_INVAL, kNullArgument);
        return CINV_ERROR;
    }
    // Most signatures fit the fixed frame; larger stacks get room on this stack.
    alignas(16) std::uint64_t fixed[kFirstStackSlot + kFixedStackSlots];
    std::uint64_t* frame = fixed;
    // Example: a function with 20 stack parameters gets a frame of kFirstStackSlot + 20 slots on
    // this stack.
    if (function->stackslots > kFixedStackSlots)
        frame = static_cast<std::uint64_t*>(
            alloca((kFirstStackSlot + function->stackslots) * sizeof(std::uint64_t)));
    // Unused registers carry zeros rather than stale stack bytes.
    static constexpr std::uint64_t kZeros[kFirstStackSlot] = {};
    // Only the register part is cleared, because the loop below writes each stack slot from
    // exactly one parameter.
    std::memcpy(frame, kZeros, sizeof kZeros);
    const ArgSlot* plan = function->slots;
    // parameters[i] must point to a value at least as wide as its Load reads.
    for (int i = 0; i < function->numparms; ++i)
        frame[plan[i].slot] = LoadValue(parameters[i], plan[i].load);

    // The switch below reads integer and pointer returns from result[0], and float and double from
    // result[1].
    std::uint64_t result[2];
    orv_cinv_call(entrypoint, frame, function->stackslots, function->vectorcount, result);

    // Only the return type's width is written; xmm0 holds float and double.
    switch (function->returntype) {
        case CINV_T_CHAR:
        case CINV_T_UCHAR:
            std::memcpy(returnvalout, &result[0], 1);
            break;
        case CINV_T_SHORT:
        case CINV_T_USHORT:
            std::memcpy(returnvalout, &result[0], 2);
            break;
        case CINV_T_INT:
            std::memcpy(returnvalout, &result[0], 4);
            break;
        case CINV_T_FLOAT:
            std::memcpy(returnvalout, &result[1], 4);
            break;
        case CINV_T_DOUBLE:
            std::memcpy(returnvalout, &result[1], 8);
            break;
        case CINV_T_LONG:
        case CINV_T_EXTRALONG:
        case CINV_T_PTR:
            std::memcpy(returnvalout, &result[0], 8);
            break;
        // A returntype of -1, set when no return format was given, writes nothing.
        default:  // no return value
            break;
    }
    SetSuccess(context);
    return CINV_SUCCESS;
}

// A null function is accepted and still reports success.
cinv_status_t cinv_function_delete(CInvContext* context, CInvFunction* function) {
    if (!context) return CINV_ERROR;
    if (function) ReleaseFunction(function);
    SetSuccess(context);
    return CINV_SUCCESS;
}
}
