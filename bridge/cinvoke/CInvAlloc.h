// The engine's allocator: the C heap, with a way for tests to make it run out.
#ifndef ORV_BRIDGE_CINVOKE_CINVALLOC_H
#define ORV_BRIDGE_CINVOKE_CINVALLOC_H

#include <cstddef>

namespace orv::cinvoke {

void* Allocate(std::size_t size);
void* AllocateZeroed(std::size_t count, std::size_t size);
void* Reallocate(void* block, std::size_t size);
void Release(void* block);
char* CopyString(const char* text);

// Tests: of the allocations from now on, the first `successes` succeed, the
// next `failures` fail and later ones succeed again.
void FailAllocations(int successes, int failures);
void StopFailingAllocations();

}  // namespace orv::cinvoke

#endif
