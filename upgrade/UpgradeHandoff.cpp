// The hand-off. Programs are started with an argument vector, never through
// a shell: each word and value of the command line is one argument, so no
// path needs quoting. Nothing waits for them.
#include "upgrade/UpgradeHandoff.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "host/TextUtils.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/Spawn.h"
#include "upgrade/ORVUPGR.h"
#include "upgrade/UpdateLock.h"
#include "upgrade/UpgradeFileUtils.h"
#include "upgrade/UpgradeLog.h"
#include "upgrade/UpgradeState.h"

namespace {

constexpr int kFileNotFound = 2;  // the registry's "no such key" code
// FindUpkeepKey tries instance numbers from this value down to 1.
constexpr int kMaxInstance = 99;

// Spawn only sets it when a start succeeds, so a failed start leaves the previous pid;
// ORVUPGR_DoUpdateUsingIM reads it right after CallOrvUpkeep.
pid_t g_lastStarted = 0;  // the program the last hand-off started

// Gives the last part of the registry key; any other code gives an empty word, so the key then
// ends in a bare backslash.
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
    // Only the very first word goes in without a space, so Text() never begins with one; Quoted
    // and Plain always put a space in front.
    void Word(const std::wstring& word) {
        words.push_back(word);
        text += (text.empty() ? L"" : L" ") + word;
    }
    // The quotes go into the shown text only; the argument itself is the bare value, since no
    // shell splits it.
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
    orv::platform::SpawnOptions options;
    // The program path becomes argv[0], ahead of the words; each string is narrowed by WideToAnsi,
    // so a character it cannot encode arrives as '?'.
    options.argv.push_back(WideToAnsi(file.c_str(), static_cast<int>(file.size())));
    for (const auto& w : args.Words()) {
        options.argv.push_back(WideToAnsi(w.c_str(), static_cast<int>(w.size())));
    }
    options.stdIn = options.stdOut = options.stdErr = orv::platform::ChildFd::Null();
    options.closeOthers = false;
    // CallOrvUpkeep passes an empty folder here, while ORVUPGR_StartUpdate passes the bin folder
    // that holds the updater.
    options.workingFolder = WideToAnsi(folder.c_str(), static_cast<int>(folder.size()));
    // The host ignores SIGPIPE; the program should not.
    options.resetSignals = true;
    options.group = orv::platform::SpawnOptions::Group::NewSession;
    const orv::platform::SpawnResult started = orv::platform::Spawn(options);
    if (started) g_lastStarted = started.pid;
    return started.error;
}

// "RegOpenKeyEx": the first registered instance of the maintenance tool,
// numbered ones first from the highest. Empty when none is registered.
std::wstring FindUpkeepKey(const orv::platform::RegistryHive* hive, int env) {
    std::wstring name;
    // With n = 99 the name is "software\ORV\Orv Upkeep99\" plus the environment word; with n = 1
    // no number is added. The first key that exists ends the search.
    for (int n = kMaxInstance; n >= 1; --n) {
        name = L"software\\ORV\\Orv Upkeep";
        if (n > 1) name += std::to_wstring(n);
        name += L"\\";
        name += EnvironmentWord(env);
        std::string narrow;
        // With a null hive, or a name that does not convert, every n is skipped, and the loop ends
        // at the error below.
        if (hive && WideToUtf8(name, narrow) == kUpgrOk && hive->KeyExists(narrow)) return name;
    }
    // After the loop, `name` still holds the n = 1 attempt, which is what the message shows.
    UpgradeLog(kUpgradeLogError,
               L"RegOpenKeyEx Could not find any Orv Upkepe instance (last attempt: '%ls').",
               name.c_str());
    return {};
}

// A null argument is shown as "(null)", so %ls never receives a null pointer.
std::wstring Or(const wchar_t* text) { return text ? text : L"(null)"; }

// A fresh work folder below DownloadPath: one left from before is removed.
bool MakeFreshFolder(const std::wstring& folder, const wchar_t* deleteFailure,
                     const wchar_t* createFailure) {
    std::string native = NativePath(folder);
    // An empty native path skips both mkdir calls and ends at createFailure.
    if (!native.empty() && mkdir(native.c_str(), 0755) == 0) return true;
    // Only an existing entry (EEXIST) is removed and made again; any other mkdir error, such as a
    // missing parent, fails at once. With permanent false, the old tree may go to the trash.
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
    // A bare library name, with no slash, is looked up through the dynamic loader's search path.
    void* library = dlopen("liborv_upgrade.so", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        UpgradeLog(kUpgradeLogError, L"ORVUPGR_DoUpdate: Nepodařilo se LoadLibrary. Err=%d", errno);
        return kUpgrUpdaterPlacement;
    }
    // Every failure after a successful dlopen goes through here, so the library is closed on each
    // error path and kUpgrUpdaterPlacement is returned.
    auto fail = [&](const wchar_t* message) {
        UpgradeLog(kUpgradeLogError, message, errno);
        dlclose(library);
        return kUpgrUpdaterPlacement;
    };
    const void* data = dlsym(library, ORVUPGR_UPDATER_DATA_SYMBOL);
    if (!data) return fail(L"ORVUPGR_DoUpdate: Nepodařilo se najít resource. Err=%d");
    const auto* size = static_cast<const uint32_t*>(dlsym(library, ORVUPGR_UPDATER_SIZE_SYMBOL));
    if (!size) return fail(L"ORVUPGR_DoUpdate: Nepodařilo se načíst resource. Err=%d");
    // A zero count is refused, so the bin folder never receives an empty updater.
    if (*size == 0) {
        return fail(L"ORVUPGR_DoUpdate: Nepodařilo se získat velikost dat z resource. Err=%d");
    }
    // The same path that ORVUPGR_StartUpdate later starts.
    std::string target = NativePath(binFolder + L"/Haldrun.exe");
    // O_TRUNC overwrites an earlier copy, and O_NOFOLLOW makes open fail on a symbolic link, so
    // the bytes never land at a link's target.
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
    // A program written only in part must not be started.
    if (fd < 0 || fchmod(fd, 0755) != 0 || !orv::platform::WriteAll(fd, data, *size)) {
        if (fd >= 0) ::close(fd);
        return fail(L"ORVUPGR_DoUpdate: Nepodařilo se zapsat program aktualizace. Err=%d");
    }
    // A failing close counts as a failed write, so the file is not reported as placed.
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

// Each character is converted on its own: a NUL converts to nothing and one that WideToUtf8
// rejects fails, and each such character becomes a single '?'. For L"a\0b" the result is "a?b".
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

namespace {

// The maintenance tool's program as the machine's registry names it; empty,
// with the reason logged, when there is none.
std::wstring UpkeepToolPath(int env) {
    orv::platform::RegistryHive hive;
    const orv::platform::RegistryHive* machine = nullptr;
    try {
        // A hive that cannot be loaded is only logged at debug level; `machine` stays null, and
        // FindUpkeepKey then logs the error.
        hive = orv::platform::LoadHive(orv::platform::Hive::LocalMachine);
        machine = &hive;
    } catch (const orv::platform::RegistryError& e) {
        std::wstring what;
        Utf8ToWide(e.what(), what);
        UpgradeLog(kUpgradeLogDebug, L"RegOpenKeyEx Error: %d Could not find  '%ls'", EIO,
                   what.c_str());
    }
    std::wstring key = FindUpkeepKey(machine, env);
    if (key.empty()) return {};

    std::string narrowKey;
    // The key came from a successful WideToUtf8 in FindUpkeepKey, so this conversion gives the
    // same narrow name.
    WideToUtf8(key, narrowKey);
    // `hive` can be used directly here: FindUpkeepKey only returns a key when `machine` pointed to
    // it.
    const orv::platform::RegistryValue* value = hive.FindValue(narrowKey, "path");
    std::wstring tool;
    // Only string and expandable-string values count, and the text is taken as stored. A missing
    // value, any other type, text that does not convert and an empty text all log the same fixed
    // code.
    if (!value ||
        (value->type != orv::platform::kRegString &&
         value->type != orv::platform::kRegExpandString) ||
        Utf8ToWide(value->Text(), tool) != kUpgrOk || tool.empty()) {
        UpgradeLog(kUpgradeLogError, L"RegQueryValueEx: Error %d Could not get registry value: %ls",
                   kFileNotFound, L"path");
        return {};
    }
    return tool;
}

// For op "update", pp "/opt/a", every other value null and a timeout of -1, Text() gives: -op
// update -mode loader -pp "/opt/a" -lang L -env E -hpid P.
Arguments UpkeepArguments(int env, const wchar_t* op, const wchar_t* pp, const wchar_t* dp,
                          const wchar_t* msi, const wchar_t* msimethod, const wchar_t* msipar,
                          int msitimeout) {
    Arguments args;
    args.Word(L"-op");
    // -op always appears, empty when op is null, while the quoted values below are left out when
    // null.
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
        // Base64 text is ASCII, so widening it byte by byte keeps it intact.
        const std::string encoded = ORVBrenmarHost::Base64EncodeUtf16(msipar);
        args.Word(L"-msipar");
        args.Quoted(std::wstring(encoded.begin(), encoded.end()));
    }
    // A timeout of zero or less, such as the -1 from ORVUPGR_DoUpdateUsingIM, leaves the option
    // out.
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
    return args;
}

}  // namespace

// Does not wait for the tool: kUpgrHandedOver means only that the program was started. A missing
// tool or a failed start both give kUpgrStartFailed.
int CallOrvUpkeep(int env, const wchar_t* op, const wchar_t* pp, const wchar_t* dp,
                  const wchar_t* msi, const wchar_t* msimethod, const wchar_t* msipar,
                  int msitimeout) {
    UpgradeLog(kUpgradeLogDebug,
               L"CallOrvUpkeep: env=%d op='%ls' pp='%ls' dp='%ls' msi='%ls' msimethod='%ls' "
               L"msipar='%ls' msitimeout=%d",
               env, Or(op).c_str(), Or(pp).c_str(), Or(dp).c_str(), Or(msi).c_str(),
               Or(msimethod).c_str(), Or(msipar).c_str(), msitimeout);
    const std::wstring tool = UpkeepToolPath(env);
    if (tool.empty()) return kUpgrStartFailed;
    const Arguments args = UpkeepArguments(env, op, pp, dp, msi, msimethod, msipar, msitimeout);

    UpgradeLog(kUpgradeLogDebug, L"CallOrvUpkeep: ShellExecute file='%ls' par='%ls'", tool.c_str(),
               args.Text().c_str());
    int result = Spawn(tool, args, L"");
    // Logs 1 for a successful start, since Spawn returns 0 on success.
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
    // The msi values are null and -1, so only -pp and -dp carry values.
    int result = CallOrvUpkeep(env, L"update", g_config.getProgramPathP(),
                               g_config.getDownloadPathP(), nullptr, nullptr, nullptr, -1);
    // The staged folder is the tool's now: no later start may touch it while
    // the tool runs.
    if (result == kUpgrHandedOver) UpdateLock::HandedTo(g_lastStarted);
    return result;
}

int ORVUPGR_DoMsiUpdateUsingIM(int env, const wchar_t* msi, const wchar_t* msimethod,
                               const wchar_t* msipar, int msitimeout) {
    // No configuration check and no lock here; pp and dp are left out of the arguments.
    return CallOrvUpkeep(env, L"msiupdate", nullptr, nullptr, msi, msimethod, msipar, msitimeout);
}

// The steps run in order: a fresh backup folder, a copy of the program folder into it, a fresh bin
// folder, then the updater. The first failure stops the chain, so the updater is never placed
// without a finished backup.
int ORVUPGR_PrepareUpdate() {
    if (!g_config.isLoaded()) {
        UpgradeLog(kUpgradeLogError, L"ORVUPGR_DoUpdate: Není načtena platná konfigurace.");
        return kUpgrNotConfigured;
    }
    // The name is appended with no separator: a DownloadPath of "/var/dl/" gives "/var/dl/backup".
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
        // A bin folder failure reports kUpgrUpdaterPlacement, not a backup failure.
        return kUpgrUpdaterPlacement;
    }
    return PlaceUpdater(bin);
}

int ORVUPGR_DoUpdate() {
    int result = ORVUPGR_PrepareUpdate();
    // The start only happens after every preparation step returned kUpgrOk; otherwise the
    // preparation's code is returned.
    return result != kUpgrOk ? result : ORVUPGR_StartUpdate();
}

// Nothing is placed here: bin/Haldrun.exe must have been written by ORVUPGR_PrepareUpdate
// beforehand.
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
    // The host's own process id.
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
    // The updater runs with the bin folder as its working folder.
    if (Spawn(bin + L"/Haldrun.exe", args, bin) != 0) {
        UpgradeLog(kUpgradeLogError,
                   L"ORVUPGR_DoUpdate: Chyba pro spousteni aktualizačního procesu");
        return kUpgrStartFailed;
    }
    return kUpgrHandedOver;
}
