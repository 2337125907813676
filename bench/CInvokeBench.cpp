// Nanoseconds per call through the engine, through libffi's ffi_call and
// directly, on the same prepared signatures in the same run.
#include <benchmark/benchmark.h>
#include <ffi.h>

#include <cstdlib>

#include "CInvokeTargets.h"
#include "bridge/cinvoke/cinvoke.h"

namespace {

// One signature's arguments, prepared once for all three ways of calling.
struct Signature {
    // The return type as a cinvoke type string.
    const char* ret;
    // One character per parameter, in call order. In g_mixed each character lines up with
    // ffiParams: i int, d double, l long, f float, c char, s short, e long long, p pointer.
    const char* params;
    void* entry;
    ffi_type* ffiRet;
    // Sized for the largest signature, twelve parameters. Entries past count stay null.
    ffi_type* ffiParams[12];
    // Number of used entries in ffiParams and args. It must match the length of params.
    int count;
    // Pointers to each argument's value, the form both cinv_function_invoke and ffi_call take.
    void* args[12];
};

// Non-const globals, so their addresses in args stay valid for the whole run and the direct calls
// read the same values.
int i1 = 7, i2 = -3, i3 = 11, i4 = 5;
long l1 = 1234567, l2 = -42;
char c1 = 'x';
short s1 = -300;
long long e1 = 1LL << 40;
float f1 = 2.5f;
double d1 = 1.5, d2 = -0.25, d3 = 3.0, d4 = 4.0;
// The six pointer arguments are the addresses of other globals. args in g_pointers points at the
// elements of p, one level further out.
void* p[6] = {&i1, &i2, &i3, &i4, &l1, &l2};

Signature g_add = {"i",
                   "ii",
                   reinterpret_cast<void*>(&bench_add),
                   &ffi_type_sint,
                   {&ffi_type_sint, &ffi_type_sint},
                   2,
                   {&i1, &i2}};
Signature g_pointers = {"p",
                        "pppppp",
                        reinterpret_cast<void*>(&bench_pointers6),
                        &ffi_type_pointer,
                        {&ffi_type_pointer, &ffi_type_pointer, &ffi_type_pointer, &ffi_type_pointer,
                         &ffi_type_pointer, &ffi_type_pointer},
                        6,
                        {&p[0], &p[1], &p[2], &p[3], &p[4], &p[5]}};
Signature g_mixed = {"d",
                     "idlfcsepidil",
                     reinterpret_cast<void*>(&bench_mixed12),
                     &ffi_type_double,
                     {&ffi_type_sint, &ffi_type_double, &ffi_type_slong, &ffi_type_float,
                      &ffi_type_schar, &ffi_type_sshort, &ffi_type_sint64, &ffi_type_pointer,
                      &ffi_type_sint, &ffi_type_double, &ffi_type_sint, &ffi_type_slong},
                     12,
                     {&i1, &d1, &l1, &f1, &c1, &s1, &e1, &p[0], &i3, &d2, &i4, &l2}};
Signature g_doubles = {"d",
                       "dddd",
                       reinterpret_cast<void*>(&bench_doubles4),
                       &ffi_type_double,
                       {&ffi_type_double, &ffi_type_double, &ffi_type_double, &ffi_type_double},
                       4,
                       {&d1, &d2, &d3, &d4}};

// The context and the function are built before the loop, so only cinv_function_invoke is timed. A
// signature the engine refuses is reported as skipped with the context's message.
void Engine(benchmark::State& state, Signature* sig) {
    CInvContext* context = cinv_context_create();
    CInvFunction* function = cinv_function_create(context, CINV_CC_DEFAULT, sig->ret, sig->params);
    if (!function) {
        state.SkipWithError(cinv_context_get_error_message(context));
        return;
    }
    // Sixteen bytes aligned to 8 hold each return type used here: int, pointer or double.
    alignas(8) unsigned char result[16];
    for (auto _ : state) {
        cinv_function_invoke(context, function, sig->entry, result, sig->args);
        benchmark::DoNotOptimize(result);
    }
    // The function is deleted before the context it was created from.
    cinv_function_delete(context, function);
    cinv_context_delete(context);
}

// ffi_prep_cif runs once outside the loop, matching the engine's one-time preparation.
void Libffi(benchmark::State& state, Signature* sig) {
    ffi_cif cif;
    if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, static_cast<unsigned>(sig->count), sig->ffiRet,
                     sig->ffiParams) != FFI_OK) {
        state.SkipWithError("ffi_prep_cif failed");
        return;
    }
    alignas(8) unsigned char result[16];
    // ffi_call takes a void (*)() entry, so the stored address is cast once here.
    auto entry = reinterpret_cast<void (*)()>(sig->entry);
    for (auto _ : state) {
        ffi_call(&cif, entry, result, sig->args);
        benchmark::DoNotOptimize(result);
    }
}

// The direct calls go through a pointer the compiler cannot see through.
template <typename F>
F Opaque(F fn) {
    // DoNotOptimize makes the compiler treat fn as unknown. The loops then make real indirect
    // calls rather than inlining or folding them.
    benchmark::DoNotOptimize(fn);
    return fn;
}

void DirectAdd(benchmark::State& state) {
    auto fn = Opaque(&bench_add);
    for (auto _ : state) benchmark::DoNotOptimize(fn(i1, i2));
}

void DirectPointers(benchmark::State& state) {
    auto fn = Opaque(&bench_pointers6);
    for (auto _ : state) benchmark::DoNotOptimize(fn(p[0], p[1], p[2], p[3], p[4], p[5]));
}

void DirectMixed(benchmark::State& state) {
    auto fn = Opaque(&bench_mixed12);
    for (auto _ : state)
        benchmark::DoNotOptimize(fn(i1, d1, l1, f1, c1, s1, e1, p[0], i3, d2, i4, l2));
}

void DirectDoubles(benchmark::State& state) {
    auto fn = Opaque(&bench_doubles4);
    for (auto _ : state) benchmark::DoNotOptimize(fn(d1, d2, d3, d4));
}

}  // namespace

// Each signature registers three benchmarks in a row, engine, libffi and direct, so their times
// sit side by side. The capture name is added to each benchmark's name.
BENCHMARK_CAPTURE(Engine, int_int_int, &g_add);
BENCHMARK_CAPTURE(Libffi, int_int_int, &g_add);
BENCHMARK(DirectAdd);
BENCHMARK_CAPTURE(Engine, pointers6, &g_pointers);
BENCHMARK_CAPTURE(Libffi, pointers6, &g_pointers);
BENCHMARK(DirectPointers);
BENCHMARK_CAPTURE(Engine, mixed12_stack, &g_mixed);
BENCHMARK_CAPTURE(Libffi, mixed12_stack, &g_mixed);
BENCHMARK(DirectMixed);
BENCHMARK_CAPTURE(Engine, doubles4, &g_doubles);
BENCHMARK_CAPTURE(Libffi, doubles4, &g_doubles);
BENCHMARK(DirectDoubles);

// Supplies main, which parses the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
