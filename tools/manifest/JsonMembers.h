// Finds members of a JSON object in its text without re-serialising it, so
// that a rewrite can keep every other byte of the file as it was.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace orv::tools {

struct MemberSpan {
    size_t nameStart;  // first character inside the quotes of the member's name
    size_t valueEnd;   // one past the last character of its value
};

// The members named `name` (after unescaping) of the top-level object in
// `text`, in text order. Nothing when the text is not one JSON object.
std::optional<std::vector<MemberSpan>> FindTopLevelMembers(std::string_view text,
                                                           std::string_view name);

}  // namespace orv::tools
