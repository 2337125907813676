// The part of the post-install step that a script cannot do, and its
// reverse: the machine registry entry through which the browser control finds
// the Chrome manifest, the control's own registration, and the removal of
// everything an install recorded.
//
//   orv_install_step install RECORD CHROME_MANIFEST [CONTROL_LIBRARY]
//   orv_install_step uninstall RECORD
//
// Paths are the final ones; $DESTDIR, when set, is put in front of each to
// reach the staged file, as `cmake --install` does, and the registry then
// lives in $DESTDIR/etc/orv. The record holds one "kind text" line for each
// thing an install made: "folder", "file" and "link" paths (the script
// writes those), and "hive", "key", "value" and "control" lines (written
// here), so that an uninstall removes exactly those and leaves the rest.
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
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Environment.h"
#include "platform/Registry.h"

namespace {

using orv::platform::Hive;
using orv::platform::RegistryHive;
using orv::platform::RegistryValue;

constexpr const char* kChromeHostKey =
    "SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\orv.orvbrenmar.host";
// A record is a few dozen lines; anything much larger is not one.
constexpr std::streamoff kMaxRecordBytes = 1 << 20;

const char* HiveName(Hive hive) { return hive == Hive::LocalMachine ? "HKLM" : "HKCR"; }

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

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

class Step {
  public:
    explicit Step(std::string destdir) : destdir_(std::move(destdir)) {
        if (!destdir_.empty())
            orv::platform::SetEnvValue("ORV_REGISTRY_DIR", destdir_ + "/etc/orv");
    }

    int Install(const std::string& record, const std::string& manifest,
                const std::string& control) {
        WriteMachineValue(manifest);
        int status = control.empty() ? 0 : RegisterControl(control);
        // A reinstall notes what an earlier one did; the record holds it once.
        std::set<std::string> held;
        std::vector<RecordLine> entries;
        if (Exists(Staged(record)) && ReadRecord(record, &entries))
            for (const RecordLine& entry : entries) held.insert(entry.kind + " " + entry.text);
        std::ofstream out(Staged(record), std::ios::app);
        for (const std::string& line : lines_)
            if (held.insert(line).second) out << line << "\n";
        out.close();
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", Staged(record).c_str());
            return 1;
        }
        chmod(Staged(record).c_str(), 0644);
        return status;
    }

    int Uninstall(const std::string& record) {
        std::vector<RecordLine> entries;
        if (!ReadRecord(record, &entries)) return 1;
        auto each = [&](const char* kind, auto&& action) {
            for (const RecordLine& entry : entries)
                if (entry.kind == kind) action(entry.text);
        };
        // The registry first: unregistering needs the control's library. A
        // registry that cannot be cleaned still lets the files go.
        int status = CleanRegistry(each);
        RemoveFiles(each);
        Remove(Staged(record));
        RemoveFolders(each);
        return status;
    }

  private:
    struct RecordLine {
        std::string kind, text;
    };

    // The record's "kind text" lines; false, said on stderr, when there is
    // none or it is too large to be one.
    bool ReadRecord(const std::string& record, std::vector<RecordLine>* entries) const {
        std::ifstream in(Staged(record));
        if (!in) {
            std::fprintf(stderr, "nothing is installed here: %s is missing\n",
                         Staged(record).c_str());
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
            if (blank == std::string::npos) continue;
            entries->push_back({line.substr(0, blank), line.substr(blank + 1)});
        }
        return true;
    }

    template <typename Each>
    int CleanRegistry(Each& each) {
        int status = 0;
        try {
            each("control", [&](const std::string& library) {
                if (Exists(Staged(library)) && CallControl(library, "DllUnregisterServer") != 0)
                    status = 1;
            });
            each("value", [&](const std::string& text) {
                Hive hive;
                std::string key;
                if (!ParseHiveLine(text, &hive, &key)) return;
                orv::platform::ModifyHive(hive, [&](RegistryHive& h) { h.DeleteValue(key, ""); });
            });
            std::vector<std::pair<Hive, std::string>> keys;
            each("key", [&](const std::string& text) {
                Hive hive;
                std::string key;
                if (ParseHiveLine(text, &hive, &key)) keys.emplace_back(hive, key);
            });
            RemoveEmptyKeys(keys);
            each("hive", [&](const std::string& text) {
                if (text != "HKLM" && text != "HKCR") return;
                const Hive hive = text == "HKLM" ? Hive::LocalMachine : Hive::ClassesRoot;
                const std::string path = orv::platform::HiveFileToWrite(hive);
                if (!Exists(path) || !HiveFile(hive).SubKeys("").empty()) return;
                Remove(path);
                Remove(path + ".lock");
            });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "cannot clean the registry: %s\n", e.what());
            status = 1;
        }
        return status;
    }

    template <typename Each>
    void RemoveFiles(Each& each) {
        each("file", [&](const std::string& path) {
            struct stat st {};
            if (Safe(path) && lstat(Staged(path).c_str(), &st) == 0 &&
                (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
                Remove(Staged(path));
        });
        each("link", [&](const std::string& path) {
            struct stat st {};
            if (Safe(path) && lstat(Staged(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                Remove(Staged(path));
        });
    }

    // Deepest first; a folder that holds something else stays.
    template <typename Each>
    void RemoveFolders(Each& each) {
        std::vector<std::string> folders;
        each("folder", [&](const std::string& path) {
            if (Safe(path)) folders.push_back(path);
        });
        std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
            return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
        });
        for (const std::string& folder : folders)
            if (rmdir(Staged(folder).c_str()) == 0)
                std::printf("Removing folder: %s\n", Staged(folder).c_str());
    }

    std::string Staged(const std::string& path) const { return destdir_ + path; }

    // The final path of a staged one; empty when it lies outside DESTDIR.
    std::string Final(const std::string& path) const {
        if (destdir_.empty()) return path;
        if (path.compare(0, destdir_.size() + 1, destdir_ + "/") != 0) return {};
        return path.substr(destdir_.size());
    }

    // Absolute, without "." or ".." parts: a record names nothing outside
    // the tree it was written for.
    static bool Safe(const std::string& path) {
        if (path.empty() || path[0] != '/') return false;
        std::istringstream parts(path);
        for (std::string part; std::getline(parts, part, '/');)
            if (part == "." || part == "..") return false;
        return true;
    }

    static bool ParseHiveLine(const std::string& text, Hive* hive, std::string* key) {
        const size_t blank = text.find(' ');
        if (blank == std::string::npos) return false;
        const std::string name = text.substr(0, blank);
        if (name != "HKLM" && name != "HKCR") return false;
        *hive = name == "HKLM" ? Hive::LocalMachine : Hive::ClassesRoot;
        *key = text.substr(blank + 1);
        return !key->empty();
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
            if (std::string final = Final(*it); !final.empty()) Note("folder " + final);
        if (!Exists(path)) Note(std::string("hive ") + HiveName(hive));
        // Writers lock beside the file; a lock the install made goes too.
        if (std::string lock = Final(path + ".lock"); !lock.empty() && !Exists(path + ".lock"))
            Note("file " + lock);
    }

    void NoteNewKeys(Hive hive, const std::set<std::string>& before) {
        std::set<std::string> after;
        AllKeys(HiveFile(hive), "", &after);
        for (const std::string& key : after)
            if (!before.count(key)) Note(std::string("key ") + HiveName(hive) + " " + key);
    }

    void Note(std::string line) { lines_.push_back(std::move(line)); }

    void WriteMachineValue(const std::string& manifest) {
        NoteHiveFile(Hive::LocalMachine);
        std::set<std::string> keys;
        AllKeys(HiveFile(Hive::LocalMachine), "", &keys);
        bool written = false;
        // Unchanged when the value is already right: the file is the
        // administrator's, and only this one value is the install's.
        orv::platform::ModifyHive(Hive::LocalMachine, [&](RegistryHive& hive) {
            const RegistryValue* old = hive.FindValue(kChromeHostKey, "");
            RegistryValue value = RegistryValue::String("", manifest);
            written = !old || old->type != value.type || old->data != value.data;
            if (written) hive.SetValue(kChromeHostKey, std::move(value));
        });
        NoteNewKeys(Hive::LocalMachine, keys);
        if (written) Note(std::string("value HKLM ") + kChromeHostKey);
    }

    int RegisterControl(const std::string& library) {
        NoteHiveFile(Hive::ClassesRoot);
        std::set<std::string> keys;
        AllKeys(HiveFile(Hive::ClassesRoot), "", &keys);
        if (int status = CallControl(library, "DllRegisterServer")) return status;
        NoteNewKeys(Hive::ClassesRoot, keys);
        Note("control " + library);
        if (destdir_.empty()) return 0;
        // The library registered the staged file it was loaded from (its
        // links resolved); the registration names the file where the tree
        // will be.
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
                        if (value.type != orv::platform::kRegString ||
                            text.compare(0, path.size(), path) != 0)
                            continue;
                        hive.SetValue(key, RegistryValue::String(
                                               value.name, library + text.substr(path.size())));
                        break;
                    }
                }
        });
        return 0;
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

    // Keys the install made go once nothing is left in them, deepest first.
    static void RemoveEmptyKeys(std::vector<std::pair<Hive, std::string>> keys) {
        std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
            return std::count(a.second.begin(), a.second.end(), '\\') >
                   std::count(b.second.begin(), b.second.end(), '\\');
        });
        for (Hive hive : {Hive::LocalMachine, Hive::ClassesRoot}) {
            if (std::none_of(keys.begin(), keys.end(),
                             [&](const auto& key) { return key.first == hive; }))
                continue;
            orv::platform::ModifyHive(hive, [&](RegistryHive& h) {
                for (const auto& [where, key] : keys)
                    if (where == hive && h.KeyExists(key) && h.SubKeys(key).empty() &&
                        h.Values(key).empty())
                        h.DeleteKey(key);
            });
        }
    }

    std::string destdir_;
    std::vector<std::string> lines_;
};

bool Absolute(const char* path) { return path[0] == '/'; }

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool install = mode == "install" && (argc == 4 || argc == 5);
    const bool uninstall = mode == "uninstall" && argc == 3;
    bool paths = install || uninstall;
    for (int i = 2; paths && i < argc; ++i) paths = Absolute(argv[i]);
    if (!paths) {
        std::fprintf(stderr,
                     "usage: %s install RECORD CHROME_MANIFEST [CONTROL_LIBRARY]\n"
                     "       %s uninstall RECORD\n",
                     argv[0], argv[0]);
        return 2;
    }
    std::string destdir = orv::platform::EnvValue("DESTDIR");
    if (!destdir.empty() && destdir[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return 1;
        destdir = std::string(cwd) + "/" + destdir;
    }
    while (!destdir.empty() && destdir.back() == '/') destdir.pop_back();
    try {
        Step step(destdir);
        return install ? step.Install(argv[2], argv[3], argc == 5 ? argv[4] : "")
                       : step.Uninstall(argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot %s the machine registry: %s\n", install ? "write" : "clean",
                     e.what());
        return 1;
    }
}
