/*
 * Checks that a whole text is one JSON object and, in the same pass, records where each top-level
 * member with a given name lies, so a caller can splice in new text without touching the rest.
 * Scanner holds the text and a single read position that every helper advances. TopLevel walks the
 * outer object and hands each member value to Value, which picks a reader by the value's first
 * character. Container calls Value back for nesting. Any helper returning false makes the whole
 * scan return nothing.
 */
#include "tools/manifest/JsonMembers.h"

#include <string>

namespace orv::tools {

namespace {

// Deep enough for any manifest, shallow enough for the stack.
constexpr int kMaxDepth = 128;

class Scanner {
  public:
    explicit Scanner(std::string_view text) : text_(text) {}

    std::optional<std::vector<MemberSpan>> TopLevel(std::string_view name) {
        std::vector<MemberSpan> found;
        // A manifest saved by a Windows editor starts with a byte order mark,
        // which browsers skip; it stays in the rewritten text.
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
        SkipBlanks();
        if (!Eat('{')) return std::nullopt;
        SkipBlanks();
        if (!Eat('}')) {
            for (;;) {
                SkipBlanks();
                // Taken before String, so it points one past the opening quote; if no string
                // follows, String fails and the value is never used.
                const size_t nameStart = pos_ + 1;
                std::string key;
                if (!String(&key)) return std::nullopt;
                SkipBlanks();
                if (!Eat(':')) return std::nullopt;
                SkipBlanks();
                // Member values start at depth 1, each nested container adds one, and Value
                // refuses any value deeper than kMaxDepth.
                if (!Value(1)) return std::nullopt;
                if (key == name) found.push_back({nameStart, pos_});
                SkipBlanks();
                if (Eat('}')) break;
                if (!Eat(',')) return std::nullopt;
            }
        }
        SkipBlanks();
        // Anything but blanks after the closing brace, such as a second object, means the text is
        // not one object.
        if (pos_ != text_.size()) return std::nullopt;
        return found;
    }

  private:
    bool AtEnd() const { return pos_ >= text_.size(); }
    char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }

    bool Eat(char c) {
        if (AtEnd() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }

    void SkipBlanks() {
        while (!AtEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                            text_[pos_] == '\r'))
            ++pos_;
    }

    static int HexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // A string; `out`, when given, gets its ASCII content. Escapes of other
    // characters become a byte that no ASCII name holds, which is all a
    // name comparison needs.
    bool String(std::string* out) {
        if (!Eat('"')) return false;
        for (;;) {
            if (AtEnd()) return false;
            const unsigned char c = static_cast<unsigned char>(text_[pos_++]);
            if (c == '"') return true;
            // A raw control character below 0x20 is not allowed inside a JSON string, so it makes
            // the string invalid.
            if (c < 0x20) return false;
            if (c != '\\') {
                if (out) out->push_back(static_cast<char>(c));
                continue;
            }
            if (AtEnd()) return false;
            const char e = text_[pos_++];
            char decoded = '\0';
            switch (e) {
                case '"':
                    decoded = '"';
                    break;
                case '\\':
                    decoded = '\\';
                    break;
                case '/':
                    decoded = '/';
                    break;
                case 'b':
                    decoded = '\b';
                    break;
                case 'f':
                    decoded = '\f';
                    break;
                case 'n':
                    decoded = '\n';
                    break;
                case 'r':
                    decoded = '\r';
                    break;
                case 't':
                    decoded = '\t';
                    break;
                case 'u': {
                    if (text_.size() - pos_ < 4) return false;
                    int code = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int d = HexDigit(text_[pos_++]);
                        if (d < 0) return false;
                        code = code * 16 + d;
                    }
                    decoded = code < 0x80 ? static_cast<char>(code) : '\xff';
                    break;
                }
                default:
                    return false;
            }
            if (out) out->push_back(decoded);
        }
    }

    bool Digits() {
        const size_t start = pos_;
        while (!AtEnd() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        return pos_ > start;
    }

    bool Number() {
        // A lone leading zero takes no further integer digits: in "01" Number stops after the 0,
        // and the caller then fails on the 1. "-2.5e+3" passes as minus, 2, dot and 5, then e,
        // plus and 3.
        Eat('-');
        if (Eat('0')) {
        } else if (!Digits()) {
            return false;
        }
        if (Eat('.') && !Digits()) return false;
        if (Peek() == 'e' || Peek() == 'E') {
            ++pos_;
            if (!Eat('+')) Eat('-');
            if (!Digits()) return false;
        }
        return true;
    }

    bool Literal(std::string_view word) {
        // This is a prefix match only: "nullx" passes here, and the caller then rejects the x.
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // An empty container is accepted. A trailing comma fails, because after a comma a value, or
    // for objects a quoted name, must follow.
    bool Container(char close, int depth, bool object) {
        SkipBlanks();
        if (Eat(close)) return true;
        for (;;) {
            SkipBlanks();
            if (object) {
                if (!String(nullptr)) return false;
                SkipBlanks();
                if (!Eat(':')) return false;
                SkipBlanks();
            }
            if (!Value(depth + 1)) return false;
            SkipBlanks();
            if (Eat(close)) return true;
            if (!Eat(',')) return false;
        }
    }

    bool Value(int depth) {
        if (depth > kMaxDepth) return false;
        // At the end of the text Peek gives '\0', which falls through to Number and fails for want
        // of a digit.
        switch (Peek()) {
            case '{':
                ++pos_;
                return Container('}', depth, true);
            case '[':
                ++pos_;
                return Container(']', depth, false);
            case '"':
                return String(nullptr);
            case 't':
                return Literal("true");
            case 'f':
                return Literal("false");
            case 'n':
                return Literal("null");
            default:
                return Number();
        }
    }

    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

std::optional<std::vector<MemberSpan>> FindTopLevelMembers(std::string_view text,
                                                           std::string_view name) {
    return Scanner(text).TopLevel(name);
}

}  // namespace orv::tools
