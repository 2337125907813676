/*
 * Defines the C-linkage targets the call benchmarks call. Each folds every argument into its
 * result: pointers6 XORs its six addresses, mixed12 sums all twelve values as a double, and
 * doubles4 returns a*b + c*d.
 */
#include "CInvokeTargets.h"

extern "C" {
int bench_add(int a, int b) { return a + b; }

void* bench_pointers6(void* a, void* b, void* c, void* d, void* e, void* f) {
    return reinterpret_cast<void*>(reinterpret_cast<long>(a) ^ reinterpret_cast<long>(b) ^
                                   reinterpret_cast<long>(c) ^ reinterpret_cast<long>(d) ^
                                   reinterpret_cast<long>(e) ^ reinterpret_cast<long>(f));
}

double bench_mixed12(int a, double b, long c, float d, char e, short f, long long g, void* h, int i,
                     double j, int k, long l) {
    return a + b + c + d + e + f + g + reinterpret_cast<long>(h) + i + j + k + l;
}

double bench_doubles4(double a, double b, double c, double d) { return a * b + c * d; }
}
