// The hand-off. Programs are started with an argument vector, never through
// a shell: each word and value of the command line is one argument, so no
// path needs quoting. Nothing waits for them.
#include "upgrade/UpgradeHandoff.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "host/TextUtils.h"
#include "platform/Registry.h"
#include "upgrade/ORVUPGR.h"
#include "upgrade/UpdateLock.h"
#include "upgrade/UpgradeFileUtils.h"
#include "upgrade/UpgradeLog.h"
#include "upgrade/UpgradeState.h"

extern char** environ;

namespace {

constexpr int kFileNotFound = 2;  // the registry's "no such key" code
constexpr int kMaxInstance = 99;

pid_t g_lastStarted = 0;  // the program the last hand-off started

const wchar_t* EnvironmentWord(int env) {
    switch (env) {
        case kUpkeepProduct:
            return L"product";
        case kUpkeepTest:
            return L"test";
        case kUpkeepDevelopment:
            return L"development";
        default:
            return L"";
    }
}

// A command line as argument words; Text() shows it as one line, values in
// double quotes as they would be written for a shell-less start elsewhere.
class Arguments {
  public:
    void Word(const std::wstring& word) {
        words.push_back(word);
        text += (text.empty() ? L"" : L" ") + word;
    }
    void Quoted(const std::wstring& value) {
        words.push_back(value);
        text += L" \"" + value + L"\"";
    }
    void Plain(const std::wstring& value) {
        words.push_back(value);
        text += L" " + value;
    }
    const std::wstring& Text() const { return text; }
    const std::vector<std::wstring>& Words() const { return words; }

  private:
    std::vector<std::wstring> words;
    std::wstring text;
};

// Starts `file` with the words as its arguments, in `folder` when given,
// detached into a session of its own so it outlives the host's end; its
// standard streams go to /dev/null. 0 or an errno value.
int Spawn(const std::wstring& file, const Arguments& args, const std::wstring& folder) {
    std::string path = WideToAnsi(file.c_str(), static_cast<int>(file.size()));
    std::vector<std::string> narrow{path};
    for (const auto& w : args.Words()) {
        narrow.push_back(WideToAnsi(w.c_str(), static_cast<int>(w.size())));
    }
    std::vector<char*> argv;
    for (auto& s : narrow) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    }
    std::string cwd = WideToAnsi(folder.c_str(), static_cast<int>(folder.size()));
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);  // the host ignores it; the program should not
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int result = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    if (result == 0) g_lastStarted = pid;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

// "RegOpenKeyEx": the first registered instance of the maintenance tool,
// numbered ones first from the highest. Empty when none is registered.
std::wstring FindUpkeepKey(const orv::platform::RegistryHive* hive, int env) {
    std::wstring name;
    for (int n = kMaxInstance; n >= 1; --n) {
        name = L"software\\ORV\\Orv Upkeep";
        if (n > 1) name += std::to_wstring(n);
        name += L"\\";
        name += EnvironmentWord(env);
        std::string narrow;
        if (hive && WideToUtf8(name, narrow) == kUpgrOk && hive->KeyExists(narrow)) return name;
    }
    UpgradeLog(kUpgradeLogError,
               L"RegOpenKeyEx Could not find any Orv Upkepe instance (last attempt: '%ls').",
               name.c_str());
    return {};
}

std::wstring Or(const wchar_t* text) { return text ? text : L"(null)"; }

// A fresh work folder below DownloadPath: one left from before is removed.
bool MakeFreshFolder(const std::wstring& folder, const wchar_t* deleteFailure,
                     const wchar_t* createFailure) {
    std::string native = NativePath(folder);
    if (!native.empty() && mkdir(native.c_str(), 0755) == 0) return true;
    if (!native.empty() && errno == EEXIST) {
        if (!DeleteDirectory(folder.c_str(), false)) {
            UpgradeLog(kUpgradeLogError, deleteFailure);
            return false;
        }
        if (mkdir(native.c_str(), 0755) == 0) return true;
    }
    UpgradeLog(kUpgradeLogError, createFailure);
    return false;
}

// Writes the updater program from the library that carries it into the bin
// folder. 0 or 8030.
int PlaceUpdater(const std::wstring& binFolder) {
    void* library = dlopen("liborv_upgrade.so", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        UpgradeLog(kUpgradeLogError, L"ORVUPGR_DoUpdate: Nepodařilo se LoadLibrary. Err=%d", errno);
        return kUpgrUpdaterPlacement;
    }
    auto fail = [&](const wchar_t* message) {
        UpgradeLog(kUpgradeLogError, message, errno);
        dlclose(library);
        return kUpgrUpdaterPlacement;
    };
    const void* data = dlsym(library, ORVUPGR_UPDATER_DATA_SYMBOL);
    if (!data) return fail(L"ORVUPGR_DoUpdate: Nepodařilo se najít resource. Err=%d");
    const auto* size = static_cast<const uint32_t*>(dlsym(library, ORVUPGR_UPDATER_SIZE_SYMBOL));
    if (!size) return fail(L"ORVUPGR_DoUpdate: Nepodařilo se načíst resource. Err=%d");
    if (*size == 0) {
        return fail(L"ORVUPGR_DoUpdate: Nepodařilo se získat velikost dat z resource. Err=%d");
    }
    std::string target = NativePath(binFolder + L"/Haldrun.exe");
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
    // A program written only in part must not be started.
    if (fd < 0 || fchmod(fd, 0755) != 0 || !WriteAllBytes(fd, data, *size)) {
        if (fd >= 0) ::close(fd);
        return fail(L"ORVUPGR_DoUpdate: Nepodařilo se zapsat program aktualizace. Err=%d");
    }
    if (::close(fd) != 0) {
        return fail(L"ORVUPGR_DoUpdate: Nepodařilo se zapsat program aktualizace. Err=%d");
    }
    if (dlclose(library) != 0) {
        UpgradeLog(kUpgradeLogError, L"ORVUPGR_DoUpdate: Nepodařilo se free library. Err=%d",
                   errno);
        return kUpgrUpdaterPlacement;
    }
    return kUpgrOk;
}

}  // namespace

std::string WideToAnsi(const wchar_t* text, int count) {
    std::string out;
    if (!text || count <= 0) return out;
    for (int i = 0; i < count; ++i) {
        std::string one;
        if (WideToUtf8(std::wstring(1, text[i]), one) == kUpgrOk && !one.empty()) {
            out += one;
        } else {
            out.push_back('?');
        }
    }
    return out;
}

int CallOrvUpkeep(int env, const wchar_t* op, const wchar_t* pp, const wchar_t* dp,
                  const wchar_t* msi, const wchar_t* msimethod, const wchar_t* msipar,
                  int msitimeout) {
    UpgradeLog(kUpgradeLogDebug,
               L"CallOrvUpkeep: env=%d op='%ls' pp='%ls' dp='%ls' msi='%ls' msimethod='%ls' "
               L"msipar='%ls' msitimeout=%d",
               env, Or(op).c_str(), Or(pp).c_str(), Or(dp).c_str(), Or(msi).c_str(),
               Or(msimethod).c_str(), Or(msipar).c_str(), msitimeout);

    orv::platform::RegistryHive hive;
    const orv::platform::RegistryHive* machine = nullptr;
    try {
        hive = orv::platform::LoadHive(orv::platform::Hive::LocalMachine);
        machine = &hive;
    } catch (const orv::platform::RegistryError& e) {
        std::wstring what;
        Utf8ToWide(e.what(), what);
        UpgradeLog(kUpgradeLogDebug, L"RegOpenKeyEx Error: %d Could not find  '%ls'", EIO,
                   what.c_str());
    }
    std::wstring key = FindUpkeepKey(machine, env);
    if (key.empty()) return kUpgrStartFailed;

    std::string narrowKey;
    WideToUtf8(key, narrowKey);
    const orv::platform::RegistryValue* value = hive.FindValue(narrowKey, "path");
    std::wstring tool;
    if (!value ||
        (value->type != orv::platform::kRegString &&
         value->type != orv::platform::kRegExpandString) ||
        Utf8ToWide(value->Text(), tool) != kUpgrOk || tool.empty()) {
        UpgradeLog(kUpgradeLogError, L"RegQueryValueEx: Error %d Could not get registry value: %ls",
                   kFileNotFound, L"path");
        return kUpgrStartFailed;
    }

    Arguments args;
    args.Word(L"-op");
    args.Plain(op ? op : L"");
    args.Word(L"-mode");
    args.Plain(L"loader");
    auto quoted = [&](const wchar_t* word, const wchar_t* val) {
        if (!val) return;
        args.Word(word);
        args.Quoted(val);
    };
    quoted(L"-pp", pp);
    quoted(L"-dp", dp);
    quoted(L"-msi", msi);
    quoted(L"-msimethod", msimethod);
    if (msipar) {
        // Base64 of the text as UTF-16 little-endian, as the tool reads it.
        std::vector<unsigned char> bytes;
        for (const wchar_t* p = msipar; *p; ++p) {
            auto c = static_cast<uint32_t>(*p);
            auto unit = [&](uint32_t u) {
                bytes.push_back(static_cast<unsigned char>(u & 0xFF));
                bytes.push_back(static_cast<unsigned char>(u >> 8));
            };
            if (c >= 0x10000) {
                unit(0xD800 | ((c - 0x10000) >> 10));
                unit(0xDC00 | ((c - 0x10000) & 0x3FF));
            } else {
                unit(c);
            }
        }
        std::string encoded =
            ORVBrenmarHost::Base64Encode(bytes.data(), static_cast<unsigned>(bytes.size()));
        if (!encoded.empty() || bytes.empty()) {
            args.Word(L"-msipar");
            args.Quoted(std::wstring(encoded.begin(), encoded.end()));
        }
    }
    if (msitimeout > 0) {
        args.Word(L"-msitimeout");
        args.Quoted(std::to_wstring(msitimeout));
    }
    args.Word(L"-lang");
    args.Plain(std::to_wstring(static_cast<int>(g_config.getLang())));
    args.Word(L"-env");
    args.Plain(std::to_wstring(env));
    args.Word(L"-hpid");
    args.Plain(std::to_wstring(getpid()));

    UpgradeLog(kUpgradeLogDebug, L"CallOrvUpkeep: ShellExecute file='%ls' par='%ls'", tool.c_str(),
               args.Text().c_str());
    int result = Spawn(tool, args, L"");
    UpgradeLog(kUpgradeLogDebug, L"CallOrvUpkeep: ShellExecute BOOL res='%d'", result == 0);
    if (result != 0) {
        UpgradeLog(kUpgradeLogError,
                   L"ORVUPGR_DoUpdateUsingIM: Chyba pro spousteni aktualizačního procesu");
        return kUpgrStartFailed;
    }
    return kUpgrHandedOver;
}

int ORVUPGR_DoUpdateUsingIM(int env) {
    // Without a configuration the tool would be told empty folders.
    if (!g_config.isLoaded()) {
        UpgradeLog(kUpgradeLogError, L"ORVUPGR_DoUpdateUsingIM: Není načtena platná konfigurace.");
        return kUpgrNotConfigured;
    }
    int result = CallOrvUpkeep(env, L"update", g_config.getProgramPathP(),
                               g_config.getDownloadPathP(), nullptr, nullptr, nullptr, -1);
    // The staged folder is the tool's now: no later start may touch it while
    // the tool runs.
    if (result == kUpgrHandedOver) UpdateLock::HandedTo(g_lastStarted);
    return result;
}

int ORVUPGR_DoMsiUpdateUsingIM(int env, const wchar_t* msi, const wchar_t* msimethod,
                               const wchar_t* msipar, int msitimeout) {
    return CallOrvUpkeep(env, L"msiupdate", nullptr, nullptr, msi, msimethod, msipar, msitimeout);
}

int ORVUPGR_PrepareUpdate() {
    if (!g_config.isLoaded()) {
        UpgradeLog(kUpgradeLogError, L"ORVUPGR_DoUpdate: Není načtena platná konfigurace.");
        return kUpgrNotConfigured;
    }
    std::wstring backup = g_config.getDownloadPath() + L"backup";
    if (!MakeFreshFolder(backup, L"ORVUPGR_DoUpdate: Nepodařilo se smazat složku backup",
                         L"ORVUPGR_DowUpdate: Nepodařilo se vytvořit složku backup")) {
        return kUpgrBackupFailed;
    }
    if (!CopyDir(g_config.getProgramPath(), backup)) {
        UpgradeLog(kUpgradeLogError,
                   L"ORVUPGR_DoUpdate: Nepodařilo se provést zálohu aktuální verze");
        return kUpgrBackupFailed;
    }
    std::wstring bin = g_config.getDownloadPath() + L"bin";
    if (!MakeFreshFolder(bin, L"ORVUPGR_DoUpdate: Nepodařilo se smazat složku bin",
                         L"ORVUPGR_DowUpdate: Nepodařilo se vytvořit složku bin")) {
        return kUpgrUpdaterPlacement;
    }
    return PlaceUpdater(bin);
}

int ORVUPGR_DoUpdate() {
    int result = ORVUPGR_PrepareUpdate();
    return result != kUpgrOk ? result : ORVUPGR_StartUpdate();
}

int ORVUPGR_StartUpdate() {
    if (!g_config.isLoaded()) {
        UpgradeLog(kUpgradeLogError, L"ORVUPGR_StartUpdate: Není načtena platná konfigurace.");
        return kUpgrNotConfigured;
    }
    std::wstring bin = g_config.getDownloadPath() + L"bin";
    Arguments args;
    args.Word(L"RunUpdate");
    // Elevation has no form here: the updater learns of the wish and decides.
    if (g_config.getRunAsAdmin()) args.Word(L"-admin");
    args.Word(L"-pp");
    args.Quoted(g_config.getProgramPath());
    args.Word(L"-dp");
    args.Quoted(g_config.getDownloadPath());
    args.Word(L"-lang");
    args.Plain(std::to_wstring(static_cast<int>(g_config.getLang())));
    args.Word(L"-pid");
    args.Plain(std::to_wstring(getpid()));
    if (!g_config.getLogFilename().empty()) {
        args.Word(L"-log");
        args.Quoted(g_config.getLogFilename());
    }
    if (!g_config.getExecuteFilename().empty()) {
        args.Word(L"-exec");
        args.Quoted(g_config.getExecuteFilename());
    }
    UpgradeLog(kUpgradeLogDebug, L"ORVUPGR_StartUpdate: file='%ls' par='%ls'",
               (bin + L"/Haldrun.exe").c_str(), args.Text().c_str());
    if (Spawn(bin + L"/Haldrun.exe", args, bin) != 0) {
        UpgradeLog(kUpgradeLogError,
                   L"ORVUPGR_DoUpdate: Chyba pro spousteni aktualizačního procesu");
        return kUpgrStartFailed;
    }
    return kUpgrHandedOver;
}
