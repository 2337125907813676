// The registry: settings written by the installer, the control's COM
// registration, and the maintenance tool's entry. Each hive is one text file
// in the format of a .reg export, so an administrator can read and edit it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orv::platform {

enum class Hive { LocalMachine, CurrentUser, ClassesRoot };

// Value types keep Windows' numbers: stored files name them as hex(N).
enum RegistryType : uint32_t {
    kRegNone = 0,
    kRegString = 1,
    kRegExpandString = 2,
    kRegBinary = 3,
    kRegDword = 4,
    kRegMultiString = 7,
    kRegQword = 11,
};

struct RegistryValue {
    std::string name;  // empty: the key's default value
    uint32_t type = kRegNone;
    std::vector<unsigned char> data;  // strings hold UTF-8 and their terminating zero

    static RegistryValue String(std::string name, std::string_view text);
    static RegistryValue Dword(std::string name, uint32_t value);
    static RegistryValue Binary(std::string name, std::vector<unsigned char> bytes);

    // The bytes up to the first zero, whatever the type.
    std::string Text() const;
    // The number of a REG_DWORD of four bytes; nothing for any other value.
    std::optional<uint32_t> Dword() const;
};

// An unreadable, malformed or unwritable hive file, or an invalid key path.
class RegistryError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One hive in memory. Key paths are relative to the hive and use '\'
// ("SOFTWARE\ORV\Orv BrenmarHost"); "" is the hive itself. Key and value
// names compare case-insensitively and keep the case they were written with.
class RegistryHive {
  public:
    // Throws RegistryError naming the line that is not in the format.
    // Comment lines are kept with the section or value below them.
    static RegistryHive Parse(std::string_view text);
    std::string Serialize() const;

    bool KeyExists(std::string_view path) const;
    // Creates the key and its missing parents; false when it existed already.
    bool CreateKey(std::string_view path);
    // Removes the key with all its subkeys; false when it did not exist.
    bool DeleteKey(std::string_view path);
    // Direct subkeys and values of a key, in name order; empty for a missing key.
    std::vector<std::string> SubKeys(std::string_view path) const;
    std::vector<RegistryValue> Values(std::string_view path) const;

    const RegistryValue* FindValue(std::string_view path, std::string_view name) const;
    // Creates the key when it is missing; replaces a value of the same name.
    void SetValue(std::string_view path, RegistryValue value);
    bool DeleteValue(std::string_view path, std::string_view name);

    // Lays another hive over this one as Windows lays the user's classes
    // over the machine's: a key that over holds takes over's values in
    // place of this hive's; subkeys of both remain.
    void Overlay(const RegistryHive& over);

    class Parser;  // the .reg grammar's one reader, in the platform layer

  private:
    struct Key {
        std::string path;  // as first written
        std::vector<RegistryValue> values;
        std::map<std::string, size_t> index;  // folded value name -> position in values
        // An administrator's comment lines, each with its line end: those
        // above the section, and those above each value (by folded name).
        std::string comments;
        std::map<std::string, std::string> valueComments;
    };
    Key* Find(std::string_view path);
    const Key* Find(std::string_view path) const;
    // Adds the bytes of the paths it creates to *created.
    Key& Ensure(std::string_view path, size_t* created = nullptr);
    static void Store(Key& key, RegistryValue value);

    std::map<std::string, Key> keys_;  // by folded path
    std::string trailingComments_;     // after the last value
};

enum class HiveState {
    Loaded,
    Missing,    // no file: an empty hive
    Untrusted,  // an HKLM file a non-root user could change: ignored, an empty hive
};

// Edits of one value in a hive file's text that keep every other byte as
// written: comments, line ends, the file's last line. The lines edited are
// those Parse takes the value from (the last of that name in any section of
// the key, `""=` or `@=` for the default). Each throws RegistryError for a
// text Parse refuses.
namespace hive_text {
// The value's lines as written, continuations included, without the last
// line end; nothing when the text has none.
std::optional<std::string> ValueLines(std::string_view text, std::string_view key,
                                      std::string_view name);
// Puts `lines` (one value's, as ValueLine writes them or as ValueLines gave)
// in place of the value, or into the key's last section, or into a section
// appended at the end; true when it appended one.
bool SetValue(std::string& text, std::string_view key, std::string_view name,
              std::string_view lines);
// Removes the value's lines; with `section`, then also its section when
// nothing but blank lines is left in it, with the blank line above it.
void RemoveValue(std::string& text, std::string_view key, std::string_view name, bool section);
// No section and no comment: nothing but the header and blank lines.
bool Empty(std::string_view text);
// The value's line as a .reg export writes it.
std::string ValueLine(const RegistryValue& value);
}  // namespace hive_text

// The file that holds a hive: $ORV_REGISTRY_DIR/<HKLM|HKCU|HKCR>.reg when set,
// else /etc/orv/HKLM.reg and ${XDG_CONFIG_HOME:-~/.config}/orv/HK{CU,CR}.reg.
// For HKCR that is the user's classes; the machine's are in
// MachineClassesFilePath, and reads see the user's over the machine's.
std::string HiveFilePath(Hive hive);
// /etc/orv/HKCR.reg; with $ORV_REGISTRY_DIR its one HKCR.reg, which then
// serves as both.
std::string MachineClassesFilePath();
// The file ModifyHive edits: HiveFilePath, except that HKCR edits made by
// root (an installation) go to the machine's classes.
std::string HiveFileToWrite(Hive hive);

// Reads a hive. A machine hive counts only when the file and every folder
// above it are root's and writable by nobody else (sticky folders pass).
// Throws RegistryError for an unreadable or malformed file.
RegistryHive LoadHive(Hive hive, HiveState* state = nullptr);
// While one lives, this thread's LoadHive of a hive returns what its first
// read in that stretch found, checks included: for a few reads back to back
// (a start) that must not each check the same file again. Nothing that waits
// belongs inside one, and edits never read through it. Nested ones share the
// outermost's reads.
class HiveReadScope {
  public:
    HiveReadScope();
    ~HiveReadScope();
    HiveReadScope(const HiveReadScope&) = delete;
    HiveReadScope& operator=(const HiveReadScope&) = delete;

  private:
    bool outermost_;
};
// HKCR from its two files, the user's over the machine's (a machine file
// under the machine hive's rule). state: Loaded when either file counted.
RegistryHive LoadClasses(const std::string& machineFile, const std::string& userFile,
                         HiveState* state = nullptr);

// Reads, edits and writes back the hive's HiveFileToWrite under a lock
// shared by every process of the system; the file is replaced atomically.
// Throws RegistryError.
void ModifyHive(Hive hive, const std::function<void(RegistryHive&)>& edit);
// The same for an edit of the file's text as it stands ("" when there is
// none), so that everything else in it stays as written; the result must
// parse. Throws RegistryError.
void ModifyHiveText(Hive hive, const std::function<void(std::string&)>& edit);

}  // namespace orv::platform
