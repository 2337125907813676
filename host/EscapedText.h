// A string as the JSON writer puts it between quotes, made a part at a time:
// the escaped text of a library's large output is counted once and then
// written chunk by chunk as each is sent, never built whole. The escapes are
// the writer's own: quotes, backslashes and the short control escapes, other
// control characters and every letter beyond ASCII as \u escapes (a
// surrogate pair past the first plane). Bytes that are not UTF-8 are read by
// maximal subparts, each becoming U+FFFD, as a browser's decoder reads them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "logging/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

class EscapedText {
  public:
    // Counts the escaped text of `bytes`, which must outlive this.
    explicit EscapedText(std::string_view bytes);

    // Characters of the escaped text.
    std::size_t Size() const { return size; }

    // A place in the text between two escapes or letters.
    struct Cursor {
        std::size_t source = 0;   // bytes of the string before it
        std::size_t escaped = 0;  // characters of the escaped text before it
    };
    // The place at or just before character `at` (within a few characters).
    Cursor Seek(std::size_t at) const;
    // Writes the escaped text from `at` on into `out` (room for `room`
    // characters, at least 12), whole escapes only; moves `at` past what it
    // wrote and returns the characters written.
    std::size_t Write(Cursor& at, char* out, std::size_t room) const;

    // Appends `bytes` escaped and between quotes, for the short texts of a
    // document, which need no counting ahead; false when a part of them was
    // not UTF-8 (written as U+FFFD).
    static bool AppendQuoted(std::string_view bytes, std::string& out);

  private:
    static std::size_t Count(std::string_view text, std::size_t from, std::size_t to,
                             std::vector<Cursor>& found);

    std::string_view bytes;
    std::size_t size = 0;
    // Places every kStride bytes of the string, so that a chunk starts its
    // escaping close to where it begins.
    std::vector<Cursor> marks;
};

}  // namespace ORVBRENMARHOST_NAMESPACE
