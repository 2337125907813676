// Functions the call benchmarks call, kept in their own file so that no call can be inlined.
#ifndef ORV_BENCH_CINVOKETARGETS_H
#define ORV_BENCH_CINVOKETARGETS_H

extern "C" {
int bench_add(int a, int b);
void* bench_pointers6(void* a, void* b, void* c, void* d, void* e, void* f);
// 12 parameters: 9 integer kinds (three of them on the stack) and 3 floating.
double bench_mixed12(int a, double b, long c, float d, char e, short f, long long g, void* h, int i,
                     double j, int k, long l);
double bench_doubles4(double a, double b, double c, double d);
}

#endif
