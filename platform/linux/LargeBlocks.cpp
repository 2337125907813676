#include "platform/LargeBlocks.h"

#include <sys/mman.h>

#include <cstdint>

namespace orv::platform {

void AdviseLargePages(void* block, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    // Only the whole large pages inside the block: the pages at its edges
    // may hold the allocator's own records.
    constexpr std::uintptr_t kLargePage = 2u << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t from = (start + kLargePage - 1) & ~(kLargePage - 1);
    const std::uintptr_t to = (start + bytes) & ~(kLargePage - 1);
    if (bytes < kLargeBlockBytes || to <= from) return;
    // A refusal (no large pages here) leaves the block as it is.
    static_cast<void>(madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE));
#else
    static_cast<void>(block);
    static_cast<void>(bytes);
#endif
}

}  // namespace orv::platform
