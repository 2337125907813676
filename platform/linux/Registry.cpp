/*
 * Keeps registry hives as text files in the .reg export format. A Parser turns the text into a
 * RegistryHive, Serialize writes it back, and the hive's methods look up and change keys and
 * values by case-folded path. Keys sit in one map ordered by folded path, so a key's descendants
 * follow it and prefix ranges find subkeys and whole subtrees. Each key keeps its values in
 * insertion order, with an index from folded name to position. LoadHive reads a hive file, adding
 * the CheckRootPath and CheckRootFile checks for the machine hive. ModifyHive holds an exclusive
 * lock file while it loads, edits, serializes and replaces the file through one rename.
 */
#include "platform/Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/DataFolders.h"
#include "platform/Processes.h"

namespace orv::platform {

namespace {

// The first content line may equal this exactly; Serialize writes it first, followed by a blank
// line.
constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
// Settings files are small; a larger one is not a registry.
constexpr size_t kMaxHiveBytes = 16u << 20;
// Windows' own limits on a key path: a parse costs at most their product
// for each section line.
constexpr size_t kMaxKeyDepth = 512;
constexpr size_t kMaxKeyNameChars = 255;
// Every parent of a section is a key of its own: deep sections cost the
// square of their length, so what a file may create is capped.
constexpr size_t kMaxParsedKeyBytes = 2 * kMaxHiveBytes;

// Lowers ASCII letters only and leaves every other byte, including multibyte UTF-8, as it is. So
// "KEY" and "key" match but non-ASCII names that differ in case do not; every map key and lookup
// goes through this fold.
std::string Fold(std::string_view text) {
    std::string folded(text);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

// The lead byte gives the count of continuation bytes, and the decoded code point must be at least
// kMin for that count, at most 0x10ffff, and outside the surrogate range. For example C0 80
// decodes to 0 with one extra byte, below 0x80, so this overlong form is rejected.
bool ValidUtf8(std::string_view text) {
    static constexpr unsigned long kMin[] = {0, 0x80, 0x800, 0x10000};
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        unsigned long cp = c;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xe0) == 0xc0) {
            extra = 1, cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2, cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // The extra bytes must all follow the lead: with 2 bytes left and extra 2, the sequence is
        // cut short.
        if (text.size() - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (next & 0x3f);
        }
        if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += extra + 1;
    }
    return true;
}

// A key path is "" or names separated by single backslashes.
bool ValidKeyPath(std::string_view path) {
    if (path.empty()) return true;
    if (path.front() == '\\' || path.back() == '\\') return false;
    // Two backslashes in a row would make an empty name between them.
    if (path.find("\\\\") != std::string_view::npos) return false;
    // depth counts names, so separators plus one. chars counts code points in the current name by
    // skipping continuation bytes, so a 255-character non-ASCII name passes even though it takes
    // more bytes.
    size_t depth = 1, chars = 0;
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) return false;
        if (c == '\\') {
            chars = 0;
            if (++depth > kMaxKeyDepth) return false;
        } else if ((c & 0xc0) != 0x80 && ++chars > kMaxKeyNameChars) {
            return false;
        }
    }
    return ValidUtf8(path);
}

// "a\b\c" gives "a\b"; a top-level name gives "", the root.
std::string ParentPath(std::string_view path) {
    size_t cut = path.rfind('\\');
    return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut));
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Holds only a view of the text, so the text must outlive Run. Any error throws RegistryError
// naming the physical line reached.
class RegistryHive::Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    RegistryHive Run() {
        // Drops these three bytes when they lead the text, so the header comparison sees the first
        // line as written.
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") text_.remove_prefix(3);
        RegistryHive hive;
        std::string key;
        Key* current = nullptr;
        size_t created = 0;
        bool sawContent = false;
        std::string line;
        while (NextLine(line)) {
            if (line.empty() || line.front() == ';') continue;
            // The header counts only before any other content line. Anywhere later the same text
            // is parsed as a value line and fails for lack of a name.
            if (!sawContent && line == kHeader) {
                sawContent = true;
                continue;
            }
            sawContent = true;
            if (line.front() == '[') {
                if (line.back() != ']') Fail("section without ']'");
                key = line.substr(1, line.size() - 2);
                if (key.empty() || !ValidKeyPath(key)) Fail("invalid key path");
                // Ensure also creates each missing parent and adds the bytes of every path it
                // creates to created, which the cap below bounds for the whole file. A section
                // repeated later reuses the same key.
                current = &hive.Ensure(key, &created);
                if (created > kMaxParsedKeyBytes) Fail("too many keys");
                continue;
            }
            if (!current) Fail("value outside a section");
            // A value whose folded name already exists in the key replaces the earlier one at its
            // position.
            Store(*current, ParseValueLine(line));
        }
        return hive;
    }

  private:
    [[noreturn]] void Fail(const char* what) const {
        // lineNumber_ is the last physical line read, which for a joined line is its final part.
        throw RegistryError("line " + std::to_string(lineNumber_) + ": " + what);
    }

    // One logical line without surrounding blanks or CR; hex data ending in
    // ",\" goes on in the next line, as regedit writes long values.
    bool NextLine(std::string& line) {
        line.clear();
        if (pos_ >= text_.size()) return false;
        for (;;) {
            size_t end = text_.find('\n', pos_);
            if (end == std::string_view::npos) end = text_.size();
            std::string_view part = text_.substr(pos_, end - pos_);
            // After the final part pos_ can be one past the text's size; the checks against size
            // treat that as the end.
            pos_ = end + 1;
            ++lineNumber_;
            auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
            while (!part.empty() && blank(part.back())) part.remove_suffix(1);
            while (!part.empty() && blank(part.front())) part.remove_prefix(1);
            line.append(part);
            bool continued =
                line.size() >= 2 && line.back() == '\\' && line[line.size() - 2] == ',';
            if (!continued || pos_ >= text_.size()) return true;
            // Drops the backslash and keeps the comma, so "hex:01,\" followed by "  02" becomes
            // "hex:01,02".
            line.pop_back();
        }
    }

    // "Name" or @, with \\ and \" as the only escapes.
    std::string ParseQuoted(const std::string& line, size_t& i) const {
        std::string out;
        // i enters on the opening quote and leaves just past the closing one.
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
        if (!ValidUtf8(out)) Fail("text is not UTF-8");
        return out;
    }

    RegistryValue ParseValueLine(const std::string& line) const {
        RegistryValue value;
        size_t i = 0;
        // Callers pass only non-empty lines. An empty name stands for the default value, written
        // as @.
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
            // A quoted value must end the line, so "a"="b" x fails.
            if (j != line.size()) Fail("text after the value");
            return RegistryValue::String(std::move(value.name), text);
        }
        if (data.substr(0, 6) == "dword:") {
            data.remove_prefix(6);
            // One to eight hex digits, read most significant first: "dword:1f" gives 31.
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
            // close counts from the '(', so 1 means "()" and more than 9 means over eight digits;
            // "hex(7):" sets type 7.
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
        // Each byte is two hex digits, and bytes are separated by commas; spaces are allowed only
        // before a byte. "hex:" alone gives empty data, and a trailing comma fails.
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
    size_t pos_ = 0;
    unsigned lineNumber_ = 0;
};

namespace {

// Escapes only backslash and quote, the two escapes ParseQuoted reads back.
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
    // Bytes below 0x20 include zero, so an interior zero also fails the check below; such values
    // are written as hex instead.
    if (value.type != kRegString || value.data.empty() || value.data.back() != 0) return false;
    std::string_view text(reinterpret_cast<const char*>(value.data.data()), value.data.size() - 1);
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    return ValidUtf8(text);
}

// Writes lowercase digit pairs joined by commas on one line; Serialize never splits long data with
// continuations.
void AppendHex(std::string& out, const std::vector<unsigned char>& data) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < data.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 15]);
    }
}

std::string EnvValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// XDG_CONFIG_HOME counts only when absolute. Otherwise HOME is used, then the passwd entry for the
// real user id, and "" when neither gives a folder.
std::string UserConfigFolder() {
    std::string xdg = EnvValue("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.front() == '/') return xdg;
    std::string home = EnvValue("HOME");
    if (home.empty())
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    if (home.empty()) return {};
    return home + "/.config";
}

// "HKLM.reg" gives ".", "/x" gives "/", and "/a/b" gives "/a".
std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Reads errno when called, so callers that close a descriptor first save and restore errno around
// the close.
std::string ErrnoText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// The whole file; nothing when it does not exist or does not count.
std::optional<std::string> ReadHiveFile(const std::string& path, bool rootOnly, HiveState* state) {
    // state is written only when a machine hive is refused. A missing file returns nothing and
    // leaves state unchanged, and every other failure throws.
    std::string toOpen = path;
    if (rootOnly) {
        struct stat st {};
        // A missing machine hive is simply absent; other stat failures are left to CheckRootPath's
        // verdict.
        if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
        // CheckRootPath may set toOpen, the path opened below. Any verdict besides the three named
        // sets the Untrusted state and returns nothing.
        switch (CheckRootPath(path, &toOpen)) {
            case FileTrust::Trusted:
                break;
            case FileTrust::Unreadable:
                throw RegistryError(ErrnoText("cannot check", path));
            case FileTrust::NotRegularFile:
                throw RegistryError("not a registry file: " + path);
            default:
                *state = HiveState::Untrusted;
                return std::nullopt;
        }
    }
    // The resolved path of a machine hive lies in root's folders only, so
    // what was checked is what opens.
    // Non-blocking, so that a FIFO in the hive's place cannot stall the open.
    int fd = open(toOpen.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (rootOnly ? O_NOFOLLOW : 0));
    // A file removed between the check and the open is also treated as missing.
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw RegistryError(ErrnoText("cannot open", path));
    }
    struct stat st {};
    // fstat describes what was actually opened, so a non-regular file or one over the cap is
    // refused whatever the path looked like.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<size_t>(st.st_size) > kMaxHiveBytes) {
        close(fd);
        throw RegistryError("not a registry file: " + path);
    }
    // CheckRootFile judges the opened file's own stat, so its verdict applies to the descriptor
    // that is read.
    if (rootOnly && CheckRootFile(st) != FileTrust::Trusted) {
        close(fd);
        *state = HiveState::Untrusted;
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        // Interrupted reads retry. On a real error errno is saved across close so the message
        // names the read error.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            throw RegistryError(ErrnoText("cannot read", path));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        // The cap is checked again while reading, since the file can grow after fstat.
        if (text.size() > kMaxHiveBytes) {
            close(fd);
            throw RegistryError("not a registry file: " + path);
        }
    }
    close(fd);
    return text;
}

// state, when given, ends as Loaded, Missing or Untrusted. Missing and refused files both yield an
// empty hive, and parse errors are rethrown with the path in front.
RegistryHive LoadHiveAt(const std::string& path, bool rootOnly, HiveState* state) {
    HiveState local = HiveState::Loaded;
    std::optional<std::string> text = ReadHiveFile(path, rootOnly, &local);
    if (!text && local == HiveState::Loaded) local = HiveState::Missing;
    if (state) *state = local;
    if (!text) return {};
    try {
        return RegistryHive::Parse(*text);
    } catch (const RegistryError& e) {
        throw RegistryError(path + " " + e.what());
    }
}

// write may take only part of the text, so the loop continues from where it stopped and retries on
// EINTR.
void WriteAll(int fd, const std::string& text, const std::string& path) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw RegistryError(ErrnoText("cannot write", path));
        done += static_cast<size_t>(n);
    }
}

// Temporary file beside the target, then rename: readers see the old file or
// the new one, never a part.
void ReplaceFile(const std::string& path, const std::string& text) {
    std::string folder = FolderOf(path);
    // The temporary name sits in the target's folder, so the rename stays within one file system
    // and replaces the target in one step.
    std::string temp = path + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throw RegistryError(ErrnoText("cannot create", temp));
    try {
        struct stat old {};
        // An existing file's permission bits carry over and a new file gets 0644; group and other
        // write bits are always cleared.
        mode_t mode = stat(path.c_str(), &old) == 0 ? (old.st_mode & 0777) : 0644;
        if (fchmod(fd, mode & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0)
            throw RegistryError(ErrnoText("cannot set the mode of", temp));
        WriteAll(fd, text, temp);
        // The data is flushed before the rename makes it visible under the target's name.
        if (fsync(fd) != 0) throw RegistryError(ErrnoText("cannot write", temp));
    } catch (...) {
        close(fd);
        unlink(temp.c_str());
        throw;
    }
    if (close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        unlink(temp.c_str());
        errno = saved;
        throw RegistryError(ErrnoText("cannot replace", path));
    }
    // Flushing the folder records the rename itself; failing to open or flush it is ignored.
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
}

}  // namespace

// The data is the text's bytes plus one terminating zero, the form PrintableString expects.
RegistryValue RegistryValue::String(std::string name, std::string_view text) {
    RegistryValue value{std::move(name), kRegString, {text.begin(), text.end()}};
    value.data.push_back(0);
    return value;
}

// Stores four bytes, least significant first: 0x12345678 gives 78 56 34 12.
RegistryValue RegistryValue::Dword(std::string name, uint32_t number) {
    return {std::move(name),
            kRegDword,
            {static_cast<unsigned char>(number), static_cast<unsigned char>(number >> 8),
             static_cast<unsigned char>(number >> 16), static_cast<unsigned char>(number >> 24)}};
}

RegistryValue RegistryValue::Binary(std::string name, std::vector<unsigned char> bytes) {
    return {std::move(name), kRegBinary, std::move(bytes)};
}

// Stops at the first zero byte, so a String value's terminator and anything after it are dropped.
// Values of any type are read this way.
std::string RegistryValue::Text() const {
    std::string text(data.begin(), data.end());
    size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    return text;
}

// Only a dword-typed value of exactly four bytes has a number; a dword of any other length is
// written as hex by Serialize.
std::optional<uint32_t> RegistryValue::Dword() const {
    if (type != kRegDword || data.size() != 4) return std::nullopt;
    return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
           static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

RegistryHive RegistryHive::Parse(std::string_view text) { return Parser(text).Run(); }

// Keys come out in folded-path order and values in stored order. Each value takes the first form
// that reads back to the same bytes: quoted text, then dword, then hex, with the type in
// parentheses unless it is binary.
std::string RegistryHive::Serialize() const {
    std::string out(kHeader);
    out += "\n";
    for (const auto& [folded, key] : keys_) {
        out += "\n[" + key.path + "]\n";
        for (const RegistryValue& value : key.values) {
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
    return out;
}

// Looks up the folded path without validating it, so an invalid path just finds nothing.
RegistryHive::Key* RegistryHive::Find(std::string_view path) {
    auto it = keys_.find(Fold(path));
    return it == keys_.end() ? nullptr : &it->second;
}

const RegistryHive::Key* RegistryHive::Find(std::string_view path) const {
    auto it = keys_.find(Fold(path));
    return it == keys_.end() ? nullptr : &it->second;
}

// Builds missing parents first, so every stored key's parent is stored too; recursion depth is
// bounded by kMaxKeyDepth. created, when given, grows by each new path's length: "a\b\c" on an
// empty hive adds 1 + 3 + 5 = 9.
RegistryHive::Key& RegistryHive::Ensure(std::string_view path, size_t* created) {
    if (path.empty() || !ValidKeyPath(path)) throw RegistryError("invalid key path");
    if (Key* key = Find(path)) return *key;
    std::string parent = ParentPath(path);
    if (!parent.empty()) Ensure(parent, created);
    // path keeps the spelling of the call that created the key; later calls in other case find and
    // reuse it.
    Key& key = keys_[Fold(path)];
    key.path = std::string(path);
    if (created) *created += path.size();
    return key;
}

void RegistryHive::Store(Key& key, RegistryValue value) {
    // emplace leaves an existing entry in place, and that slot then receives the new value,
    // including the new name's spelling.
    auto [it, added] = key.index.emplace(Fold(value.name), key.values.size());
    if (added)
        key.values.push_back(std::move(value));
    else
        key.values[it->second] = std::move(value);
}

bool RegistryHive::KeyExists(std::string_view path) const {
    // "" is the root, which always exists and holds no values.
    if (path.empty()) return true;
    return ValidKeyPath(path) && Find(path) != nullptr;
}

// Returns true only when the key is new; an invalid path throws from Ensure.
bool RegistryHive::CreateKey(std::string_view path) {
    if (path.empty()) return false;
    bool existed = KeyExists(path);
    Ensure(path);
    return !existed;
}

bool RegistryHive::DeleteKey(std::string_view path) {
    if (path.empty() || !ValidKeyPath(path)) return false;
    std::string folded = Fold(path);
    auto first = keys_.find(folded);
    if (first == keys_.end()) return false;
    // The separator in the prefix keeps siblings out: deleting "a\b" removes "a\b\c" but not
    // "a\bc".
    std::string prefix = folded + "\\";
    // The subtree's end is found before anything is erased; erasing other map entries leaves that
    // iterator valid.
    auto last = keys_.lower_bound(prefix);
    while (last != keys_.end() && last->first.compare(0, prefix.size(), prefix) == 0) ++last;
    keys_.erase(first);
    keys_.erase(keys_.lower_bound(prefix), last);
    return true;
}

std::vector<std::string> RegistryHive::SubKeys(std::string_view path) const {
    std::vector<std::string> names;
    if (!KeyExists(path)) return names;
    // With an empty prefix, the root's children are the keys whose folded path has no separator.
    std::string prefix = path.empty() ? std::string() : Fold(path) + "\\";
    for (auto it = keys_.lower_bound(prefix); it != keys_.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0) break;
        // Skips deeper descendants; the returned names keep their stored spelling.
        if (it->first.find('\\', prefix.size()) != std::string::npos) continue;
        names.push_back(it->second.path.substr(prefix.size()));
    }
    return names;
}

std::vector<RegistryValue> RegistryHive::Values(std::string_view path) const {
    const Key* key = path.empty() ? nullptr : Find(path);
    if (!key) return {};
    std::vector<RegistryValue> values = key->values;
    // Sorts a copy by folded name, so stored order is unchanged.
    std::sort(values.begin(), values.end(), [](const RegistryValue& a, const RegistryValue& b) {
        return Fold(a.name) < Fold(b.name);
    });
    return values;
}

const RegistryValue* RegistryHive::FindValue(std::string_view path, std::string_view name) const {
    const Key* key = path.empty() ? nullptr : Find(path);
    if (!key) return nullptr;
    auto it = key->index.find(Fold(name));
    return it == key->index.end() ? nullptr : &key->values[it->second];
}

void RegistryHive::SetValue(std::string_view path, RegistryValue value) {
    // A line feed has no written form: the file would no longer read back.
    if (!ValidUtf8(value.name) || value.name.find('\n') != std::string::npos)
        throw RegistryError("invalid value name");
    // Creates the key and its parents if missing; an empty or invalid path throws from Ensure.
    Store(Ensure(path), std::move(value));
}

bool RegistryHive::DeleteValue(std::string_view path, std::string_view name) {
    Key* key = path.empty() ? nullptr : Find(path);
    if (!key) return false;
    auto it = key->index.find(Fold(name));
    if (it == key->index.end()) return false;
    size_t gone = it->second;
    key->values.erase(key->values.begin() + static_cast<std::ptrdiff_t>(gone));
    key->index.erase(it);
    // Values after the erased one moved down one slot, so their index entries drop by one.
    for (auto& [folded, position] : key->index)
        if (position > gone) --position;
    return true;
}

std::string HiveFilePath(Hive hive) {
    const char* file = hive == Hive::LocalMachine  ? "HKLM.reg"
                       : hive == Hive::CurrentUser ? "HKCU.reg"
                                                   : "HKCR.reg";
    // When ORV_REGISTRY_DIR is set, it holds all three files. Otherwise the machine hive has a
    // fixed path and the other two live in the user's config folder, or the result is "" when
    // there is none. Any hive not named in the first two tests uses HKCR.reg.
    std::string dir = EnvValue("ORV_REGISTRY_DIR");
    if (!dir.empty()) return dir + "/" + file;
    if (hive == Hive::LocalMachine) return "/etc/orv/HKLM.reg";
    std::string config = UserConfigFolder();
    return config.empty() ? std::string() : config + "/orv/" + file;
}

RegistryHive LoadHive(Hive hive, HiveState* state) {
    std::string path = HiveFilePath(hive);
    if (path.empty()) throw RegistryError("no folder for the user's registry");
    // Only the machine hive goes through the root checks.
    return LoadHiveAt(path, hive == Hive::LocalMachine, state);
}

void ModifyHive(Hive hive, const std::function<void(RegistryHive&)>& edit) {
    std::string path = HiveFilePath(hive);
    if (path.empty()) throw RegistryError("no folder for the user's registry");
    // The folder is created first so the lock file can be opened in it.
    if (!CreateFolderTree(FolderOf(path)))
        throw RegistryError(ErrnoText("cannot create the folder of", path));
    // The lock lives in its own file: the hive file itself is replaced.
    std::string lockPath = path + ".lock";
    int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) throw RegistryError(ErrnoText("cannot open", lockPath));
    // Waits for the exclusive lock, retrying when a signal interrupts. The lock ends when the
    // descriptor closes, which also happens on any exception below.
    while (flock(lock, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(lock);
            throw RegistryError(ErrnoText("cannot lock", lockPath));
        }
    }
    try {
        HiveState state = HiveState::Loaded;
        // A missing file loads as an empty hive, so the first edit creates the file.
        RegistryHive data = LoadHiveAt(path, hive == Hive::LocalMachine, &state);
        // A refused machine hive is never overwritten.
        if (state == HiveState::Untrusted)
            throw RegistryError("machine registry not under root's control: " + path);
        // If edit throws, nothing is written and the file stays as it was.
        edit(data);
        std::string text = data.Serialize();
        // A file the next read would refuse loses every value in it.
        if (text.size() > kMaxHiveBytes) throw RegistryError("registry too large: " + path);
        ReplaceFile(path, text);
    } catch (...) {
        close(lock);
        throw;
    }
    close(lock);
}

}  // namespace orv::platform
