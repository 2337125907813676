// Shared descriptors and callbacks used from several threads, one context each.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "TestLibrary.h"
#include "bridge/cinvoke/cinvoke.h"

namespace {

// Callback for the "i"/"ii" prototype: each parameter arrives as a pointer to its value and is
// copied out with memcpy, the result goes through returnout, and every call bumps the counter
// passed as userdata.
void Difference(CInvFunction*, void** parameters, void* returnout, void* userdata) {
    int a, b;
    std::memcpy(&a, parameters[0], sizeof a);
    std::memcpy(&b, parameters[1], sizeof b);
    static_cast<std::atomic<long>*>(userdata)->fetch_add(1, std::memory_order_relaxed);
    int r = a - b;
    std::memcpy(returnout, &r, sizeof r);
}

// The library, both descriptors and the callback are made once on the setup context and shared by
// eight threads, each with its own context.
TEST(CInvThreads, DescriptorsAndCallbacksAreSharedAcrossThreads) {
    CInvContext* setup = cinv_context_create();
    CInvLibrary* library = cinv_library_create(setup, ORV_CINVOKE_TESTLIB);
    ASSERT_NE(library, nullptr) << cinv_context_get_error_message(setup);
    void* apply = cinv_library_load_entrypoint(setup, library, "tl_apply");
    void* mixed = cinv_library_load_entrypoint(setup, library, "tl_doubles10");
    CInvFunction* applyFn = cinv_function_create(setup, CINV_CC_DEFAULT, "i", "pii");
    CInvFunction* mixedFn = cinv_function_create(setup, CINV_CC_DEFAULT, "d", "dddddddddd");
    CInvFunction* prototype = cinv_function_create(setup, CINV_CC_DEFAULT, "i", "ii");
    std::atomic<long> callbacks{0};
    CInvCallback* cb = cinv_callback_create(setup, prototype, &callbacks, Difference);
    ASSERT_NE(cb, nullptr);
    void* cbEntry = cinv_callback_get_entrypoint(setup, cb);

    constexpr int kThreads = 8, kRounds = 2000;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            CInvContext* context = cinv_context_create();
            for (int n = 0; n < kRounds; ++n) {
                int a = t * 1000 + n, b = n, result = 0;
                // Arguments are passed as pointers to values, so the function-pointer parameter
                // gets &cbEntry. tl_apply gives (a-b) + (b-a) = 0, e.g. t=3, n=5: 3000 + -3000.
                void* args[] = {&cbEntry, &a, &b};
                if (!cinv_function_invoke(context, applyFn, apply, &result, args) || result != 0)
                    failures.fetch_add(1);
                double d[10];
                void* dargs[10];
                for (int i = 0; i < 10; ++i) {
                    d[i] = t + n + i;
                    dargs[i] = &d[i];
                }
                double sum = 0;
                cinv_function_invoke(context, mixedFn, mixed, &sum, dargs);
                // The same ten values passed directly must give exactly the same sum.
                if (sum != tl_doubles10(d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9]))
                    failures.fetch_add(1);
                // Each thread's context holds its own error state.
                if (cinv_library_load_entrypoint(context, library, "tl_missing") != nullptr ||
                    cinv_context_get_error_code(context) != CINV_E_PROCNOTFOUND)
                    failures.fetch_add(1);
            }
            cinv_context_delete(context);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Each tl_apply call runs the callback twice: 2 * 8 * 2000 = 32000.
    EXPECT_EQ(callbacks.load(), 2L * kThreads * kRounds);

    // Torn down only after every thread has joined; the callback goes before its prototype.
    cinv_callback_delete(setup, cb);
    cinv_function_delete(setup, prototype);
    cinv_function_delete(setup, mixedFn);
    cinv_function_delete(setup, applyFn);
    cinv_library_delete(setup, library);
    cinv_context_delete(setup);
}

}  // namespace
