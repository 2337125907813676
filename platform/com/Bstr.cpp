/*
 * Allocates BSTRs as one malloc block holding the byte count, the characters and a terminating
 * zero, and hands out the pointer just past the count, so the other functions step back to the
 * count to find the block.
 */
#include "platform/com/Bstr.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace orv::com {

namespace {

// The byte count lies in the four bytes before the text; the block starts
// there.
uint32_t* Header(BSTR text) { return reinterpret_cast<uint32_t*>(text) - 1; }

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
    return text ? SysAllocStringLen(text, std::wcslen(text)) : nullptr;
}

BSTR SysAllocStringLen(const OLECHAR* text, size_t count) {
    if (count > kMaxBstrChars) return nullptr;
    size_t bytes = count * sizeof(OLECHAR);
    // For count 3 with 4-byte OLECHAR: bytes is 12, the block is 4 + 12 + 4 = 20 bytes, out starts
    // 4 bytes in, and out[3] is the trailing zero.
    void* block = std::malloc(sizeof(uint32_t) + bytes + sizeof(OLECHAR));
    if (!block) return nullptr;
    auto* header = static_cast<uint32_t*>(block);
    *header = static_cast<uint32_t>(bytes);
    BSTR out = reinterpret_cast<BSTR>(header + 1);
    if (text)
        std::memcpy(out, text, bytes);
    else
        std::memset(out, 0, bytes);
    out[count] = 0;
    return out;
}

void SysFreeString(BSTR text) {
    if (text) std::free(Header(text));
}

// The stored byte count divided back into characters.
UINT SysStringLen(BSTR text) { return text ? *Header(text) / sizeof(OLECHAR) : 0; }

UINT SysStringByteLen(BSTR text) { return text ? *Header(text) : 0; }

}  // namespace orv::com
