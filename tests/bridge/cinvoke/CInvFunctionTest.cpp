// Calls through the engine against the same calls made directly.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "EngineFixture.h"
#include "TestLibrary.h"
#include "bridge/cinvoke/CInvInternal.h"

namespace {

// One argument's bytes, as the engine's callers hand them over.
struct Value {
    // Eight zeroed bytes, aligned to 8, so any scalar up to 8 bytes fits and can be read back
    // through its own pointer type.
    alignas(8) unsigned char bytes[8] = {};
};

// Copies x into the front of the buffer; the remaining bytes stay zero. For example, V(char(-5))
// gives 0xfb followed by seven zero bytes.
template <typename T>
Value V(T x) {
    // This rules out arguments wider than one slot.
    static_assert(sizeof(T) <= 8);
    Value v;
    std::memcpy(v.bytes, &x, sizeof x);
    return v;
}

using DirectFn = std::function<void(void* entry, void** args, void* ret)>;

// Calls entry as R(*)(A...) with the arguments' bytes read as A.
template <typename R, typename... A>
DirectFn Direct() {
    // The lambda captures nothing, so it can be stored in a DirectFn and shared by every case.
    return [](void* entry, void** args, void* ret) {
        auto fn = reinterpret_cast<R (*)(A...)>(entry);
        // The index pack reads args[0..n-1], each as its own parameter type A, in the same order
        // as the engine's argument array.
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            if constexpr (std::is_void_v<R>) {
                fn(*static_cast<A*>(args[I])...);
            } else {
                R r = fn(*static_cast<A*>(args[I])...);
                // Only sizeof(R) bytes are copied, so the rest of ret keeps its fill. This lets
                // the comparison check that the engine writes no more than the return width.
                std::memcpy(ret, &r, sizeof r);
            }
        }
        (std::index_sequence_for<A...>{});
    };
}

// Dereferences directly, which relies on the Value alignment of the argument bytes.
template <typename T>
T Arg(void** args, int i) {
    return *static_cast<T*>(args[i]);
}

// One signature, with the engine's format letters, argument values and a direct caller of the same
// C type.
struct CallCase {
    const char* symbol;
    const char* ret;
    const char* params;
    std::vector<Value> args;
    DirectFn direct;
};

const std::vector<CallCase>& CallCases() {
    // A function-local static, built once and used both for the parameter range and for every test
    // instance. Upper-case letters and digits ("I", "44", "2", "8") are used as further letters
    // for types that C already has. The "ix" row checks that only the first return letter counts.
    static const std::vector<CallCase> cases = {
        {"tl_add", "i", "ii", {V(7), V(-3)}, Direct<int, int, int>()},
        {"tl_add", "I", "II", {V(1 << 29), V(-(1 << 30))}, Direct<int, int, int>()},
        {"tl_add", "ix", "44", {V(-40), V(2)}, Direct<int, int, int>()},
        {"tl_ints8",
         "l",
         "iiiiiiii",
         {V(1), V(-2), V(3), V(-4), V(5), V(-6), V(7), V(-8)},
         Direct<long, int, int, int, int, int, int, int, int>()},
        {"tl_doubles10",
         "d",
         "dddddddddd",
         {V(1.5), V(-2.25), V(3.0), V(4.125), V(-5.5), V(6.0), V(7.75), V(-8.0), V(9.5),
          V(10.0625)},
         Direct<double, double, double, double, double, double, double, double, double, double,
                double>()},
        {"tl_floats10",
         "f",
         "ffffffffff",
         {V(1.5f), V(-2.25f), V(3.0f), V(4.125f), V(-5.5f), V(6.0f), V(7.75f), V(-8.0f), V(9.5f),
          V(10.0625f)},
         Direct<float, float, float, float, float, float, float, float, float, float, float>()},
        {"tl_mixed",
         "d",
         "idcflsdepfidcdddddil",
         {V(1),     V(2.5),          V(char(-3)),
          V(4.25f), V(-5000000000L), V(short(-6)),
          V(7.125), V(8000000000LL), V(reinterpret_cast<void*>(9)),
          V(10.5f), V(-11),          V(12.0625),
          V('m'),   V(14.0),         V(15.0),
          V(16.0),  V(17.0),         V(18.0),
          V(-19),   V(20L)},
         Direct<double, int, double, char, float, long, short, double, long long, void*, float, int,
                double, char, double, double, double, double, double, int, long>()},
        {"tl_char_value", "i", "c", {V(char(-5))}, Direct<int, char>()},
        {"tl_short_value", "i", "s", {V(short(-300))}, Direct<int, short>()},
        {"tl_short_value", "i", "2", {V(short(-32768))}, Direct<int, short>()},
        {"tl_char_result", "c", "i", {V(0x1ff)}, Direct<char, int>()},
        {"tl_short_result", "s", "i", {V(0x18000)}, Direct<short, int>()},
        {"tl_ll",
         "e",
         "ee",
         {V(-123456789012LL), V(987654321098LL)},
         Direct<long long, long long, long long>()},
        {"tl_ll", "8", "88", {V(1LL << 40), V(-1LL)}, Direct<long long, long long, long long>()},
        {"tl_long", "l", "li", {V(-3L), V(40)}, Direct<long, long, int>()},
        {"tl_float", "f", "ff", {V(1.0f), V(3.0f)}, Direct<float, float, float>()},
        {"tl_pointer",
         "p",
         "pl",
         {V(reinterpret_cast<void*>(0x7fff00001000)), V(-0x1000L)},
         Direct<void*, void*, long>()},
        {"tl_touch", "", "", {}, Direct<void>()},
        {"tl_vsum",
         "d",
         "idddd",
         {V(4), V(1.5), V(-2.0), V(3.25), V(4.0)},
         [](void* entry, void** args, void* ret) {
             // tl_vsum is variadic. The direct call passes the count and four doubles as its
             // variadic arguments, so the engine must match the variadic convention.
             auto fn = reinterpret_cast<double (*)(int, ...)>(entry);
             double r = fn(Arg<int>(args, 0), Arg<double>(args, 1), Arg<double>(args, 2),
                           Arg<double>(args, 3), Arg<double>(args, 4));
             std::memcpy(ret, &r, sizeof r);
         }},
        {"tl_vsum_longs",
         "l",
         "illlllll",
         {V(7), V(1L), V(2L), V(3L), V(4L), V(5L), V(6L), V(-7L)},
         [](void* entry, void** args, void* ret) {
             // This is the same check with longs: seven of them after the count, so one long goes
             // past the six integer registers.
             auto fn = reinterpret_cast<long (*)(int, ...)>(entry);
             long r =
                 fn(Arg<int>(args, 0), Arg<long>(args, 1), Arg<long>(args, 2), Arg<long>(args, 3),
                    Arg<long>(args, 4), Arg<long>(args, 5), Arg<long>(args, 6), Arg<long>(args, 7));
             std::memcpy(ret, &r, sizeof r);
         }},
    };
    return cases;
}

// Each instance gets one index into CallCases().
class CInvCallTable : public CInvTest, public ::testing::WithParamInterface<std::size_t> {};

// The engine gives the direct call's result, writes only the return type's
// width and leaves the rest of the buffer alone.
TEST_P(CInvCallTable, MatchesTheDirectCall) {
    const CallCase& c = CallCases()[GetParam()];
    SCOPED_TRACE(std::string(c.symbol) + " " + c.ret + "/" + c.params);
    void* entry = Entry(c.symbol);
    ASSERT_NE(entry, nullptr);
    CInvFunction* function = Function(c.ret, c.params);
    ASSERT_NE(function, nullptr);

    // The case's values are copied, and the pointers point into the copy. The vector is complete
    // before any pointer is taken, so no reallocation can move the bytes.
    std::vector<Value> args = c.args;
    std::vector<void*> pointers;
    for (Value& v : args) pointers.push_back(v.bytes);

    // Both buffers start filled with 0xaa, so memcmp compares the untouched tail as well. An int
    // result, for example, must leave bytes 4 to 15 at 0xaa in both buffers.
    unsigned char viaEngine[16], direct[16];
    std::memset(viaEngine, 0xaa, sizeof viaEngine);
    std::memset(direct, 0xaa, sizeof direct);
    for (int round = 0; round < 2; ++round) {  // a descriptor serves any number of calls
        ASSERT_TRUE(cinv_function_invoke(context, function, entry, viaEngine, pointers.data()));
        ExpectSuccess();
    }
    // The direct call is made last, with the same argument bytes.
    c.direct(entry, pointers.data(), direct);
    EXPECT_EQ(0, std::memcmp(viaEngine, direct, sizeof direct));
    EXPECT_TRUE(cinv_function_delete(context, function));
}

// Range(0, n) makes one test per case.
INSTANTIATE_TEST_SUITE_P(Signatures, CInvCallTable,
                         ::testing::Range<std::size_t>(0, CallCases().size()));

TEST_F(CInvTest, VoidFunctionWithoutParametersOnlyCalls) {
    // tl_touched is called directly to count tl_touch's effect independently of the engine.
    auto touched = reinterpret_cast<int (*)()>(Entry("tl_touched"));
    CInvFunction* function = Function("", "");
    int before = touched();
    // No return value: a null buffer and no parameter array are fine.
    ASSERT_TRUE(cinv_function_invoke(context, function, Entry("tl_touch"), nullptr, nullptr));
    EXPECT_EQ(touched(), before + 1);
    cinv_function_delete(context, function);
}

TEST_F(CInvTest, CalleeWritesThroughPointerArguments) {
    // Three pointers and an int capacity match tl_outputs's parameters.
    CInvFunction* function = Function("", "pppi");
    int count = 41;
    double value = 1.25;
    char text[16] = {};
    int* pCount = &count;
    double* pValue = &value;
    char* pText = text;
    int capacity = sizeof text;
    // The pointer arguments are passed as the addresses of the pointer variables, so the callee
    // gets count, value and text themselves and writes into them.
    void* args[] = {&pCount, &pValue, &pText, &capacity};
    ASSERT_TRUE(cinv_function_invoke(context, function, Entry("tl_outputs"), nullptr, args));
    EXPECT_EQ(count, 42);
    EXPECT_EQ(value, 2.5);
    EXPECT_STREQ(text, "written");
    cinv_function_delete(context, function);
}

// Small integers reach the callee extended to the whole register and stack
// slot as C widens them (by their sign), whichever way the callee's compiler
// reads them.
TEST_F(CInvTest, SmallIntegersAreWidenedByTheirSignInRegistersAndOnTheStack) {
    struct Row {
        char letter;
        Value value;
        long widened;
    };
    // '2' carries a short like 's', 'B' an unsigned char like 'b', and 'W' an unsigned short like
    // 'w'. For example, char(-5) must arrive as -5 across all 64 bits, while unsigned char 200
    // must arrive as 200 with zeros above it.
    const Row rows[] = {
        {'c', V(char(-5)), -5},
        {'c', V(char(-128)), -128},
        {'c', V(char(127)), 127},
        {'s', V(short(-32768)), -32768},
        {'2', V(short(-300)), -300},
        {'s', V(short(32767)), 32767},
        {'b', V(static_cast<unsigned char>(200)), 200},
        {'B', V(static_cast<unsigned char>(255)), 255},
        {'b', V(static_cast<unsigned char>(0)), 0},
        {'w', V(static_cast<unsigned short>(40000)), 40000},
        {'W', V(static_cast<unsigned short>(65535)), 65535},
    };
    // Zero fills the six leading int parameters of the stack-slot case.
    int zero = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(1, row.letter) + " " + std::to_string(row.widened));
        const std::string one(1, row.letter);
        // Six ints take the six integer registers, so the seventh parameter lands in the first
        // stack slot.
        const std::string seven = "iiiiii" + one;
        CInvFunction* inRegister = Function("l", one.c_str());
        CInvFunction* onStack = Function("l", seven.c_str());
        Value value = row.value;
        long raw = 0;
        void* first[] = {value.bytes};
        // The single small parameter travels in the first integer register. Its long result shows
        // how the whole register was widened.
        ASSERT_TRUE(cinv_function_invoke(context, inRegister, Entry("tl_raw_rdi"), &raw, first));
        EXPECT_EQ(raw, row.widened);
        void* stacked[] = {&zero, &zero, &zero, &zero, &zero, &zero, value.bytes};
        // raw is reset so a value left over from the register call cannot pass the stack check.
        raw = 0;
        ASSERT_TRUE(cinv_function_invoke(context, onStack, Entry("tl_raw_stack7"), &raw, stacked));
        EXPECT_EQ(raw, row.widened);
        cinv_function_delete(context, inRegister);
        cinv_function_delete(context, onStack);
    }
}

// A char or short result is its low bytes only, read with its type's sign,
// whatever the callee left in the rest of the register.
TEST_F(CInvTest, SmallResultsAreOnlyTheirWidth) {
    struct Row {
        const char* ret;
        long rax;
        int width;
        long expected;
    };
    // Worked rows: 0x7fffffc8 has low byte 0xc8, which is -56 as 'c' and 200 as 'b'. 0x7fff8001
    // has low half 0x8001, which is -32767 as 's' and 32769 as 'w'. 0x12340005 as '2' is 5. -1
    // gives 255 as 'B' and 65535 as 'w'.
    const Row rows[] = {
        {"c", 0x7fffffc8, 1, -56},    {"b", 0x7fffffc8, 1, 200},   {"B", -1, 1, 255},
        {"s", 0x7fff8001, 2, -32767}, {"w", 0x7fff8001, 2, 32769}, {"w", -1, 2, 65535},
        {"2", 0x12340005, 2, 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.ret) + " " + std::to_string(row.rax));
        // Each row declares a small return type, while the callee hands back a whole long.
        CInvFunction* function = Function(row.ret, "l");
        long rax = row.rax;
        void* args[] = {&rax};
        // stored starts at zero, so any byte past the result's width must still be zero after the
        // call.
        unsigned long stored = 0;
        ASSERT_TRUE(cinv_function_invoke(context, function, Entry("tl_raw_rdi"), &stored, args));
        EXPECT_EQ(stored >> (8 * row.width), 0u) << "bytes past the result's width";
        long value = 0;
        // Reads the stored low bytes with the return type's sign. The default case covers the
        // unsigned short return.
        switch (function->returntype) {
            case CINV_T_CHAR:
                value = static_cast<signed char>(stored);
                break;
            case CINV_T_UCHAR:
                value = static_cast<unsigned char>(stored);
                break;
            case CINV_T_SHORT:
                value = static_cast<short>(stored);
                break;
            default:
                value = static_cast<unsigned short>(stored);
        }
        EXPECT_EQ(value, row.expected);
        cinv_function_delete(context, function);
    }
}

TEST_F(CInvTest, ExceptionOfTheCalleePassesThroughTheEngine) {
    CInvFunction* function = Function("i", "i");
    void* entry = Entry("tl_throw");
    // Code 0 returns normally with 0. Codes 7 and 9 must throw a TestLibraryError that carries
    // their code.
    for (int code : {7, 0, 9}) {
        int result = -1;
        void* args[] = {&code};
        if (code == 0) {
            ASSERT_TRUE(cinv_function_invoke(context, function, entry, &result, args));
            EXPECT_EQ(result, 0);
            continue;
        }
        try {
            cinv_function_invoke(context, function, entry, &result, args);
            ADD_FAILURE() << "no exception";
        } catch (const TestLibraryError& e) {
            EXPECT_EQ(e.code, code);
        }
        // A throw must leave the return buffer untouched.
        EXPECT_EQ(result, -1);
    }
    cinv_function_delete(context, function);
}

// Stacks of every size up to the largest the engine accepts, through a
// variadic callee that reads every slot back.
TEST_F(CInvTest, StackArgumentsOfEverySizeReachTheCallee) {
    // 8 doubles travel in registers; 18 stack slots fit the engine's fixed frame.
    for (int doubles : {0, 1, 8, 9, 25, 26, 27, 28, 100, 8 + 32760 / 8}) {
        SCOPED_TRACE(doubles);
        // The leading "i" is the count that the variadic tl_vsum reads before the doubles.
        std::string format = "i" + std::string(doubles, 'd');
        CInvFunction* function = Function("d", format.c_str());
        ASSERT_NE(function, nullptr);
        std::vector<double> values(doubles);
        std::vector<void*> args;
        int count = doubles;
        args.push_back(&count);
        double expected = 0;
        for (int n = 0; n < doubles; ++n) {
            // Values cycle through -3 to 3. Each is weighted by its position, so swapped slots
            // change the sum. For two doubles, -3 and -2, the expected sum is 1·(-3) + 2·(-2) =
            // -7. All the terms are small integers, so the sums are exact and EXPECT_EQ can
            // compare them.
            values[n] = (n % 7) - 3;
            expected += (n + 1) * values[n];
            args.push_back(&values[n]);
        }
        // Starting at 1 makes a result that was never written fail the 0-double row, whose
        // expected sum is 0.
        double result = 1;
        ASSERT_TRUE(
            cinv_function_invoke(context, function, Entry("tl_vsum"), &result, args.data()));
        EXPECT_EQ(result, expected);
        cinv_function_delete(context, function);
    }
}

struct Classification {
    std::string params;
    int stackbytes;
    // stackbytes is 8 bytes for each parameter in onStack.
    std::vector<int> onStack;  // parameter indexes not in registers
};

// System V places: 6 integer registers, 8 vector registers, then 8-byte stack slots.
TEST_F(CInvTest, ParametersAreClassifiedWhenTheDescriptorIsCreated) {
    // Worked row: in the mixed signature, the integer-class indexes are 0, 2, 4, 5, 7, 8, 10, 12,
    // 18 and 19. The first six take registers, which leaves 10, 12, 18 and 19 on the stack. The
    // vector indexes are 1, 3, 6, 9, 11, 13, 14, 15, 16 and 17; the first eight take registers,
    // which leaves 16 and 17. That gives 6 slots, or 48 bytes.
    const std::vector<Classification> table = {
        {"", 0, {}},
        {"cdp", 0, {}},
        {"iiiiii", 0, {}},
        {"iiiiiii", 8, {6}},
        {"dddddddd", 0, {}},
        {"ddddddddd", 8, {8}},
        {"iiiiiiiddddddddd", 16, {6, 15}},
        {"ffffffffiiiiiiff", 16, {14, 15}},
        {"pelsci2", 8, {6}},
        {"idcflsdepfidcdddddil", 48, {10, 12, 16, 17, 18, 19}},
    };
    // The three calling conventions must give the same placement.
    for (cinv_callconv_t cc : {CINV_CC_CDECL, CINV_CC_STDCALL, CINV_CC_FASTCALL}) {
        for (const Classification& row : table) {
            SCOPED_TRACE(row.params + " cc " + std::to_string(cc));
            CInvFunction* f = Function("i", row.params.c_str(), cc);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->numparms, static_cast<int>(row.params.size()));
            EXPECT_EQ(f->stacksize, row.stackbytes);
            for (int i = 0; i < f->numparms; ++i) {
                bool stack =
                    std::find(row.onStack.begin(), row.onStack.end(), i) != row.onStack.end();
                EXPECT_EQ(f->regparms[i], stack ? 0 : 1) << "parameter " << i;
                // Every parameter, even a char, takes one 8-byte slot.
                EXPECT_EQ(f->stacksizes[i], 8);
            }
            cinv_function_delete(context, f);
        }
    }
}

TEST_F(CInvTest, TypeSizesAreThoseOfTheMachine) {
    CInvFunction* f = Function("", "csilefdpbw");
    const int sizes[] = {1, 2, 4, 8, 8, 4, 8, 8, 1, 2};
    for (int i = 0; i < 10; ++i) {
        // The letters "csilefdpbw" in this order give type codes 0 to 9.
        EXPECT_EQ(f->types[i], i);
        EXPECT_EQ(f->sizes[i], sizes[i]);
    }
    // An empty return format means no return value and a return type of -1.
    EXPECT_EQ(f->hasreturn, 0);
    EXPECT_EQ(f->returntype, -1);
    cinv_function_delete(context, f);
}

}  // namespace
