// The hive model: keys with their values in memory, names folded for
// lookup and kept as first written.
#include <algorithm>

#include "platform/Registry.h"
#include "platform/Utf8.h"
#include "platform/linux/RegistryInternal.h"

namespace orv::platform {

namespace registry {

namespace {

// Windows' own limits on a key path: a parse costs at most their product
// for each section line.
constexpr size_t kMaxKeyDepth = 512;
// Counted in code points: ValidKeyPath skips UTF-8 continuation bytes when it counts.
constexpr size_t kMaxKeyNameChars = 255;

}  // namespace

// Only A to Z change, so multibyte UTF-8 is left alone and the length stays the same: "Ab\\C"
// folds to "ab\\c".
std::string Fold(std::string_view text) {
    std::string folded(text);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

// A key path is "" or names separated by single backslashes.
bool ValidKeyPath(std::string_view path) {
    if (path.empty()) return true;
    // A leading, trailing or doubled backslash would leave an empty name.
    if (path.front() == '\\' || path.back() == '\\') return false;
    if (path.find("\\\\") != std::string_view::npos) return false;
    // depth starts at 1 for the first name and grows at each backslash, so "a\\b\\c" has depth 3;
    // chars counts only the current name and restarts at each backslash.
    size_t depth = 1, chars = 0;
    for (unsigned char c : path) {
        // Control characters, line feeds included, are refused anywhere in a path.
        if (c < 0x20 || c == 0x7f) return false;
        if (c == '\\') {
            chars = 0;
            if (++depth > kMaxKeyDepth) return false;
        } else if ((c & 0xc0) != 0x80 && ++chars > kMaxKeyNameChars) {
            return false;
        }
    }
    return IsStrictUtf8(path);
}

}  // namespace registry

namespace {

using registry::Fold;
using registry::ValidKeyPath;

// The text before the last backslash, or "" for a top-level key: "a\\b\\c" gives "a\\b", and "a"
// gives "".
std::string ParentPath(std::string_view path) {
    size_t cut = path.rfind('\\');
    return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut));
}

}  // namespace

RegistryValue RegistryValue::String(std::string name, std::string_view text) {
    RegistryValue value{std::move(name), kRegString, {text.begin(), text.end()}};
    // The stored data ends in one zero byte, which Text() cuts off again.
    value.data.push_back(0);
    return value;
}

RegistryValue RegistryValue::Dword(std::string name, uint32_t number) {
    // Little-endian: 0x12345678 is stored as the bytes 78 56 34 12.
    return {std::move(name),
            kRegDword,
            {static_cast<unsigned char>(number), static_cast<unsigned char>(number >> 8),
             static_cast<unsigned char>(number >> 16), static_cast<unsigned char>(number >> 24)}};
}

RegistryValue RegistryValue::Binary(std::string name, std::vector<unsigned char> bytes) {
    return {std::move(name), kRegBinary, std::move(bytes)};
}

std::string RegistryValue::Text() const {
    std::string text(data.begin(), data.end());
    // Reads up to the first zero byte; data with no zero comes back whole.
    size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    return text;
}

std::optional<uint32_t> RegistryValue::Dword() const {
    // Any other type, or any length but four, gives no number.
    if (type != kRegDword || data.size() != 4) return std::nullopt;
    return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
           static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

RegistryHive::Key* RegistryHive::Find(std::string_view path) {
    // keys_ is keyed by folded path, so a lookup ignores ASCII case.
    auto it = keys_.find(Fold(path));
    return it == keys_.end() ? nullptr : &it->second;
}

const RegistryHive::Key* RegistryHive::Find(std::string_view path) const {
    auto it = keys_.find(Fold(path));
    return it == keys_.end() ? nullptr : &it->second;
}

// Recursing on ParentPath creates the missing parents first, so a new "a\\b\\c" also makes "a" and
// "a\\b", and created grows by 1 + 3 + 5 = 9. An existing key adds nothing.
RegistryHive::Key& RegistryHive::Ensure(std::string_view path, size_t* created) {
    // The root "" can hold no values and is never stored; an invalid path throws before anything
    // is added.
    if (path.empty() || !ValidKeyPath(path)) throw RegistryError("invalid key path");
    if (Key* key = Find(path)) return *key;
    std::string parent = ParentPath(path);
    if (!parent.empty()) Ensure(parent, created);
    Key& key = keys_[Fold(path)];
    // Set only when the key is made, so it keeps its first spelling.
    key.path = std::string(path);
    if (created) *created += path.size();
    return key;
}

void RegistryHive::Store(Key& key, RegistryValue value) {
    // emplace leaves an existing index entry alone, so a name already present in any ASCII case
    // keeps its position and its value is replaced there; a new name is appended.
    auto [it, added] = key.index.emplace(Fold(value.name), key.values.size());
    if (added)
        key.values.push_back(std::move(value));
    else
        key.values[it->second] = std::move(value);
}

bool RegistryHive::KeyExists(std::string_view path) const {
    if (path.empty()) return true;
    return ValidKeyPath(path) && Find(path) != nullptr;
}

bool RegistryHive::CreateKey(std::string_view path) {
    if (path.empty()) return false;
    // Checked before Ensure so that the result tells whether this call made the key; an invalid
    // path makes Ensure throw.
    bool existed = KeyExists(path);
    Ensure(path);
    return !existed;
}

bool RegistryHive::DeleteKey(std::string_view path) {
    if (path.empty() || !ValidKeyPath(path)) return false;
    std::string folded = Fold(path);
    auto first = keys_.find(folded);
    if (first == keys_.end()) return false;
    // The backslash keeps "ab" from counting as a child of "a". All descendants share the prefix,
    // so they form one run in keys_'s order.
    std::string prefix = folded + "\\";
    auto last = keys_.lower_bound(prefix);
    while (last != keys_.end() && last->first.compare(0, prefix.size(), prefix) == 0) ++last;
    // Erasing one map entry does not move the others, so last still marks the end of the run.
    keys_.erase(first);
    keys_.erase(keys_.lower_bound(prefix), last);
    return true;
}

std::vector<std::string> RegistryHive::SubKeys(std::string_view path) const {
    std::vector<std::string> names;
    if (!KeyExists(path)) return names;
    // For the root the prefix is empty: every key is scanned, and only those without a backslash
    // are kept.
    std::string prefix = path.empty() ? std::string() : Fold(path) + "\\";
    for (auto it = keys_.lower_bound(prefix); it != keys_.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0) break;
        // Grandchildren share the prefix but have a further backslash.
        if (it->first.find('\\', prefix.size()) != std::string::npos) continue;
        // Names come back in their first-written spelling, in the order of their folded paths.
        names.push_back(it->second.path.substr(prefix.size()));
    }
    return names;
}

std::vector<RegistryValue> RegistryHive::Values(std::string_view path) const {
    const Key* key = path.empty() ? nullptr : Find(path);
    if (!key) return {};
    std::vector<RegistryValue> values = key->values;
    // The sort works on a copy, so the stored order that index positions refer to is left as it
    // was.
    std::sort(values.begin(), values.end(), [](const RegistryValue& a, const RegistryValue& b) {
        return Fold(a.name) < Fold(b.name);
    });
    return values;
}

const RegistryValue* RegistryHive::FindValue(std::string_view path, std::string_view name) const {
    const Key* key = path.empty() ? nullptr : Find(path);
    if (!key) return nullptr;
    auto it = key->index.find(Fold(name));
    // The pointer points into the key's values vector, so a later store or delete on that key can
    // move what it points to.
    return it == key->index.end() ? nullptr : &key->values[it->second];
}

void RegistryHive::SetValue(std::string_view path, RegistryValue value) {
    // A line feed has no written form: the file would no longer read back.
    if (!IsStrictUtf8(value.name) || value.name.find('\n') != std::string::npos)
        throw RegistryError("invalid value name");
    Store(Ensure(path), std::move(value));
}

bool RegistryHive::DeleteValue(std::string_view path, std::string_view name) {
    Key* key = path.empty() ? nullptr : Find(path);
    if (!key) return false;
    auto it = key->index.find(Fold(name));
    if (it == key->index.end()) return false;
    // Later values move down one place, and their index positions drop to match: removing position
    // 1 from [a, b, c] moves c from 2 to 1.
    size_t gone = it->second;
    key->values.erase(key->values.begin() + static_cast<std::ptrdiff_t>(gone));
    key->valueComments.erase(it->first);
    key->index.erase(it);
    for (auto& [folded, position] : key->index)
        if (position > gone) --position;
    return true;
}

void RegistryHive::Overlay(const RegistryHive& over) {
    // Keys found only in this hive stay as they are. For each key of over, its values and index
    // replace this hive's values and index as a whole; values are not merged one by one.
    for (const auto& [folded, key] : over.keys_) {
        // A key missing here is created with over's spelling; an existing key keeps its own
        // spelling.
        Key& mine = Ensure(key.path);
        mine.values = key.values;
        mine.index = key.index;
    }
}

}  // namespace orv::platform
