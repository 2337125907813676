// Callbacks: native code calling into the engine's stubs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "TestLibrary.h"
#include "bridge/cinvoke/CInvInternal.h"

namespace {

// Copies the bytes the stub's slot points at into a T with memcpy, so the slot need not be aligned
// for T. T must match the prototype's letter at index i, or the wrong width is read.
template <typename T>
T Param(void** parameters, int i) {
    T value;
    std::memcpy(&value, parameters[i], sizeof value);
    return value;
}

// Writes exactly sizeof(T) bytes into the stub's return buffer, so T must match the prototype's
// return letter.
template <typename T>
void Return(void* out, T value) {
    std::memcpy(out, &value, sizeof value);
}

// Counts each call through the int that userdata points at. Both parameters are qsort's element
// pointers, so the int is read through them. It answers with comparisons rather than a - b, so the
// pair 1 << 30 and -(1 << 30) in the test data cannot overflow.
void CompareInts(CInvFunction*, void** parameters, void* returnout, void* userdata) {
    ++*static_cast<int*>(userdata);
    int a = *Param<const int*>(parameters, 0);
    int b = *Param<const int*>(parameters, 1);
    Return(returnout, a < b ? -1 : a > b ? 1 : 0);
}

// Combine(a, b) is a - 2b. For example, Combine(-7, 4) = -7 - 8 = -15, and Combine(10, 3) = 4.
void Combine(CInvFunction*, void** parameters, void* returnout, void*) {
    Return(returnout, Param<int>(parameters, 0) - 2 * Param<int>(parameters, 1));
}

// Puts the first int parameter into the message, so the catching test can check that the value
// crossed the stub ("callback 31").
void Throwing(CInvFunction*, void** parameters, void*, void*) {
    throw std::runtime_error("callback " + std::to_string(Param<int>(parameters, 0)));
}

// The same sum as tl_mixed, from the parameters the stub hands over.
void Mixed(CInvFunction*, void** p, void* returnout, void*) {
    // The indexes follow the prototype's format "idcflsdepfidcdddddil", one Param type per letter.
    double r = tl_mixed(
        Param<int>(p, 0), Param<double>(p, 1), Param<char>(p, 2), Param<float>(p, 3),
        Param<long>(p, 4), Param<short>(p, 5), Param<double>(p, 6), Param<long long>(p, 7),
        Param<void*>(p, 8), Param<float>(p, 9), Param<int>(p, 10), Param<double>(p, 11),
        Param<char>(p, 12), Param<double>(p, 13), Param<double>(p, 14), Param<double>(p, 15),
        Param<double>(p, 16), Param<double>(p, 17), Param<int>(p, 18), Param<long>(p, 19));
    Return(returnout, r);
}

class CInvCallbackTest : public CInvTest {
  protected:
    // Binds the prototype, the user function and its userdata in the fixture's context. It uses
    // EXPECT rather than ASSERT so it can still return; a null result comes back with the engine's
    // error text in the failure message.
    CInvCallback* Callback(CInvFunction* prototype, cinv_cbfunc_t fn, void* userdata = nullptr) {
        CInvCallback* cb = cinv_callback_create(context, prototype, userdata, fn);
        EXPECT_NE(cb, nullptr) << Error();
        return cb;
    }
};

TEST_F(CInvCallbackTest, QsortThroughTheEngineWithAnEngineComparator) {
    CInvLibrary* libc = cinv_library_create(context, "libc.so.6");
    ASSERT_NE(libc, nullptr) << Error();
    void* qsortEntry = cinv_library_load_entrypoint(context, libc, "qsort");
    ASSERT_NE(qsortEntry, nullptr);
    // This is qsort's comparator signature: an int result and two pointer parameters.
    CInvFunction* compare = Function("i", "pp");
    int calls = 0;
    // The comparator counts its calls into `calls` through userdata.
    CInvCallback* cb = Callback(compare, CompareInts, &calls);
    void* comparator = cinv_callback_get_entrypoint(context, cb);
    ExpectSuccess();

    // The data holds a duplicate pair (7, 7) and the extremes ±(1 << 30), which test the
    // comparator's ordering without overflow.
    std::vector<int> data = {5, -3, 99, 0, 42, -100, 7, 7, 1 << 30, -(1 << 30)};
    std::vector<int> sorted = data;
    std::sort(sorted.begin(), sorted.end());
    // qsort returns nothing, so the return format is empty. Its two size_t arguments are passed as
    // 'l', which has the same 8-byte width.
    CInvFunction* qsortFn = Function("", "pllp");
    void* base = data.data();
    long count = static_cast<long>(data.size()), width = sizeof(int);
    // Each entry points at an argument's storage, so the pointer arguments are passed as the
    // addresses of the pointer variables.
    void* args[] = {&base, &count, &width, &comparator};
    // The return buffer is null because the void return format writes nothing.
    ASSERT_TRUE(cinv_function_invoke(context, qsortFn, qsortEntry, nullptr, args));
    EXPECT_EQ(data, sorted);
    // A nonzero count shows that qsort really went through the stub and did not just get data that
    // was already sorted.
    EXPECT_GT(calls, 0);

    // The callback is deleted before its prototype descriptor.
    EXPECT_TRUE(cinv_callback_delete(context, cb));
    cinv_function_delete(context, qsortFn);
    cinv_function_delete(context, compare);
    cinv_library_delete(context, libc);
}

TEST_F(CInvCallbackTest, NativeCallerGetsTheCallbackResult) {
    CInvFunction* prototype = Function("i", "ii");
    CInvCallback* cb = Callback(prototype, Combine);
    // tl_apply is called directly, as plain native code, with the stub as its function pointer.
    auto apply = reinterpret_cast<decltype(&tl_apply)>(Entry("tl_apply"));
    auto fn = reinterpret_cast<int (*)(int, int)>(cinv_callback_get_entrypoint(context, cb));
    // The expected value is Combine(10, 3) + Combine(3, 10) = 4 + (-17) = -13.
    EXPECT_EQ(apply(fn, 10, 3), (10 - 6) + (3 - 20));
    EXPECT_EQ(fn(-7, 4), -15);
    cinv_callback_delete(context, cb);
    cinv_function_delete(context, prototype);
}

// 20 parameters: registers of both kinds and stack slots in between.
TEST_F(CInvCallbackTest, ManyMixedParametersArriveInOrder) {
    // The 20 letters spread ints and doubles so that both register files fill up and stack slots
    // come in between.
    CInvFunction* prototype = Function("d", "idcflsdepfidcdddddil");
    CInvCallback* cb = Callback(prototype, Mixed);
    auto applyMixed = reinterpret_cast<decltype(&tl_apply_mixed)>(Entry("tl_apply_mixed"));
    auto fn = reinterpret_cast<decltype(&tl_mixed)>(cinv_callback_get_entrypoint(context, cb));
    // The stub must give tl_apply_mixed the same result as the real tl_mixed does, so the values
    // and the order of all 20 parameters arrive intact.
    EXPECT_EQ(applyMixed(fn), applyMixed(tl_mixed));
    cinv_callback_delete(context, cb);
    cinv_function_delete(context, prototype);
}

TEST_F(CInvCallbackTest, ReturnsOfEveryKind) {
    struct Row {
        const char* ret;
        std::uint64_t bits;  // what the user function leaves in the buffer
    };
    // Each row gives 8 bytes that the callback copies out; the stub keeps only the return type's
    // low bytes. For example, 0xfb read as a char is -5 and as 'b' is 251, 0x8001 read as a short
    // is -32767, and 0xfffffffe read as an int is -2. The float and double rows stay 0 because the
    // lambda writes those results itself.
    static const Row rows[] = {
        {"c", 0xfb},  {"s", 0x8001}, {"i", 0xfffffffe},     {"l", 0x123456789abcdef0},
        {"f", 0},     {"d", 0},      {"p", 0x7fff12345678}, {"b", 0xfb},
        {"w", 0x8001}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ret);
        CInvFunction* prototype = Function(row.ret, "");
        // userdata is a void*. The const_cast only lets the row's bits be handed over, and the
        // lambda only reads them.
        auto* bits = const_cast<std::uint64_t*>(&row.bits);
        CInvCallback* cb = Callback(
            prototype,
            [](CInvFunction* proto, void**, void* out, void* user) {
                // The lambda has no captures, so it converts to cinv_cbfunc_t. It chooses by the
                // prototype's return type. Floating results get real values, and every other type
                // gets the row's 8 bytes.
                if (proto->returntype == CINV_T_FLOAT)
                    Return(out, 2.5f);
                else if (proto->returntype == CINV_T_DOUBLE)
                    Return(out, -1.0 / 3);
                else
                    std::memcpy(out, user, 8);
            },
            bits);
        void* entry = cinv_callback_get_entrypoint(context, cb);
        switch (prototype->returntype) {
            case CINV_T_CHAR:
                EXPECT_EQ(reinterpret_cast<char (*)()>(entry)(), -5);
                break;
            case CINV_T_SHORT:
                EXPECT_EQ(reinterpret_cast<short (*)()>(entry)(), -32767);
                break;
            case CINV_T_INT:
                EXPECT_EQ(reinterpret_cast<int (*)()>(entry)(), -2);
                break;
            // A native caller may read the whole register: zeros above an unsigned result.
            case CINV_T_UCHAR:
                EXPECT_EQ(reinterpret_cast<unsigned char (*)()>(entry)(), 0xfb);
                // Reading the same stub as a 64-bit return checks that the bits above an unsigned
                // result are zero.
                EXPECT_EQ(reinterpret_cast<std::uint64_t (*)()>(entry)(), 0xfbu);
                break;
            case CINV_T_USHORT:
                EXPECT_EQ(reinterpret_cast<unsigned short (*)()>(entry)(), 0x8001);
                EXPECT_EQ(reinterpret_cast<std::uint64_t (*)()>(entry)(), 0x8001u);
                break;
            case CINV_T_LONG:
                EXPECT_EQ(reinterpret_cast<long (*)()>(entry)(), 0x123456789abcdef0);
                break;
            case CINV_T_FLOAT:
                EXPECT_EQ(reinterpret_cast<float (*)()>(entry)(), 2.5f);
                break;
            case CINV_T_DOUBLE:
                EXPECT_EQ(reinterpret_cast<double (*)()>(entry)(), -1.0 / 3);
                break;
            // The only row left here is 'p', the pointer return.
            default:
                EXPECT_EQ(reinterpret_cast<void* (*)()>(entry)(),
                          reinterpret_cast<void*>(0x7fff12345678));
        }
        cinv_callback_delete(context, cb);
        cinv_function_delete(context, prototype);
    }
}

// The user function's exception unwinds through the stub, the native caller
// and the engine's own call.
TEST_F(CInvCallbackTest, ExceptionOfTheCallbackReachesTheEngineCaller) {
    CInvFunction* prototype = Function("i", "ii");
    CInvCallback* cb = Callback(prototype, Throwing);
    void* fn = cinv_callback_get_entrypoint(context, cb);
    // tl_apply itself is called through the engine this time, so the exception has to cross both
    // the native frame and the engine's call frame.
    CInvFunction* apply = Function("i", "pii");
    int a = 31, b = 2, result = -1;
    // The function pointer is passed as the address of the variable that holds it.
    void* args[] = {&fn, &a, &b};
    try {
        cinv_function_invoke(context, apply, Entry("tl_apply"), &result, args);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "callback 31");
    }
    // result keeps -1 because the throw left the invoke before any return value was stored.
    EXPECT_EQ(result, -1);
    cinv_function_delete(context, apply);
    cinv_callback_delete(context, cb);
    cinv_function_delete(context, prototype);
}

// Looks up the running process's memory map. Each line starts with "from-to perms" in hexadecimal.
// The function returns the permission field of the range that holds address, or an empty string
// when no range does.
std::string MappingPermissions(const void* address) {
    std::ifstream maps("/proc/self/maps");
    auto where = reinterpret_cast<std::uintptr_t>(address);
    for (std::string line; std::getline(maps, line);) {
        std::istringstream in(line);
        std::uintptr_t from = 0, to = 0;
        char dash;
        std::string perms;
        in >> std::hex >> from >> dash >> to >> perms;
        if (where >= from && where < to) return perms;
    }
    // With an empty string, substr(0, 3) is also empty, so the test fails cleanly instead of
    // throwing.
    return "";
}

TEST_F(CInvCallbackTest, StubPageIsExecutableButNotWritable) {
    CInvFunction* prototype = Function("i", "ii");
    CInvCallback* cb = Callback(prototype, Combine);
    void* stub = cinv_callback_get_entrypoint(context, cb);
    // "r-x" means the stub's page can be read and executed but not written.
    EXPECT_EQ(MappingPermissions(stub).substr(0, 3), "r-x");
    cinv_callback_delete(context, cb);
    cinv_function_delete(context, prototype);

    // A null prototype is refused with a null callback and CINV_E_INVAL.
    EXPECT_EQ(cinv_callback_create(context, nullptr, nullptr, Combine), nullptr);
    EXPECT_EQ(Code(), CINV_E_INVAL);
}

}  // namespace
