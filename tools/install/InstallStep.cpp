// The part of the post-install step that a script cannot do, and its
// reverse: the browsers' links to the manifests, the machine registry entry
// through which the browser control finds the Chrome manifest, the control's
// own registration, and the removal of everything an install made.
//
//   orv_install_step install PREFIX [--control LIBRARY] [--made FOLDER]... [--file FILE]...
//   orv_install_step uninstall PREFIX
//
// Paths are the final ones; $DESTDIR, when set, is put in front of each to
// reach the staged file, as `cmake --install` does, and the registry then
// lives in $DESTDIR/etc/orv. The record lies outside the program folder,
// which the self-upgrade manages, and holds one "kind text" line for each
// thing an install made or replaced. An uninstall removes a thing only while
// it is still this install's, whatever the record says: files only from its
// program and record folders, folders only where they are the product's or
// a browser's and empty, links and values only while they name its files.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/DataFolders.h"
#include "platform/Environment.h"
#include "platform/Registry.h"

namespace {

using orv::platform::Hive;
using orv::platform::RegistryHive;
using orv::platform::RegistryValue;
namespace hive_text = orv::platform::hive_text;

constexpr const char* kChromeHostKey =
    "SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\orv.orvbrenmar.host";
constexpr const char* kHostName = "orv.orvbrenmar.host.json";
constexpr const char* kMachineRegistryFolder = "/etc/orv";
// A record is a few dozen lines; anything much larger is not one.
constexpr std::streamoff kMaxRecordBytes = 1 << 20;
// A value's lines kept as the administrator spelt them, at most.
constexpr size_t kMaxSpellingBytes = 64 << 10;

// The browsers' system folders and the manifest each one's link leads to.
struct BrowserFolder {
    const char* folder;
    const char* manifest;
};
constexpr BrowserFolder kBrowserFolders[] = {
    {"/etc/opt/chrome/native-messaging-hosts", "orv.orvbrenmar.host.json"},
    {"/etc/chromium/native-messaging-hosts", "orv.orvbrenmar.host.json"},
    {"/usr/lib/mozilla/native-messaging-hosts", "orv.orvbrenmar.host.firefox.json"},
};

const char* HiveName(Hive hive) { return hive == Hive::LocalMachine ? "HKLM" : "HKCR"; }

bool StartsWith(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

bool Within(const std::string& path, const std::string& folder) {
    return path == folder || StartsWith(path, folder + "/");
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// An absolute path with "." and ".." worked out, without asking the disk.
std::string Normal(const std::string& path) {
    std::vector<std::string> parts;
    std::istringstream in(path);
    for (std::string part; std::getline(in, part, '/');) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(part);
        }
    }
    std::string out;
    for (const std::string& part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

std::optional<std::string> LinkTarget(const std::string& path) {
    char buffer[4096];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
}

// The hive file as it stands, without the user's classes laid over it.
RegistryHive HiveFile(Hive hive) {
    const std::string path = orv::platform::HiveFileToWrite(hive);
    return Exists(path) ? RegistryHive::Parse(ReadFile(path)) : RegistryHive();
}

void AllKeys(const RegistryHive& hive, const std::string& path, std::set<std::string>* keys) {
    for (const std::string& name : hive.SubKeys(path)) {
        const std::string sub = path.empty() ? name : path + "\\" + name;
        keys->insert(sub);
        AllKeys(hive, sub, keys);
    }
}

std::string Hex(const std::vector<unsigned char>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::optional<std::vector<unsigned char>> FromHex(const std::string& text) {
    if (text.size() % 2) return std::nullopt;
    std::vector<unsigned char> out;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + i, "%2x", &value) != 1) return std::nullopt;
        out.push_back(static_cast<unsigned char>(value));
    }
    return out;
}

class Step {
  public:
    Step(std::string destdir, std::string prefix)
        : destdir_(std::move(destdir)),
          prefix_(std::move(prefix)),
          program_(prefix_ + "/" ORV_INSTALL_FOLDER),
          records_(prefix_ + "/" ORV_RECORD_FOLDER),
          record_(records_ + "/install_record.txt"),
          earlier_(program_ + "/install_record.txt") {
        if (!destdir_.empty())
            orv::platform::SetEnvValue("ORV_REGISTRY_DIR", destdir_ + kMachineRegistryFolder);
    }

    int Install(const std::string& control, const std::vector<std::string>& made,
                const std::vector<std::string>& files) {
        if (Exists(Staged(record_)) && !ReadRecord(record_, &held_)) return 1;
        // Installs before this one kept the record in the program folder.
        const bool moving = !Exists(Staged(record_)) && Exists(Staged(earlier_));
        if (moving && !ReadRecord(earlier_, &held_)) return 1;
        int status = 0;
        if (!destdir_.empty()) {
            // A stage is copied onto a machine's root with its modes: every
            // user must reach it. Nothing is taken away from a folder such
            // as /tmp given as the stage.
            struct stat st {};
            if (stat(destdir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                chmod(destdir_.c_str(), (st.st_mode & 07777) | 0755);
            Note("stage " + destdir_);
        }
        std::vector<std::string> folders = made;
        folders.push_back(records_);
        for (const BrowserFolder& browser : kBrowserFolders) folders.push_back(browser.folder);
        for (const std::string& folder : folders)
            if (!orv::platform::CreateFolderTree(Staged(folder))) {
                std::fprintf(stderr, "cannot create %s: %s\n", Staged(folder).c_str(),
                             std::strerror(errno));
                return 1;
            }
        // Folders every user's browser reaches whatever the umask.
        for (const std::string& folder : made) {
            if (IsFolder(Staged(folder))) chmod(Staged(folder).c_str(), 0755);
            NoteFolder(folder);
        }
        for (const std::string& folder :
             {program_, program_ + "/RelaxNG", program_ + "/webkit-extensions", records_})
            if (IsFolder(Staged(folder))) chmod(Staged(folder).c_str(), 0755);
        for (const std::string& file : files) Note("file " + file);
        for (const BrowserFolder& browser : kBrowserFolders)
            if (!Link(browser)) status = 1;
        // What was made before a registry failure is still recorded.
        try {
            WriteMachineValue(program_ + "/" + kHostName);
            if (!control.empty() && RegisterControl(control) != 0) status = 1;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "cannot write the machine registry: %s\n", e.what());
            status = 1;
        }

        // What an earlier install noted stays; each line is held once.
        std::set<std::string> lines;
        for (const auto& [kind, text] : held_) lines.insert(kind + " " + text);
        std::ofstream out(Staged(record_), std::ios::app);
        if (moving)
            for (const auto& [kind, text] : held_) out << kind << " " << text << "\n";
        for (const std::string& line : lines_)
            if (lines.insert(line).second) out << line << "\n";
        out.close();
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", Staged(record_).c_str());
            return 1;
        }
        chmod(Staged(record_).c_str(), 0644);
        // What the earlier record held is in the new one now.
        if (moving) unlink(Staged(earlier_).c_str());
        return status;
    }

    int Uninstall() {
        const std::string& record =
            !Exists(Staged(record_)) && Exists(Staged(earlier_)) ? earlier_ : record_;
        if (!Exists(Staged(record))) {
            std::fprintf(stderr, "nothing is installed here: %s is missing\n",
                         Staged(record_).c_str());
            return 1;
        }
        if (!ReadRecord(record, &held_)) return 1;
        // The registry first: unregistering needs the control's library. A
        // registry that cannot be cleaned still lets the files go.
        int status = CleanRegistry();
        for (const BrowserFolder& browser : kBrowserFolders) Unlink(browser);
        Each("file", [&](const std::string& path) {
            struct stat st {};
            if (MayRemoveFile(path) && lstat(Staged(path).c_str(), &st) == 0 &&
                (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
                Remove(Staged(path));
        });
        // The program folder is the product's whole, files an update
        // added included; the record's folder holds what the install saved.
        RemoveTree(Staged(program_));
        RemoveTree(Staged(records_));
        RemoveFolders();
        // The machine registry's folder, once no install's file is in it.
        const std::string registry = Staged(kMachineRegistryFolder);
        if (rmdir(registry.c_str()) == 0) std::printf("Removing folder: %s\n", registry.c_str());
        return status;
    }

  private:
    using RecordLines = std::vector<std::pair<std::string, std::string>>;

    // The record's "kind text" lines; false, said on stderr, when it
    // cannot be read or is too large to be one.
    bool ReadRecord(const std::string& record, RecordLines* lines) const {
        std::ifstream in(Staged(record));
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", Staged(record).c_str());
            return false;
        }
        in.seekg(0, std::ios::end);
        if (in.tellg() > kMaxRecordBytes) {
            std::fprintf(stderr, "%s is not an install record\n", Staged(record).c_str());
            return false;
        }
        in.seekg(0);
        for (std::string line; std::getline(in, line);) {
            const size_t blank = line.find(' ');
            if (blank == std::string::npos || blank + 1 == line.size()) continue;
            lines->emplace_back(line.substr(0, blank), line.substr(blank + 1));
        }
        return true;
    }

    template <typename Action>
    void Each(const char* kind, Action&& action) const {
        for (const auto& [k, text] : held_)
            if (k == kind) action(text);
    }

    bool Held(const std::string& kind, const std::string& text) const {
        return std::find(held_.begin(), held_.end(), std::make_pair(kind, text)) != held_.end();
    }

    // The last text of a kind, or nothing.
    std::optional<std::string> Last(const char* kind) const {
        std::optional<std::string> last;
        Each(kind, [&](const std::string& text) { last = text; });
        return last;
    }

    // Absolute, without "." or ".." parts.
    static bool Plain(const std::string& path) {
        return !path.empty() && path[0] == '/' && Normal(path) == path;
    }

    // The program folder, the record's folder and what lies in them: the
    // product's whatever the prefix, even "/".
    bool InProductFolders(const std::string& path) const {
        return Plain(path) && (Within(path, program_) || Within(path, records_));
    }

    static bool IsBrowserFolder(const std::string& path) {
        return std::any_of(std::begin(kBrowserFolders), std::end(kBrowserFolders),
                           [&](const BrowserFolder& b) { return path == b.folder; });
    }

    // The browser's own folder above its native-messaging-hosts, which an
    // install on a machine without that browser makes.
    static bool IsBrowsersOwnFolder(const std::string& path) {
        return std::any_of(std::begin(kBrowserFolders), std::end(kBrowserFolders),
                           [&](const BrowserFolder& b) { return path == FolderOf(b.folder); });
    }

    // Files go only from the product's folders: links and registry files
    // go by their own checks, whatever the record says.
    bool MayRemoveFile(const std::string& path) const {
        return InProductFolders(path) && path != program_ && path != records_;
    }

    // Of the prefix only the folders between it and the product's, the
    // prefix included; with prefix "/" none.
    bool MayRemoveFolder(const std::string& path) const {
        if (!Plain(path)) return false;
        const bool prefixChain = !prefix_.empty() && Within(path, prefix_) &&
                                 (Within(program_, path) || Within(records_, path));
        return InProductFolders(path) || prefixChain || path == kMachineRegistryFolder ||
               IsBrowserFolder(path) || IsBrowsersOwnFolder(path);
    }

    // The folders an install made are recorded only where they are the
    // product's: its own folders and /etc/orv wherever it made them, and
    // on this machine the prefix's and the browsers' that an uninstall may
    // take. A stage's other folders go only with an uninstall of that same
    // stage.
    void NoteFolder(const std::string& folder) {
        if (InProductFolders(folder) || folder == kMachineRegistryFolder ||
            (destdir_.empty() && MayRemoveFolder(folder)))
            Note("folder " + folder);
        else if (!destdir_.empty())
            Note("stagefolder " + folder);
    }

    static bool IsFolder(const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    // A link that leads into this install's program folder.
    bool OwnLink(const std::string& link) const {
        struct stat st {};
        if (lstat(Staged(link).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
        std::optional<std::string> target = LinkTarget(Staged(link));
        if (!target || target->empty()) return false;
        const std::string final =
            Normal((*target)[0] == '/' ? *target : FolderOf(link) + "/" + *target);
        return StartsWith(final, program_ + "/");
    }

    std::string Saved(const std::string& path) const { return records_ + "/replaced" + path; }

    // Copies a regular file or a link, with its mode; false on failure.
    static bool CopyEntry(const std::string& from, const std::string& to) {
        struct stat st {};
        if (lstat(from.c_str(), &st) != 0) return false;
        unlink(to.c_str());
        if (S_ISLNK(st.st_mode)) {
            std::optional<std::string> target = LinkTarget(from);
            return target && symlink(target->c_str(), to.c_str()) == 0;
        }
        if (!S_ISREG(st.st_mode)) return false;
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        out.close();
        return in && out && chmod(to.c_str(), st.st_mode & 07777) == 0;
    }

    // The browser's link by the host's name, relative so that a staged tree
    // can move into place. What stood there before is kept for the
    // uninstall, unless it is already this install's.
    bool Link(const BrowserFolder& browser) {
        const std::string link = std::string(browser.folder) + "/" + kHostName;
        const std::string target = Relative(browser.folder, program_ + "/" + browser.manifest);
        struct stat st {};
        if (lstat(Staged(link).c_str(), &st) == 0 && !OwnLink(link)) {
            if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
                std::fprintf(stderr, "cannot link %s: something else is there\n",
                             Staged(link).c_str());
                return false;
            }
            // The first thing replaced is the administrator's; keep that one.
            const std::string saved = Staged(Saved(link));
            if (!Held("replaced", link) || !Exists(saved)) {
                if (!orv::platform::CreateFolderTree(FolderOf(saved)) ||
                    !CopyEntry(Staged(link), saved)) {
                    std::fprintf(stderr, "cannot keep %s\n", Staged(link).c_str());
                    return false;
                }
                std::printf("Keeping: %s in %s\n", Staged(link).c_str(), saved.c_str());
                Note("replaced " + link);
            }
        }
        unlink(Staged(link).c_str());
        if (symlink(target.c_str(), Staged(link).c_str()) != 0) {
            std::fprintf(stderr, "cannot link %s: %s\n", Staged(link).c_str(),
                         std::strerror(errno));
            return false;
        }
        std::printf("Linking: %s -> %s\n", Staged(link).c_str(), target.c_str());
        Note("link " + link);
        return true;
    }

    // Removes the link while it is this install's, then puts back what the
    // install replaced where nothing else took the place; a kept link only
    // while it still leads somewhere.
    void Unlink(const BrowserFolder& browser) {
        const std::string link = std::string(browser.folder) + "/" + kHostName;
        if (Held("link", link) && OwnLink(link)) Remove(Staged(link));
        const std::string saved = Staged(Saved(link));
        struct stat st {};
        if (!Held("replaced", link) || Exists(Staged(link)) || lstat(saved.c_str(), &st) != 0)
            return;
        if (S_ISLNK(st.st_mode)) {
            std::optional<std::string> target = LinkTarget(saved);
            if (!target || target->empty()) return;
            struct stat reached {};
            const std::string staged =
                (*target)[0] == '/' ? Staged(*target) : Staged(browser.folder) + "/" + *target;
            if (stat(staged.c_str(), &reached) != 0) return;
        }
        if (CopyEntry(saved, Staged(link)))
            std::printf("Restoring: %s\n", Staged(link).c_str());
        else
            std::fprintf(stderr, "cannot restore %s\n", Staged(link).c_str());
    }

    static std::string Relative(const std::string& from, const std::string& to) {
        std::vector<std::string> a, b;
        for (auto [path, parts] : {std::pair{from, &a}, std::pair{to, &b}}) {
            std::istringstream in(Normal(path));
            for (std::string part; std::getline(in, part, '/');)
                if (!part.empty()) parts->push_back(part);
        }
        size_t same = 0;
        while (same < a.size() && same < b.size() && a[same] == b[same]) ++same;
        std::string out;
        for (size_t i = same; i < a.size(); ++i) out += "../";
        for (size_t i = same; i < b.size(); ++i) out += b[i] + (i + 1 < b.size() ? "/" : "");
        return out;
    }

    int CleanRegistry() {
        int status = 0;
        try {
            Each("control", [&](const std::string& library) {
                if (!MayRemoveFile(library) || !Exists(Staged(library)) ||
                    !OwnRegistration(library))
                    return;
                if (CallControl(library, "DllUnregisterServer") != 0) status = 1;
                // The install it took the class from registers again while
                // it is there.
                if (std::optional<std::string> other = Last("replaced-control");
                    other && OtherInstallsControl(*other, library) && Exists(Staged(*other)) &&
                    !OwnRegistration(*other)) {
                    if (CallControl(*other, "DllRegisterServer") != 0) status = 1;
                    NameFinalLibrary(*other);
                }
            });
            CleanMachineValue();
            std::vector<std::string> keys;
            Each("key", [&](const std::string& text) {
                if (StartsWith(text, "HKCR ") && text.size() > 5) keys.push_back(text.substr(5));
            });
            RemoveEmptyClassKeys(keys);
            for (Hive hive : {Hive::LocalMachine, Hive::ClassesRoot}) RemoveEmptyHive(hive);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "cannot clean the registry: %s\n", e.what());
            status = 1;
        }
        return status;
    }

    // A registry file that holds nothing goes, whichever install made it,
    // unless the administrator had it so. Its lock holds nothing of any
    // install: a writer makes it anew.
    void RemoveEmptyHive(Hive hive) {
        const std::string path = orv::platform::HiveFileToWrite(hive);
        if (Exists(path) && hive_text::Empty(ReadFile(path)) && !Held("adminhive", HiveName(hive)))
            Remove(path);
        Remove(path + ".lock");
    }

    // The value goes only while it names this install's manifest; what it
    // replaced comes back, as the administrator spelt it, unless it named
    // another install of this product that is gone since. The edit is
    // checked before it is written: one that does not read back as meant
    // leaves the file as it was.
    void CleanMachineValue() {
        std::optional<RegistryValue> old = Decode(FirstOf(held_, "oldvalue"));
        std::optional<std::string> hex = Last("oldlines");
        // The install it replaced is gone: what that one replaced comes back.
        if (old && ProductValue(*old) && !Exists(Staged(old->Text()))) {
            old = Decode(FirstOf(held_, "basevalue"));
            hex = Last("baselines");
            if (old && ProductValue(*old)) old.reset();
        }
        std::optional<std::string> spelling;
        if (hex)
            if (auto bytes = FromHex(*hex)) spelling = std::string(bytes->begin(), bytes->end());
        // The product's own key goes with its value, unless the
        // administrator had it before.
        const std::string key = std::string("HKLM ") + kChromeHostKey;
        const bool section = Held("key", key) || !Held("adminkey", key);
        orv::platform::ModifyHiveText(Hive::LocalMachine, [&](std::string& text) {
            const RegistryHive hive = RegistryHive::Parse(text);
            const RegistryValue* now = hive.FindValue(kChromeHostKey, "");
            if (!now || !OwnedValue(*now)) return;
            if (old) {
                std::string edited = text;
                if (spelling) hive_text::SetValue(edited, kChromeHostKey, "", *spelling);
                if (!spelling || !Reads(edited, &*old)) {
                    edited = text;
                    hive_text::SetValue(edited, kChromeHostKey, "", hive_text::ValueLine(*old));
                }
                if (!Reads(edited, &*old))
                    throw orv::platform::RegistryError(std::string("the old value of ") +
                                                       kChromeHostKey + " did not come back");
                text = std::move(edited);
                return;
            }
            // A value the administrator copied into a second section of the
            // key is the install's too: each removal shortens the text.
            for (;;) {
                const size_t size = text.size();
                hive_text::RemoveValue(text, kChromeHostKey, "", section);
                if (text.size() == size)
                    throw orv::platform::RegistryError(std::string("the value of ") +
                                                       kChromeHostKey + " did not go");
                const RegistryHive left = RegistryHive::Parse(text);
                const RegistryValue* value = left.FindValue(kChromeHostKey, "");
                if (!value || !OwnedValue(*value)) return;
            }
        });
    }

    // Whether the text's value of the Chrome key is `value` (none: has none).
    static bool Reads(const std::string& text, const RegistryValue* value) {
        const RegistryHive hive = RegistryHive::Parse(text);
        const RegistryValue* now = hive.FindValue(kChromeHostKey, "");
        if (!now || !value) return !now && !value;
        return now->type == value->type && now->data == value->data;
    }

    // A value naming the manifest of some install of this product.
    static bool ProductValue(const RegistryValue& value) {
        const std::string installed = std::string("/" ORV_INSTALL_FOLDER "/") + kHostName;
        const std::string text = value.Text();
        return value.type == orv::platform::kRegString && text.size() > installed.size() &&
               text.compare(text.size() - installed.size(), installed.size(), installed) == 0;
    }

    // A value as the record keeps it, "type:hex".
    static std::optional<RegistryValue> Decode(const std::optional<std::string>& text) {
        if (!text) return std::nullopt;
        const size_t colon = text->find(':');
        if (colon == std::string::npos) return std::nullopt;
        RegistryValue value;
        char* end = nullptr;
        value.type = static_cast<uint32_t>(std::strtoul(text->c_str(), &end, 16));
        std::optional<std::vector<unsigned char>> data = FromHex(text->substr(colon + 1));
        if (end != text->c_str() + colon || !data) return std::nullopt;
        value.data = std::move(*data);
        return value;
    }

    // What the value was before any install of this product wrote it, as
    // the record of the install whose value this one replaces kept it: so
    // that it comes back even when that install goes first.
    void NoteBaseValue(const RegistryValue& other, std::vector<std::string>* notes) const {
        const std::string text = other.Text();
        const std::string tail = std::string("/" ORV_INSTALL_FOLDER "/") + kHostName;
        const std::string record =
            text.substr(0, text.size() - tail.size()) + "/" ORV_RECORD_FOLDER "/install_record.txt";
        RecordLines theirs;
        if (!Plain(record) || !Exists(Staged(record)) || !ReadRecord(record, &theirs)) return;
        const char* kinds[][2] = {{"basevalue", "baselines"}, {"oldvalue", "oldlines"}};
        for (const auto& [valueKind, linesKind] : kinds) {
            std::optional<std::string> value = FirstOf(theirs, valueKind);
            const std::optional<RegistryValue> decoded = Decode(value);
            if (!decoded) continue;
            // Another install's value is no administrator's.
            if (ProductValue(*decoded)) return;
            notes->push_back("basevalue " + *value);
            if (std::optional<std::string> lines = LastOf(theirs, linesKind))
                notes->push_back("baselines " + *lines);
            return;
        }
    }

    static std::optional<std::string> FirstOf(const RecordLines& lines, const char* kind) {
        for (const auto& [k, text] : lines)
            if (k == kind) return text;
        return std::nullopt;
    }

    static std::optional<std::string> LastOf(const RecordLines& lines, const char* kind) {
        std::optional<std::string> last;
        for (const auto& [k, text] : lines)
            if (k == kind) last = text;
        return last;
    }

    // Whether a class's InprocServer32 still names this library: a later
    // install elsewhere may have registered its own.
    bool OwnRegistration(const std::string& library) const {
        std::vector<std::string> names{library};
        if (char* real = realpath(Staged(library).c_str(), nullptr)) {
            names.emplace_back(real);
            std::free(real);
        }
        for (const auto& [clsid, server] : ClassServers())
            if (std::find(names.begin(), names.end(), server) != names.end()) return true;
        return false;
    }

    // Deepest first; a folder that holds something else stays.
    void RemoveFolders() {
        std::vector<std::string> folders;
        Each("folder", [&](const std::string& path) {
            if (MayRemoveFolder(path)) folders.push_back(path);
        });
        // A stage's own folders, only in that stage.
        if (!destdir_.empty() && Held("stage", destdir_))
            Each("stagefolder", [&](const std::string& path) {
                if (Plain(path) && path != "/") folders.push_back(path);
            });
        std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
            return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
        });
        for (const std::string& folder : folders)
            if (rmdir(Staged(folder).c_str()) == 0)
                std::printf("Removing folder: %s\n", Staged(folder).c_str());
    }

    // Everything below a folder, links removed and not followed.
    void RemoveTree(const std::string& path) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return;
        if (!S_ISDIR(st.st_mode)) {
            Remove(path);
            return;
        }
        if (DIR* dir = opendir(path.c_str())) {
            std::vector<std::string> names;
            while (dirent* entry = readdir(dir))
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    names.emplace_back(entry->d_name);
            closedir(dir);
            for (const std::string& name : names) RemoveTree(path + "/" + name);
        }
        if (rmdir(path.c_str()) == 0) std::printf("Removing folder: %s\n", path.c_str());
    }

    std::string Staged(const std::string& path) const { return destdir_ + path; }

    // The final path of a staged one; empty when it lies outside DESTDIR.
    std::string Final(const std::string& path) const {
        if (destdir_.empty()) return path;
        if (!StartsWith(path, destdir_ + "/")) return {};
        return path.substr(destdir_.size());
    }

    void Remove(const std::string& path) {
        if (unlink(path.c_str()) == 0) std::printf("Removing: %s\n", path.c_str());
    }

    // Records the folders of a hive file that writing it will create, and
    // the file itself when it is new.
    void NoteHiveFile(Hive hive) {
        const std::string path = orv::platform::HiveFileToWrite(hive);
        std::vector<std::string> missing;
        for (std::string folder = FolderOf(path); folder != "/" && !Exists(folder);
             folder = FolderOf(folder))
            missing.push_back(folder);
        for (auto it = missing.rbegin(); it != missing.rend(); ++it)
            if (std::string final = Final(*it); !final.empty()) NoteFolder(final);
        if (!Exists(path))
            Note(std::string("hive ") + HiveName(hive));
        else if (EmptyFile(path))
            Note(std::string("adminhive ") + HiveName(hive));
        // Writers lock beside the file; a lock the install made goes too.
        if (std::string lock = Final(path + ".lock"); !lock.empty() && !Exists(path + ".lock"))
            Note("file " + lock);
    }

    void Note(std::string line) { lines_.push_back(std::move(line)); }

    // A hive file that reads as holding nothing; a malformed one holds
    // something.
    static bool EmptyFile(const std::string& path) {
        try {
            return hive_text::Empty(ReadFile(path));
        } catch (const orv::platform::RegistryError&) {
            return false;
        }
    }

    // Only this one value of the administrator's file is the install's: the
    // rest of the file stays as written, and a value it replaces is kept in
    // the record for the uninstall.
    void WriteMachineValue(const std::string& manifest) {
        NoteHiveFile(Hive::LocalMachine);
        const RegistryValue value = RegistryValue::String("", manifest);
        std::vector<std::string> notes;
        orv::platform::ModifyHiveText(Hive::LocalMachine, [&](std::string& text) {
            const RegistryHive before = RegistryHive::Parse(text);
            const RegistryValue* old = before.FindValue(kChromeHostKey, "");
            if (Reads(text, &value)) return;
            if (old && !Last("oldvalue") && !OwnedValue(*old)) {
                char type[16];
                std::snprintf(type, sizeof type, "%x", old->type);
                notes.push_back(std::string("oldvalue ") + type + ":" + Hex(old->data));
                // Its own spelling, for the uninstall, unless it is huge.
                std::optional<std::string> lines = hive_text::ValueLines(text, kChromeHostKey, "");
                if (lines && lines->size() <= kMaxSpellingBytes)
                    notes.push_back("oldlines " + Hex({lines->begin(), lines->end()}));
                if (ProductValue(*old) && !Last("basevalue")) NoteBaseValue(*old, &notes);
            }
            if (hive_text::SetValue(text, kChromeHostKey, "", hive_text::ValueLine(value)))
                notes.push_back(std::string("key HKLM ") + kChromeHostKey);
            else if (!old || !ProductValue(*old))
                notes.push_back(std::string("adminkey HKLM ") + kChromeHostKey);
            if (!Reads(text, &value))
                throw orv::platform::RegistryError(std::string("the value of ") + kChromeHostKey +
                                                   " did not take");
        });
        for (std::string& note : notes) Note(std::move(note));
    }

    // A value that already names this install's manifest is not a thing
    // the install replaced.
    bool OwnedValue(const RegistryValue& value) const {
        return value.type == orv::platform::kRegString &&
               value.Text() == program_ + "/" + kHostName;
    }

    void NoteNewKeys(Hive hive, const std::set<std::string>& before) {
        std::set<std::string> after;
        AllKeys(HiveFile(hive), "", &after);
        for (const std::string& key : after)
            if (!before.count(key)) Note(std::string("key ") + HiveName(hive) + " " + key);
    }

    int RegisterControl(const std::string& library) {
        NoteHiveFile(Hive::ClassesRoot);
        std::set<std::string> keys;
        AllKeys(HiveFile(Hive::ClassesRoot), "", &keys);
        const std::map<std::string, std::string> before = ClassServers();
        if (int status = CallControl(library, "DllRegisterServer")) return status;
        NoteNewKeys(Hive::ClassesRoot, keys);
        Note("control " + library);
        NameFinalLibrary(library);
        // A class that named another install's control is given back to it
        // by the uninstall.
        for (const auto& [clsid, server] : ClassServers()) {
            auto old = before.find(clsid);
            if (server == library && old != before.end() && old->second != library &&
                OtherInstallsControl(old->second, library) && !Last("replaced-control"))
                Note("replaced-control " + old->second);
        }
        return 0;
    }

    // Each class's InprocServer32, by class id.
    std::map<std::string, std::string> ClassServers() const {
        std::map<std::string, std::string> servers;
        const RegistryHive classes = HiveFile(Hive::ClassesRoot);
        for (const std::string& key : classes.SubKeys("CLSID"))
            if (const RegistryValue* server =
                    classes.FindValue("CLSID\\" + key + "\\InprocServer32", ""))
                servers[key] = server->Text();
        return servers;
    }

    // The same control in another install of this product.
    static bool OtherInstallsControl(const std::string& other, const std::string& library) {
        const std::string tail =
            std::string("/" ORV_INSTALL_FOLDER "/") + library.substr(library.rfind('/') + 1);
        return Plain(other) && other.size() > tail.size() &&
               other.compare(other.size() - tail.size(), tail.size(), tail) == 0;
    }

    // The library registered the staged file it was loaded from (its links
    // resolved); the registration names the file where the tree will be.
    void NameFinalLibrary(const std::string& library) {
        if (destdir_.empty()) return;
        std::vector<std::string> staged{Staged(library)};
        if (char* real = realpath(staged[0].c_str(), nullptr)) {
            staged.emplace_back(real);
            std::free(real);
        }
        orv::platform::ModifyHive(Hive::ClassesRoot, [&](RegistryHive& hive) {
            std::set<std::string> all;
            AllKeys(hive, "", &all);
            for (const std::string& key : all)
                for (const RegistryValue& value : hive.Values(key)) {
                    const std::string text = value.Text();
                    for (const std::string& path : staged) {
                        if (value.type != orv::platform::kRegString || !StartsWith(text, path))
                            continue;
                        hive.SetValue(key, RegistryValue::String(
                                               value.name, library + text.substr(path.size())));
                        break;
                    }
                }
        });
    }

    int CallControl(const std::string& library, const char* entry) {
        const std::string file = Staged(library);
        void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::fprintf(stderr, "cannot load %s: %s\n", file.c_str(), dlerror());
            return 1;
        }
        using Entry = int32_t (*)();
        auto call = reinterpret_cast<Entry>(dlsym(handle, entry));
        int status = 0;
        if (!call) {
            std::fprintf(stderr, "%s has no %s\n", file.c_str(), entry);
            status = 1;
        } else if (const int32_t hr = call(); hr < 0) {
            std::fprintf(stderr, "%s of %s failed: 0x%08x\n", entry, file.c_str(),
                         static_cast<uint32_t>(hr));
            status = 1;
        }
        dlclose(handle);
        return status;
    }

    // Class keys the install made go once nothing is left in them, deepest
    // first, with CLSID once it holds no class.
    static void RemoveEmptyClassKeys(std::vector<std::string> keys) {
        // The classes' own key, whichever install made it.
        keys.emplace_back("CLSID");
        if (!Exists(orv::platform::HiveFileToWrite(Hive::ClassesRoot))) return;
        std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
            return std::count(a.begin(), a.end(), '\\') > std::count(b.begin(), b.end(), '\\');
        });
        orv::platform::ModifyHive(Hive::ClassesRoot, [&](RegistryHive& h) {
            for (const std::string& key : keys)
                if (h.KeyExists(key) && h.SubKeys(key).empty() && h.Values(key).empty())
                    h.DeleteKey(key);
        });
    }

    std::string destdir_, prefix_, program_, records_, record_, earlier_;
    RecordLines held_;
    std::vector<std::string> lines_;
};

bool Absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

int Usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s install PREFIX [--control LIBRARY] [--made FOLDER]... "
                 "[--file FILE]...\n"
                 "       %s uninstall PREFIX\n",
                 program, program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if ((mode != "install" && mode != "uninstall") || argc < 3 || !Absolute(argv[2]))
        return Usage(argv[0]);
    std::string control;
    std::vector<std::string> made, files;
    for (int i = 3; i < argc; i += 2) {
        const std::string option = argv[i];
        if (mode != "install" || i + 1 >= argc || !Absolute(argv[i + 1])) return Usage(argv[0]);
        // A prefix given with a trailing '/' doubles slashes in the paths.
        if (option == "--control")
            control = Normal(argv[i + 1]);
        else if (option == "--made")
            made.push_back(Normal(argv[i + 1]));
        else if (option == "--file")
            files.push_back(Normal(argv[i + 1]));
        else
            return Usage(argv[0]);
    }
    std::string destdir = orv::platform::EnvValue("DESTDIR");
    if (!destdir.empty() && destdir[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return 1;
        destdir = std::string(cwd) + "/" + destdir;
    }
    if (!destdir.empty()) destdir = Normal(destdir);
    if (destdir == "/") destdir.clear();
    std::string prefix = Normal(argv[2]);
    if (prefix == "/") prefix.clear();
    try {
        Step step(destdir, prefix);
        return mode == "install" ? step.Install(control, made, files) : step.Uninstall();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot %s the machine registry: %s\n",
                     mode == "install" ? "write" : "clean", e.what());
        return 1;
    }
}
