// Strict UTF-8, as every layer checks it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace orv::platform {

// The length of the sequence at `at`, 0 when no strict UTF-8 sequence starts there.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at);
bool IsStrictUtf8(std::string_view text);

}  // namespace orv::platform
