/*
 * Wraps the C heap. While a failure window is armed, each counted allocation gets a number, and
 * those numbered from g_failFrom up to g_failTo return null. FailAllocations(2, 3) lets calls 0
 * and 1 succeed, fails 2, 3 and 4, and lets 5 onward succeed. Release is never counted.
 */
#include "bridge/cinvoke/CInvAlloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace orv::cinvoke {

namespace {
std::atomic<int> g_calls{0};
std::atomic<int> g_failFrom{-1};
std::atomic<int> g_failTo{-1};

bool Exhausted() {
    int from = g_failFrom.load(std::memory_order_relaxed);
    if (from < 0) return false;
    int n = g_calls.fetch_add(1, std::memory_order_relaxed);
    return n >= from && n < g_failTo.load(std::memory_order_relaxed);
}
}  // namespace

void* Allocate(std::size_t size) { return Exhausted() ? nullptr : std::malloc(size); }

void* AllocateZeroed(std::size_t count, std::size_t size) {
    return Exhausted() ? nullptr : std::calloc(count, size);
}

void* Reallocate(void* block, std::size_t size) {
    return Exhausted() ? nullptr : std::realloc(block, size);
}

void Release(void* block) { std::free(block); }

char* CopyString(const char* text) {
    std::size_t length = std::strlen(text) + 1;
    char* copy = static_cast<char*>(Allocate(length));
    if (copy) std::memcpy(copy, text, length);
    return copy;
}

// Disarms first and arms last, so no allocation is counted against a half-set window.
void FailAllocations(int successes, int failures) {
    g_failFrom.store(-1);
    g_calls.store(0);
    g_failTo.store(successes + failures);
    g_failFrom.store(successes);
}

void StopFailingAllocations() { g_failFrom.store(-1); }

}  // namespace orv::cinvoke
