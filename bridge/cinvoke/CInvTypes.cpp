// Format letters and the machine's C types (LP64).
#include <cctype>

#include "bridge/cinvoke/CInvInternal.h"

namespace orv::cinvoke {

namespace {
// The position of each letter is its engine type number, and kTypes rows follow the same order.
constexpr char kLetters[] = "csilefdpbw";

// Every parameter takes one 8-byte slot, in a register or on the stack.
constexpr TypeInfo kTypes[] = {
    {kStackSlotSize, sizeof(char), alignof(char), false, Load::S8},
    {kStackSlotSize, sizeof(short), alignof(short), false, Load::S16},
    {kStackSlotSize, sizeof(int), alignof(int), false, Load::S32},
    {kStackSlotSize, sizeof(long), alignof(long), false, Load::U64},
    {kStackSlotSize, sizeof(long long), alignof(long long), false, Load::U64},
    {kStackSlotSize, sizeof(float), alignof(float), true, Load::F32},
    {kStackSlotSize, sizeof(double), alignof(double), true, Load::U64},
    {kStackSlotSize, sizeof(void*), alignof(void*), false, Load::U64},
    {kStackSlotSize, sizeof(unsigned char), alignof(unsigned char), false, Load::U8},
    {kStackSlotSize, sizeof(unsigned short), alignof(unsigned short), false, Load::U16},
};
// The 8-byte slot for long, pointer and double depends on LP64 sizes.
static_assert(sizeof(long) == 8 && sizeof(void*) == 8, "the engine targets LP64");
}  // namespace

// tolower makes letters case-insensitive, so 'E' gives type 4 (long long). The digits 2, 4 and 8
// are shorthands for short, int and long long. Any other character gives -1.
int TypeOfLetter(char letter) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    switch (c) {
        case '2':
            return CINV_T_SHORT;
        case '4':
            return CINV_T_INT;
        case '8':
            return CINV_T_EXTRALONG;
        default:
            break;
    }
    for (int i = 0; kLetters[i]; ++i) {
        if (kLetters[i] == c) return i;
    }
    return -1;
}

// Does no range check: callers pass a type number 0-9 already validated, for example by
// TypeOfLetter.
const TypeInfo& TypeOf(int type) { return kTypes[type]; }

}  // namespace orv::cinvoke
