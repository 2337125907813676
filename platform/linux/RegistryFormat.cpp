// The text format of a .reg export: parsing a hive from it and writing a
// hive back in it.
#include <algorithm>
#include <cstdio>

#include "platform/Registry.h"
#include "platform/Utf8.h"
#include "platform/linux/RegistryInternal.h"

namespace orv::platform {

namespace {

using registry::kHeader;
using registry::kMaxHiveBytes;
using registry::ValidKeyPath;

// Every parent of a section is a key of its own: deep sections cost the
// square of their length, so what a file may create is capped.
constexpr size_t kMaxParsedKeyBytes = 2 * kMaxHiveBytes;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Parses the same line grammar and also keeps comment lines with the section or value that follows
// them. When lines_ is set, it records a TextLine for each logical line.
class RegistryHive::Parser {
  public:
    // With `lines`, also where each line of the text stands.
    explicit Parser(std::string_view text, std::vector<registry::TextLine>* lines = nullptr)
        : text_(text), lines_(lines) {}

    RegistryHive Run() {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") {
            text_.remove_prefix(3);
            // TextLine offsets include the dropped three bytes, so they index the text exactly as
            // passed in.
            base_ = 3;
        }
        RegistryHive hive;
        std::string key;
        Key* current = nullptr;
        size_t created = 0;
        bool sawContent = false;
        std::string line;
        // Comments go with what follows them, so that a rewrite keeps them.
        std::string comments;
        while (NextLine(line)) {
            if (line.empty()) {
                // Blank lines are noted under the current section but not kept, so Serialize
                // writes its own spacing.
                Note(registry::TextLine::kBlank, key);
                continue;
            }
            if (line.front() == ';') {
                Note(registry::TextLine::kComment, key);
                // Each comment line is stored with a line feed, and a run of them waits for the
                // next section or value.
                comments += line + "\n";
                continue;
            }
            if (!sawContent && line == kHeader) {
                // Comment lines before the header leave sawContent false, so the header is still
                // recognised after them.
                Note(registry::TextLine::kFileHeader, key);
                sawContent = true;
                continue;
            }
            sawContent = true;
            if (line.front() == '[') {
                if (line.back() != ']') Fail("section without ']'");
                key = line.substr(1, line.size() - 2);
                if (key.empty() || !ValidKeyPath(key)) Fail("invalid key path");
                Note(registry::TextLine::kSection, key);
                current = &hive.Ensure(key, &created);
                if (created > kMaxParsedKeyBytes) Fail("too many keys");
                // Comments before a section join its key's comments; the same section repeated
                // later adds more.
                current->comments += comments;
                comments.clear();
                continue;
            }
            if (!current) Fail("value outside a section");
            RegistryValue value = ParseValueLine(line);
            // Noted only after parsing succeeds, so a line that fails records nothing. Value
            // entries carry both the folded section and the folded name.
            Note(registry::TextLine::kValue, key, value.name);
            if (!comments.empty()) {
                // Keyed by folded name, so these comments survive a later line that replaces the
                // value, and they add to any already there.
                current->valueComments[registry::Fold(value.name)] += comments;
                comments.clear();
            }
            Store(*current, std::move(value));
        }
        // Comments after the last section or value are kept for the end of the file.
        hive.trailingComments_ = std::move(comments);
        return hive;
    }

  private:
    [[noreturn]] void Fail(const char* what) const {
        throw RegistryError("line " + std::to_string(lineNumber_) + ": " + what);
    }

    // The logical line NextLine gave last.
    void Note(registry::TextLine::Kind kind, const std::string& key, const std::string& name = {}) {
        // Each entry spans from the line's first byte to just past the newline that ended its last
        // part. pos_ is capped because after the final line it can be one past the end.
        if (!lines_) return;
        lines_->push_back({kind, base_ + lineBegin_, base_ + std::min(pos_, text_.size()),
                           registry::Fold(key), registry::Fold(name)});
    }

    // One logical line without surrounding blanks or CR; hex data ending in
    // ",\" goes on in the next line, as regedit writes long values.
    bool NextLine(std::string& line) {
        line.clear();
        if (pos_ >= text_.size()) return false;
        // Marks where the logical line begins, before continuations extend it.
        lineBegin_ = pos_;
        for (;;) {
            size_t end = text_.find('\n', pos_);
            if (end == std::string_view::npos) end = text_.size();
            std::string_view part = text_.substr(pos_, end - pos_);
            pos_ = end + 1;
            ++lineNumber_;
            auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
            while (!part.empty() && blank(part.back())) part.remove_suffix(1);
            while (!part.empty() && blank(part.front())) part.remove_prefix(1);
            line.append(part);
            bool continued =
                line.size() >= 2 && line.back() == '\\' && line[line.size() - 2] == ',';
            if (!continued || pos_ >= text_.size()) return true;
            line.pop_back();
        }
    }

    // "Name" or @, with \\ and \" as the only escapes.
    std::string ParseQuoted(const std::string& line, size_t& i) const {
        std::string out;
        ++i;
        for (;;) {
            if (i >= line.size()) Fail("unterminated text");
            char c = line[i++];
            if (c == '"') break;
            if (c == '\\') {
                if (i >= line.size() || (line[i] != '\\' && line[i] != '"')) Fail("invalid escape");
                c = line[i++];
            }
            out.push_back(c);
        }
        // Text that fails IsStrictUtf8 is refused, both for names and for quoted data.
        if (!IsStrictUtf8(out)) Fail("text is not UTF-8");
        return out;
    }

    RegistryValue ParseValueLine(const std::string& line) const {
        RegistryValue value;
        size_t i = 0;
        if (line[0] == '@') {
            i = 1;
        } else if (line[0] == '"') {
            value.name = ParseQuoted(line, i);
        } else {
            Fail("expected a value name");
        }
        if (i >= line.size() || line[i] != '=') Fail("expected '='");
        ++i;
        std::string_view data(line);
        data.remove_prefix(i);
        if (!data.empty() && data.front() == '"') {
            size_t j = i;
            std::string text = ParseQuoted(line, j);
            if (j != line.size()) Fail("text after the value");
            return RegistryValue::String(std::move(value.name), text);
        }
        if (data.substr(0, 6) == "dword:") {
            data.remove_prefix(6);
            if (data.empty() || data.size() > 8) Fail("invalid dword");
            uint32_t number = 0;
            for (char c : data) {
                int d = HexDigit(c);
                if (d < 0) Fail("invalid dword");
                number = (number << 4) | static_cast<uint32_t>(d);
            }
            return RegistryValue::Dword(std::move(value.name), number);
        }
        if (data.substr(0, 3) != "hex") Fail("unknown value form");
        data.remove_prefix(3);
        value.type = kRegBinary;
        if (!data.empty() && data.front() == '(') {
            size_t close = data.find(')');
            if (close == std::string_view::npos || close == 1 || close > 9) Fail("invalid type");
            uint32_t type = 0;
            for (char c : data.substr(1, close - 1)) {
                int d = HexDigit(c);
                if (d < 0) Fail("invalid type");
                type = (type << 4) | static_cast<uint32_t>(d);
            }
            value.type = type;
            data.remove_prefix(close + 1);
        }
        if (data.empty() || data.front() != ':') Fail("expected ':'");
        data.remove_prefix(1);
        while (!data.empty()) {
            while (!data.empty() && data.front() == ' ') data.remove_prefix(1);
            if (data.size() < 2) Fail("invalid byte");
            int hi = HexDigit(data[0]), lo = HexDigit(data[1]);
            if (hi < 0 || lo < 0) Fail("invalid byte");
            value.data.push_back(static_cast<unsigned char>(hi * 16 + lo));
            data.remove_prefix(2);
            if (data.empty()) break;
            if (data.front() != ',') Fail("expected ','");
            data.remove_prefix(1);
            if (data.empty()) Fail("invalid byte");
        }
        return value;
    }

    std::string_view text_;
    std::vector<registry::TextLine>* lines_;
    // base_ is the count of bytes dropped from the front; lineBegin_ and pos_ are offsets into
    // text_ after that drop.
    size_t base_ = 0, pos_ = 0, lineBegin_ = 0;
    unsigned lineNumber_ = 0;
};

namespace {

void AppendQuoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

// A REG_SZ that reads back unchanged from "text": one final zero, no other
// zero, no control characters, valid UTF-8.
bool PrintableString(const RegistryValue& value) {
    if (value.type != kRegString || value.data.empty() || value.data.back() != 0) return false;
    std::string_view text(reinterpret_cast<const char*>(value.data.data()), value.data.size() - 1);
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    return IsStrictUtf8(text);
}

void AppendHex(std::string& out, const std::vector<unsigned char>& data) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < data.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 15]);
    }
}

}  // namespace

RegistryHive RegistryHive::Parse(std::string_view text) { return Parser(text).Run(); }

// Runs the full parse only for its line records. The hive is discarded, and bad text throws
// RegistryError just as Parse does.
std::vector<registry::TextLine> registry::ReadTextLines(std::string_view text) {
    std::vector<TextLine> lines;
    RegistryHive::Parser(text, &lines).Run();
    return lines;
}

std::string RegistryHive::Serialize() const {
    std::string out(kHeader);
    out += "\n";
    for (const auto& [folded, key] : keys_) {
        // Kept comments are written right before each section line and each value line, and
        // trailing comments after everything. This puts them in the same places for the next
        // parse, which attaches them to the same items again.
        out += "\n" + key.comments + "[" + key.path + "]\n";
        for (const RegistryValue& value : key.values) {
            if (auto comment = key.valueComments.find(registry::Fold(value.name));
                comment != key.valueComments.end())
                out += comment->second;
            if (value.name.empty())
                out += "@";
            else
                AppendQuoted(out, value.name);
            out += "=";
            if (PrintableString(value)) {
                AppendQuoted(out, std::string_view(reinterpret_cast<const char*>(value.data.data()),
                                                   value.data.size() - 1));
            } else if (value.Dword()) {
                char number[16];
                std::snprintf(number, sizeof number, "dword:%08x", *value.Dword());
                out += number;
            } else {
                if (value.type == kRegBinary) {
                    out += "hex:";
                } else {
                    char prefix[24];
                    std::snprintf(prefix, sizeof prefix, "hex(%x):", value.type);
                    out += prefix;
                }
                AppendHex(out, value.data);
            }
            out += "\n";
        }
    }
    return out + trailingComments_;
}

}  // namespace orv::platform
