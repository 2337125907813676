/*
 * Plain C-linkage functions that the engine calls through a run-time loaded library and the tests
 * call directly for comparison. Most give each parameter its own weight, so a dropped, swapped or
 * truncated argument changes the result. The two variadic sums read `count` arguments by position.
 * tl_touch and tl_touched share one file-level counter. tl_apply and tl_apply_mixed call back into
 * a caller-supplied function, and the assembly routines return a raw register or stack slot as the
 * caller left it.
 */
#include "TestLibrary.h"

#include <cstdarg>
#include <cstring>

namespace {
// Incremented by tl_touch and read by tl_touched; it is never reset, so its value builds up over
// every call in the process.
int g_touched = 0;
}

extern "C" {

int tl_add(int a, int b) { return a + b; }

// The weights differ per position, e.g. tl_ints8(0,1,0,0,0,0,0,0) is 3 but
// tl_ints8(1,0,0,0,0,0,0,0) is 1, so two swapped arguments give a different sum.
long tl_ints8(int a, int b, int c, int d, int e, int f, int g, int h) {
    return a + 3L * b + 5L * c + 7L * d + 11L * e + 13L * f + 17L * g + 19L * h;
}

double tl_doubles10(double a, double b, double c, double d, double e, double f, double g, double h,
                    double i, double j) {
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h + 9 * i + 10 * j;
}

float tl_floats10(float a, float b, float c, float d, float e, float f, float g, float h, float i,
                  float j) {
    return a - 2 * b + 3 * c - 4 * d + 5 * e - 6 * f + 7 * g - 8 * h + 9 * i - 10 * j;
}

double tl_mixed(int a, double b, char c, float d, long e, short f, double g, long long h, void* i,
                float j, int k, double l, char m, double n, double o, double p, double q, double r,
                int s, long t) {
    // 5.0 and 8.0 turn the long and long long arguments into double before multiplying, so the sum
    // is built entirely in double arithmetic.
    double x = a + 2 * b + 3 * c + 4 * d + 5.0 * e + 6 * f + 7 * g + 8.0 * h;
    // The pointer argument takes part through its integer value, so a pointer passed as 9 adds 81.
    x += 9.0 * static_cast<double>(reinterpret_cast<long>(i)) + 10 * j + 11 * k + 12 * l + 13 * m;
    x += 14 * n + 15 * o + 16 * p + 17 * q + 18 * r + 19 * s + 20.0 * t;
    return x;
}

int tl_char_value(char c) { return c; }
int tl_short_value(short s) { return s; }
char tl_char_result(int v) { return static_cast<char>(v); }
short tl_short_result(int v) { return static_cast<short>(v); }
long long tl_ll(long long a, long long b) { return a * 1000003LL + b; }
long tl_long(long a, int shift) { return a << shift; }
float tl_float(float a, float b) { return a / b; }
void* tl_pointer(void* base, long offset) { return static_cast<char*>(base) + offset; }

double tl_vsum(int count, ...) {
    va_list ap;
    va_start(ap, count);
    double sum = 0;
    // Each argument is read as a double and weighted by its position, e.g. tl_vsum(2, 1.0, 3.0) is
    // 1 + 2*3 = 7; C promotes float arguments of a variadic call to double.
    for (int n = 0; n < count; ++n) sum += (n + 1) * va_arg(ap, double);
    va_end(ap);
    return sum;
}

long tl_vsum_longs(int count, ...) {
    va_list ap;
    va_start(ap, count);
    long sum = 0;
    for (int n = 0; n < count; ++n) sum += (n + 1) * va_arg(ap, long);
    va_end(ap);
    return sum;
}

void tl_touch(void) { ++g_touched; }
int tl_touched(void) { return g_touched; }

void tl_outputs(int* count, double* value, char* text, int capacity) {
    *count += 1;
    *value *= 2;
    // strncpy fills `capacity` bytes, zero-padding after "written"; with a capacity of 7 or less
    // no terminating zero is written.
    std::strncpy(text, "written", static_cast<std::size_t>(capacity));
}

int tl_throw(int code) {
    if (code != 0) throw TestLibraryError{code};
    return 0;
}

// With a callback that subtracts, the two calls cancel: (a-b) + (b-a) = 0.
int tl_apply(int (*fn)(int, int), int a, int b) { return fn(a, b) + fn(b, a); }

double tl_apply_mixed(double (*fn)(int, double, char, float, long, short, double, long long, void*,
                                   float, int, double, char, double, double, double, double, double,
                                   int, long)) {
    // Values such as -5000000000 and 8000000000 do not fit in 32 bits, so the callback only sees
    // them whole if 64-bit arguments arrive intact.
    return fn(1, 2.5, -3, 4.25f, -5000000000L, -6, 7.125, 8000000000LL, reinterpret_cast<void*>(9),
              10.5f, -11, 12.0625, 'm', 14, 15, 16, 17, 18, -19, 20);
}
}

// On x86-64 System V the first integer argument arrives in %rdi, and at entry 0(%rsp) is the
// return address, so 8(%rsp) is the first stack argument; both are returned as full 64 bits, upper
// bits included.
asm(R"(
    .text
    .globl tl_raw_rdi
    .type tl_raw_rdi, @function
tl_raw_rdi:
    .cfi_startproc
    movq %rdi, %rax
    ret
    .cfi_endproc
    .size tl_raw_rdi, .-tl_raw_rdi

    .globl tl_raw_stack7
    .type tl_raw_stack7, @function
tl_raw_stack7:
    .cfi_startproc
    movq 8(%rsp), %rax
    ret
    .cfi_endproc
    .size tl_raw_stack7, .-tl_raw_stack7
)");
