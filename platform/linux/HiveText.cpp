// Edits of a hive file's text in place, found through the parser's own
// reading of the file, so that the line changed is the one a read takes the
// value from and everything else stays byte for byte.
#include <algorithm>

#include "platform/Registry.h"
#include "platform/linux/RegistryInternal.h"

namespace orv::platform::hive_text {

namespace {

using registry::Fold;
using registry::TextLine;

// The file's line end, from its first line; LF for a file without one.
std::string LineEnd(std::string_view text) {
    const size_t feed = text.find('\n');
    return feed != std::string_view::npos && feed > 0 && text[feed - 1] == '\r' ? "\r\n" : "\n";
}

// The line end a line's bytes close with, if any.
std::string_view EndOf(std::string_view text, const TextLine& line) {
    std::string_view bytes = text.substr(line.begin, line.end - line.begin);
    if (bytes.size() >= 2 && bytes.substr(bytes.size() - 2) == "\r\n") return "\r\n";
    if (!bytes.empty() && bytes.back() == '\n') return "\n";
    return {};
}

// The value's last line of the key, as the parser stores the last one.
const TextLine* FindValue(const std::vector<TextLine>& lines, std::string_view key,
                          std::string_view name) {
    const std::string k = Fold(key), n = Fold(name);
    const TextLine* found = nullptr;
    for (const TextLine& line : lines)
        if (line.kind == TextLine::kValue && line.key == k && line.name == n) found = &line;
    return found;
}

// Lines written with LF take the file's line end.
std::string WithLineEnds(std::string_view lines, const std::string& end) {
    std::string out;
    for (char c : lines) {
        if (c == '\n' && (out.empty() || out.back() != '\r'))
            out += end;
        else
            out.push_back(c);
    }
    return out;
}

// Erases [begin, end); when that took the file's last line, which had no
// line end, the line before it becomes the last and loses its own.
void EraseLines(std::string& text, size_t begin, size_t end) {
    const bool unterminated = end == text.size() && end > begin && text[end - 1] != '\n';
    if (unterminated && begin > 0 && text[begin - 1] == '\n') {
        --begin;
        if (begin > 0 && text[begin - 1] == '\r') --begin;
    }
    text.erase(begin, end - begin);
}

}  // namespace

std::optional<std::string> ValueLines(std::string_view text, std::string_view key,
                                      std::string_view name) {
    const std::vector<TextLine> lines = registry::ReadTextLines(text);
    const TextLine* line = FindValue(lines, key, name);
    if (!line) return std::nullopt;
    std::string_view bytes = text.substr(line->begin, line->end - line->begin);
    bytes.remove_suffix(EndOf(text, *line).size());
    return std::string(bytes);
}

bool SetValue(std::string& text, std::string_view key, std::string_view name,
              std::string_view lines) {
    const std::vector<TextLine> all = registry::ReadTextLines(text);
    const std::string end = LineEnd(text);
    if (const TextLine* line = FindValue(all, key, name)) {
        const std::string kept(EndOf(text, *line));
        text.replace(line->begin, line->end - line->begin, WithLineEnds(lines, end) + kept);
        return false;
    }
    const std::string folded = Fold(key);
    const TextLine* header = nullptr;
    for (const TextLine& line : all)
        if (line.kind == TextLine::kSection && line.key == folded) header = &line;
    if (header) {
        if (EndOf(text, *header).empty())
            text.insert(header->end, end + WithLineEnds(lines, end));
        else
            text.insert(header->end, WithLineEnds(lines, end) + end);
        return false;
    }
    std::string section(1, '[');
    section.append(key).append("]").append(end).append(WithLineEnds(lines, end));
    if (text.empty()) {
        text = std::string(registry::kHeader) + end + end + section + end;
    } else if (text.back() != '\n') {
        // The file's last line stays without a line end.
        text += end + end + section;
    } else {
        text += end + section + end;
    }
    return true;
}

void RemoveValue(std::string& text, std::string_view key, std::string_view name, bool section) {
    std::vector<TextLine> all = registry::ReadTextLines(text);
    const TextLine* line = FindValue(all, key, name);
    if (!line) return;
    const size_t at = line->begin;
    EraseLines(text, line->begin, line->end);
    if (!section) return;
    // The section the value stood in: the last header at or above it.
    all = registry::ReadTextLines(text);
    auto header = all.end();
    for (auto it = all.begin(); it != all.end() && it->begin < at; ++it)
        if (it->kind == TextLine::kSection) header = it;
    if (header == all.end() || header->key != Fold(key)) return;
    auto next = header + 1;
    for (; next != all.end() && next->kind == TextLine::kBlank; ++next) {
    }
    if (next != all.end() && next->kind != TextLine::kSection) return;
    const size_t from = header != all.begin() && (header - 1)->kind == TextLine::kBlank
                            ? (header - 1)->begin
                            : header->begin;
    EraseLines(text, from, next == all.end() ? text.size() : next->begin);
}

bool Empty(std::string_view text) {
    const std::vector<TextLine> lines = registry::ReadTextLines(text);
    return std::all_of(lines.begin(), lines.end(), [](const TextLine& line) {
        return line.kind == TextLine::kBlank || line.kind == TextLine::kFileHeader;
    });
}

std::string ValueLine(const RegistryValue& value) {
    RegistryHive one;
    one.SetValue("K", value);
    const std::string text = one.Serialize();
    std::string line = text.substr(text.find("[K]\n") + 4);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

}  // namespace orv::platform::hive_text
