// Memory blocks of many megabytes that a library writes whole, a large
// output's buffer say: faulting them in a small page at a time costs more
// than the library's own writing.
#pragma once

#include <cstddef>

namespace orv::platform {

// Blocks from this size on are worth large pages.
inline constexpr std::size_t kLargeBlockBytes = 4u << 20;

// Asks that the untouched block [block, block + bytes) be backed by large
// pages where the system has them; nothing happens otherwise.
void AdviseLargePages(void* block, std::size_t bytes);

}  // namespace orv::platform
