/*
 * Runs the start-up update check as one sequence: UpdatePending stops when the loop file shows too
 * many attempts today, then builds the update folder, the script address and the Config. It opens
 * the upgrade library through a LibrarySession, checks for a release, announces it, downloads it
 * under the progress window and hands it to the maintenance tool. Every library call goes through
 * the UpgradeLibrary table, so a fake can stand behind the same calls. Small hand-off files in the
 * update folder carry state between starts: the attempt counter and the browser-restart marker.
 * Failures after Init close the library before a HostException leaves, and the session's
 * destructor closes it on every other way out.
 */
#include "upgrade/flow/ORVUpgrade.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "bridge/LibraryFiles.h"
#include "host/HostException.h"
#include "host/HostSettings.h"
#include "host/StdoutMessages.h"
#include "host/TextUtils.h"
#include "logging/Logger.h"
#include "platform/Environment.h"
#include "platform/NetAddress.h"
#include "platform/ZipArchive.h"
#include "upgrade/ORVUPGR.h"
#include "upgrade/RequestPoster.h"
#include "upgrade/UpgradeFileUtils.h"
#include "upgrade/flow/ProgressDialog.h"

namespace ORVBRENMARHOST_NAMESPACE {

namespace {

// Appended to the user data root. The slashes on both ends let a file name follow it directly, and
// the same text is the relative tree that CreateDirectoryTree makes.
const wchar_t* const kUpdateFolder = L"/Orv BrenmarHost/Update/";
// UpdateScriptAddress appends this unless the setting already ends with it.
const char* const kUpdateScript = "/cgi-bin/upgradeapp.cgi";
// The check's whole exchange, unless the machine settings say otherwise.
constexpr unsigned long kCheckTimeoutSeconds = 60;
// Holds one line, "YYYY-MM-DD N": the day of the last counted attempt and how many attempts that
// day saw.
const char* const kLoopFile = "UpgradeLoopingCheck.txt";
// Written with the interface language number when the browser must be restarted after the
// hand-over; removed in every other hand-over.
const char* const kRunIEFile = "runIE.txt";
// How long the flow waits for the progress window before it downloads
// without one.
constexpr int kWindowReadyMs = 10000;
// The most a hand-off file holds: a date, a blank and a count.
constexpr size_t kHandOffFileBytes = 64;

// Parses "%04hu-%02hu-%02hu %d"; fields that do not parse stay 0.
struct LoopLine {
    unsigned short year = 0, month = 0, day = 0;
    int count = 0;
    explicit LoopLine(const std::string& line) {
        // Each width is bounded. sscanf stops at the first mismatch, so a line that has a date but
        // no count leaves count 0, and IsLooping then sees it as not looped.
        std::sscanf(line.c_str(), "%4hu-%2hu-%2hu %d", &year, &month, &day, &count);
    }
    // Reformats the parsed fields with zero padding and compares the result with the date text, so
    // it matches only text padded the same way, as Today's "YYYY-MM-DD" is.
    bool IsOn(const std::string& date) const {
        char text[32];
        std::snprintf(text, sizeof text, "%04hu-%02hu-%02hu", year, month, day);
        return date == text;
    }
};

// When there is no newline, find gives npos and substr takes the whole text.
std::string FirstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// A hand-off file's bytes, opened as the log is: a link is not followed, a
// FIFO or a device neither blocks the open nor is read, and anything but a
// regular file counts as absent. Only the few bytes such a file holds are read.
std::optional<std::string> ReadHandOffFile(const std::string& path) {
    // O_NOFOLLOW makes the open fail on a final symbolic link, and O_NONBLOCK keeps a FIFO with no
    // writer from blocking it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    // A single read of at most kHandOffFileBytes; bytes past that are never seen, which is enough
    // because only the first line is used.
    char bytes[kHandOffFileBytes];
    // Stays -1 when fstat fails or the file is not regular, so those cases come back as absent.
    ssize_t got = -1;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        // A read interrupted by a signal is retried.
        do got = read(fd, bytes, sizeof bytes);
        while (got < 0 && errno == EINTR);
    }
    close(fd);
    if (got < 0) return std::nullopt;
    // An empty regular file gives an empty string, not nullopt, so callers treat it as present.
    return std::string(bytes, static_cast<size_t>(got));
}

// Replaces the file at `path` by a temporary written beside it: whatever
// stood there, a link included, is replaced and never written through.
bool ReplaceHandOffFile(const std::string& path, const std::string& bytes) {
    // A path without any slash has no folder to write into and fails at once.
    const size_t slash = path.rfind('/');
    return slash != std::string::npos &&
           orv::platform::WriteFileBelow(path.substr(0, slash), path.substr(slash + 1),
                                         bytes.data(), bytes.size());
}

// Closes the progress window on every way out of the download.
struct WindowGuard {
    ~WindowGuard() { TheProgressDialog().Close(); }
};

int SetCallback(void (*callback)(int, int, int, const wchar_t*)) {
    return ORVUPGR_SetProgressCallback(callback);
}

}  // namespace

const char* const kControlFileName = ORV_CONTROL_FILE_NAME;

// Built once, on first use. The entries are assigned by position, so their order must match the
// member order of UpgradeLibrary.
const UpgradeLibrary& UpgradeLibrary::Real() {
    static const UpgradeLibrary real{ORVUPGR_SetLogLevel,
                                     ORVUPGR_SetConfig,
                                     ORVUPGR_Init,
                                     SetCallback,
                                     ORVUPGR_CheckUpdates,
                                     ORVUPGR_DownloadUpdates,
                                     ORVUPGR_DoUpdateUsingIM,
                                     ORVUPGR_GetLog,
                                     ORVUPGR_GetLastServerError,
                                     ORVUPGR_Close};
    return real;
}

// Example: LC_ALL empty, LC_MESSAGES unset and LANG "sk_SK.UTF-8" give "sk", so 1. The first
// non-empty variable wins even when its language is unknown, so LC_ALL="C" gives 2 whatever LANG
// holds.
int UserInterfaceLanguage() {
    std::string locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = orv::platform::EnvValue(name);
        if (!locale.empty()) break;
    }
    if (locale.empty()) return 2;
    // Cuts at the first territory, codeset or modifier separator; a locale with none of them is
    // taken whole.
    const std::string language = locale.substr(0, locale.find_first_of("_.@"));
    if (language == "cs") return 0;
    if (language == "sk") return 1;
    return 2;
}

// Example: a setting "S/" becomes "S/cgi-bin/upgradeapp.cgi", and "S/cgi-bin/upgradeapp.cgi/"
// loses its slash and stays as it is. An empty or all-slash setting gives empty, which
// UpdateAddress reads as no server.
std::string UpdateScriptAddress(const std::string& server) {
    std::string address = server;
    while (!address.empty() && address.back() == '/') address.pop_back();
    if (address.empty()) return address;
    const size_t script = std::strlen(kUpdateScript);
    // compare returns nonzero when the tail differs, so the script is appended when the address is
    // shorter than the script path or does not end with it.
    if (address.size() < script || address.compare(address.size() - script, script, kUpdateScript))
        address += kUpdateScript;
    return address;
}

bool IsLoopbackHttpAddress(const std::string& address) {
    const std::string scheme = "http://";
    if (address.compare(0, scheme.size(), scheme) != 0) return false;
    std::string rest = address.substr(scheme.size());
    std::string host;
    // A bracketed host keeps its brackets for ClassifyHost. A missing closing bracket fails.
    if (!rest.empty() && rest[0] == '[') {
        size_t end = rest.find(']');
        if (end == std::string::npos) return false;
        host = rest.substr(0, end + 1);
        rest = rest.substr(end + 1);
    } else {
        // An unbracketed host ends at the first port, path, query or fragment character, or at the
        // end of the text.
        size_t end = rest.find_first_of(":/?#");
        host = rest.substr(0, end);
        rest = end == std::string::npos ? "" : rest.substr(end);
    }
    // Nothing but a port or a path may follow the host: no "@" that would
    // make the loopback part a user name.
    if (rest.find('@') != std::string::npos) return false;
    // A query or fragment directly after the host fails here, as does any leftover text after a
    // closing bracket that is not a port or path.
    if (!rest.empty() && rest[0] != ':' && rest[0] != '/') return false;
    return orv::platform::ClassifyHost(host, orv::platform::EmbeddedV4::None, true) ==
           orv::platform::AddressKind::Loopback;
}

// The library table is held by reference, so it must outlive this object. The logger is owned and
// is deleted by the destructor.
ORVUpgrade::ORVUpgrade(const UpgradeLibrary& calls)
    : library(calls), logger(new Logger(L"ORVUpgrade")) {}

ORVUpgrade::~ORVUpgrade() { delete logger; }

// The localDate hook, when it is set, replaces the clock.
std::string ORVUpgrade::Today() const { return localDate ? localDate() : GetLocalDateString(); }

// Throws the code from GetUserDataRootPath with the given message. Otherwise returns the root, the
// update folder and the name as one narrow UTF-8 path.
std::string ORVUpgrade::UpdateFolderFile(const char* name, const char* failure) {
    std::wstring root;
    if (int code = GetUserDataRootPath(root, nullptr)) ThrowHostException(code, failure);
    return WideToNarrow(root.c_str(), "UTF-8") + WideToNarrow(kUpdateFolder, "UTF-8") + name;
}

std::wstring ORVUpgrade::ReadLibraryLog() {
    std::wstring text;
    library.GetLog(&text, 1);
    return text;
}

std::wstring ORVUpgrade::LastServerError() {
    const wchar_t* text = nullptr;
    library.GetLastServerError(&text);
    // A null message becomes an empty string so that it can still be formatted with %ls.
    return text ? text : L"";
}

namespace {

// The library's log a line per log line: one line holding it all would be
// cut to the log's bound before the library's last lines, which say what
// went wrong. Long lines go in pieces; only the last lines are kept.
void LogLibraryLog(Logger& logger, ORVUpgrade::LogWrite write, const std::wstring& text) {
    // Example: a 2500-character line becomes pieces of 1000, 1000 and 500. An empty line still
    // gives one empty piece, because the inner loop always runs for piece 0.
    constexpr size_t kPiece = 1000;
    constexpr size_t kMostLines = 400;
    const wchar_t* const rule = L"-----------------------------";
    std::vector<std::wstring> lines;
    // A text that ends in a newline adds no empty last line, because at then reaches the size and
    // the loop stops.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find(L'\n', at);
        if (end == std::wstring::npos) end = text.size();
        std::wstring line = text.substr(at, end - at);
        if (!line.empty() && line.back() == L'\r') line.pop_back();
        for (size_t piece = 0; piece == 0 || piece < line.size(); piece += kPiece)
            lines.push_back(line.substr(piece, kPiece));
        at = end + 1;
    }
    (logger.*write)(L"UpdatePending: log from the upgrade library: ");
    (logger.*write)(L"%ls", rule);
    size_t first = 0;
    // Example: 450 lines keep the last 400 and report 50 left out.
    if (lines.size() > kMostLines) {
        first = lines.size() - kMostLines;
        (logger.*write)(L"(%zu earlier lines left out)", first);
    }
    for (size_t i = first; i < lines.size(); ++i) (logger.*write)(L"%ls", lines[i].c_str());
    (logger.*write)(L"%ls", rule);
}

}  // namespace

// Reads the server error before the log. Both are written at the caller's level, so a failed check
// warns while a failed download or hand-over is logged as an error.
void ORVUpgrade::LogFailure(int result, LogWrite write) {
    std::wstring serverError = LastServerError();
    std::wstring log = ReadLibraryLog();
    (logger->*write)(L"UpdatePending: error %i when checking updates. Error message: %ls", result,
                     serverError.c_str());
    LogLibraryLog(*logger, write, log);
}

// Closes the library once, on every way out of the flow after a
// successful Init.
class ORVUpgrade::LibrarySession {
  public:
    // Starts closed. OpenLibrary marks it open only after Init succeeds, so a failed SetConfig or
    // Init is never followed by Close.
    explicit LibrarySession(const UpgradeLibrary& calls) : library(calls) {}
    ~LibrarySession() { Close(); }
    LibrarySession(const LibrarySession&) = delete;
    LibrarySession& operator=(const LibrarySession&) = delete;
    void Opened() { open = true; }
    // Calling it again does nothing, so an explicit Close before a throw and the destructor
    // afterwards reach the library only once.
    void Close() {
        if (open) library.Close();
        open = false;
    }

  private:
    const UpgradeLibrary& library;
    bool open = false;
};

// Returns 0 at each early exit: looping, no address, no update, a busy server or no window.
// Otherwise it returns the hand-over's value. The session exists before OpenLibrary, so its
// destructor covers every later return and throw.
int ORVUpgrade::UpdatePending(const std::wstring& hostDirectory) {
    logger->Debug(L"UpdatePending: start");
    if (IsLooping()) {
        logger->Warn(L"UpdatePending: upgrade is deadlocked.");
        return 0;
    }
    // A failure here throws before any folder is made or any address is looked up.
    if (library.SetLogLevel(3) != kUpgrOk)
        ThrowHostException(kHostSetLog, "Error when setting log level.");
    std::wstring updateFolder = MakeUpdateFolder();
    std::string address = UpdateAddress();
    if (address.empty()) return 0;
    Config config = UpdateConfig(hostDirectory, updateFolder, address);
    LibrarySession session(library);
    OpenLibrary(config, session);
    UpdateFileList list;
    // The attempt counter moves only after a check finds an update, so days without updates leave
    // it alone.
    if (!CheckForUpdate(list)) return 0;
    bool controlCase = AnnounceUpgrade(list);
    if (!DownloadUpdate(list, session)) return 0;
    return HandOverUpdate(config.getLang(), controlCase, session);
}

std::wstring ORVUpgrade::MakeUpdateFolder() {
    std::wstring root;
    if (int code = GetUserDataRootPath(root, nullptr))
        ThrowHostException(code, "UpdatePending: Unable to get user data root path folder");
    std::wstring updateFolder = root + kUpdateFolder;
    // A fresh data root may not exist yet; the tree below reports failures.
    CreateDirectoryLast(root.c_str());
    if (int code = CreateDirectoryTree(root.c_str(), kUpdateFolder))
        ThrowHostException(code, "UpdatePending: error when creating folder: " +
                                     WideToNarrow(updateFolder.c_str(), "UTF-8"));
    return updateFolder;
}

// The update script's address for this environment; empty, after saying
// why, when updates are not to be checked.
std::string ORVUpgrade::UpdateAddress() {
    std::string address;
    HostEnvironment environment = GetHostEnvironment();
    // Development and no-upgrade leave the address empty and so end as no server. Every value not
    // listed is treated as product.
    switch (environment) {
        case kHostEnvNoUpgrade:
            logger->Info(L"UpdatePending: environment - NOUPGRADE");
            break;
        case kHostEnvTest:
            logger->Info(L"UpdatePending: environment - TEST");
            address = UpdateScriptAddress(GetTestUpdateServer());
            break;
        case kHostEnvDevelopment:
            logger->Info(L"UpdatePending: environment - DEVELOPMENT");
            break;
        default:
            logger->Info(L"UpdatePending: environment - PRODUCT");
            address = UpdateScriptAddress(GetUpdateServer());
            break;
    }
    logger->InfoF(L"UpdatePending: host environment registry string: '%ls'",
                  Wide(RequestPoster::addressForLog(address)).c_str());
    if (address.empty()) {
        logger->Info(
            L"UpdatePending: no update server in this environment; updates are not checked");
        return {};
    }
    // A setting that cannot be an address would fail every check, and no
    // update would ever come: that is the installation's error.
    if (!RequestPoster::isUsableAddress(address)) {
        logger->ErrorF(
            L"UpdatePending: the update server setting is not an http or https address "
            L"(scheme, host, optional port and path): '%ls'; updates are not checked",
            Wide(RequestPoster::addressForLog(address)).c_str());
        return {};
    }
    // Runs after isUsableAddress, so this test only has to judge the scheme and the host.
    if (environment == kHostEnvTest && !IsLoopbackHttpAddress(address)) {
        // Plain http carries no proof of the server: only a local one is asked.
        logger->Error(
            L"UpdatePending: the test update server is not a loopback http address; "
            L"updates are not checked");
        return {};
    }
    return address;
}

Config ORVUpgrade::UpdateConfig(const std::wstring& hostDirectory, const std::wstring& updateFolder,
                                const std::string& address) {
    // The folder name is appended directly, so hostDirectory must already end with a separator.
    std::wstring schemaFolder = hostDirectory + L"RelaxNG";
    Config config;
    config.setLang(static_cast<Jazyk>(UserInterfaceLanguage()));
    config.setAddress(address);
    config.setAgentName(L"ORV_UPGRADE");
    config.setClientApp("Orv BrenmarHost");
    std::string distribution = GetHostDistribution();
    config.setDistroID(distribution);
    logger->InfoF(L"UpdatePending: host distribution ID is: '%ls'", Wide(distribution).c_str());
    config.setProgramPath(hostDirectory);
    config.setDownloadPath(updateFolder);
    config.setDllPath(hostDirectory);
    config.setRelaxNGPath(WideToNarrow(schemaFolder.c_str(), "UTF-8"));
    config.setLogFilename(updateFolder + L"Upgradelog.txt");
    config.setRunAsAdmin(0);
    config.setVersion({3, 1, 1, 1});
    // These go to RequestPoster's class-level settings rather than the Config, so the CA file and
    // the check timeout apply to every later request.
    RequestPoster::setCaFile(GetCaFile());
    RequestPoster::Limits limits = RequestPoster::getLimits();
    // The machine setting UpdateCheckTimeout replaces the 60-second default.
    limits.checkTimeoutSeconds =
        static_cast<long>(GetMachineLimit("UpdateCheckTimeout", kCheckTimeoutSeconds));
    RequestPoster::setLimits(limits);
    return config;
}

// Order matters: the config, then Init, then the callback. The first two failures throw without
// Close because the session is not open yet. A callback failure reads the log while the library
// still holds it, then closes the library and throws.
void ORVUpgrade::OpenLibrary(const Config& config, LibrarySession& session) {
    if (library.SetConfig(config) != kUpgrOk) {
        LogLibraryLog(*logger, &Logger::ErrorF, ReadLibraryLog());
        ThrowHostException(kHostUpgradeConfig,
                           "UpdatePending: unable to load configuration to the upgrade library");
    }
    if (library.Init(1) != kUpgrOk) {
        LogLibraryLog(*logger, &Logger::ErrorF, ReadLibraryLog());
        ThrowHostException(kHostUpgradeInit, "UpdatePending: unable to init upgrade library");
    }
    session.Opened();
    if (library.SetProgressCallback(UpgradeProgressCallback) != kUpgrOk) {
        std::wstring log = ReadLibraryLog();
        session.Close();
        LogLibraryLog(*logger, &Logger::ErrorF, log);
        ThrowHostException(kHostUpgradeCallback,
                           "UpdatePending: unable to set upgrade callback to the upgrade library");
    }
}

// True when the server offers a release this installation needs.
bool ORVUpgrade::CheckForUpdate(UpdateFileList& list) {
    std::vector<unsigned int> remote;
    // The library writes the flag only once it has compared versions.
    constexpr int kNotCompared = -1;
    int need = kNotCompared;
    // need stays kNotCompared unless the library writes it.
    int result = library.CheckUpdates(&list, &remote, &need);
    if (result == kUpgrMaintenance) {
        logger->Warn(L"UpdatePending: Repository server is just upgrading the package. Try later.");
        return false;
    }
    if (result != kUpgrOk) {
        LogFailure(result, &Logger::WarnF);
        return false;
    }
    if (need == kNotCompared) {
        // Another start or the maintenance tool is updating: the library
        // says so in its log.
        logger->Info(L"UpdatePending: no update check was made");
        LogLibraryLog(*logger, &Logger::InfoF, ReadLibraryLog());
        return false;
    }
    // Pads the version to four parts so that the debug line never reads past a shorter vector;
    // extra parts are kept.
    remote.resize(std::max<size_t>(remote.size(), 4), 0);
    logger->DebugF(L"UpdatePending: remote version of update: %i.%i.%i.%i", remote[0], remote[1],
                   remote[2], remote[3]);
    // Any non-zero flag counts as needing an update.
    return need != 0;
}

// Counts the attempt and tells the page an upgrade starts; true when the
// release replaces the control that started this host.
bool ORVUpgrade::AnnounceUpgrade(const UpdateFileList& list) {
    logger->Debug(L"UpdatePending: incrementing count of attempts in UpgradeLoopingCheck.txt file");
    // Counted before the download, so a download or hand-over that fails still counts toward the
    // loop guard.
    UpgradeLoopIncrement();
    bool controlReplaced = IsAxOnUpdateFileList(list);
    logger->DebugF(L"UpdatePending: Internet Explorer process ID is: %lu", browserProcessId);
    // Only a host the control itself started has a control to restart.
    bool controlCase = controlReplaced && startedByBrowserControl && browserProcessId != 0;
    if (controlCase) {
        logger->Debug(
            L"UpdatePending: sending message about the start of upgrade which includes "
            L"upgrade of ActiveX dll");
        SendUpgradingAxDirective();
    } else {
        logger->Debug(L"UpdatePending: sending message about the start of upgrade");
        SendUpgradingDirective();
    }
    return controlCase;
}

// Downloads the release with the progress window; false when the server is
// busy or no window can be started.
bool ORVUpgrade::DownloadUpdate(UpdateFileList& list, LibrarySession& session) {
    logger->Debug(L"UpdatePending: initializing progress dialog");
    ProgressDialog& dialog = TheProgressDialog();
    // A window thread that cannot start ends the flow quietly with 0. Start also refuses while an
    // earlier window thread is still joinable.
    if (!dialog.Start()) return false;
    int result;
    {
        WindowGuard window;
        // Without a display the dialog never becomes ready. After at most 10 seconds the download
        // goes on, and the dialog ignores progress calls.
        if (dialog.WaitReady(kWindowReadyMs)) {
            logger->Debug(L"UpdatePending: progress dialog is ready");
            dialog.SetRange(0, 100);
            dialog.SetTitle(L"Orv BrenmarHost upgrade");
            dialog.SetText(L"Downloading upgrade files.");
        } else {
            logger->Warn(L"UpdatePending: no progress window (no display); downloading without it");
        }
        logger->Info(L"UpdatePending: downloading files...");
        result = library.DownloadUpdates(&list);
    }
    // Unlike the other failures this does not throw; the session's destructor closes the library.
    if (result == kUpgrMaintenance) {
        logger->Warn(L"UpdatePending: Repository server is just upgrading the package. Try later.");
        return false;
    }
    if (result != kUpgrOk) {
        LogFailure(result, &Logger::ErrorF);
        // Closed only after LogFailure has read the server error and the log.
        session.Close();
        ThrowHostException(kHostUpgradeDownload,
                           "UpdatePending: Error when downloading files from the server");
    }
    return true;
}

// Hands the staged release to the maintenance tool; 1 when it has taken
// over.
int ORVUpgrade::HandOverUpdate(int language, bool controlCase, LibrarySession& session) {
    int result = library.DoUpdateUsingIM(kUpkeepProduct);
    // kUpgrHandedOver means the maintenance tool has taken over. kUpgrOk means nothing was handed
    // over, and the host carries on with 0.
    if (result == kUpgrHandedOver) {
        logger->Info(L"UpdatePending: do upgrade using ORVUpkeep");
        if (controlCase) {
            SaveRunIEFile(language);
            // Waits up to 30 seconds. If the browser is still running, the flow returns 0 and the
            // restart marker stays written.
            if (!WaitForIETermination(30)) {
                logger->Info(L"UpdatePending: user didn't close the IE. Terminating upgrade.");
                return 0;
            }
            logger->Info(L"UpdatePending: user closed the IE. Upgrade is going on.");
        } else {
            // Any existing marker is removed, so no browser restart is asked for.
            DeleteRunIEFile();
        }
        return 1;
    }
    if (result == kUpgrOk) return 0;
    LogFailure(result, &Logger::ErrorF);
    session.Close();
    ThrowHostException(kHostUpgradeApply,
                       "Unidentified upgrade error. Please see host's log file.");
}

// True only when the first line has today's date and a count above 1. The count is written after
// each found update, so the third start of a day that finds one stops here. A missing file,
// another day or a line without a count is not looping.
bool ORVUpgrade::IsLooping() {
    logger->Debug(L"IsLooping: checking upgrade loop");
    std::string path =
        UpdateFolderFile(kLoopFile, "UpdatePending: Unable to get user data root path");
    logger->DebugF(L"IsLooping: loop checking from the file '%ls'", Wide(path).c_str());
    std::optional<std::string> text = ReadHandOffFile(path);
    if (!text) {
        logger->InfoF(L"IsLooping: unable to open file '%ls'", Wide(path).c_str());
        return false;
    }
    std::string line = FirstLine(*text);
    logger->InfoF(L"IsLooping: line read from UpgradeLoopingCheck.txt: %ls", Wide(line).c_str());
    LoopLine read(line);
    if (read.IsOn(Today()) && read.count > 1) {
        logger->InfoF(L"IsLooping: upgrade is looped. %i-th attempt", read.count);
        return true;
    }
    logger->Info(L"IsLooping: upgrade is not looped.");
    return false;
}

// Example: "D 2", with D today, becomes "D 3". A line from another day, an empty file or a missing
// file starts again at "D 1". The file is replaced by that single line, with no newline.
void ORVUpgrade::UpgradeLoopIncrement() {
    logger->Debug(L"UpgradeLoopIncrement: start");
    std::string path =
        UpdateFolderFile(kLoopFile, "UpdatePending: Unable to get user data root path");
    logger->DebugF(L"UpgradeLoopIncrement: loop checking from the file '%ls'", Wide(path).c_str());
    std::optional<std::string> text = ReadHandOffFile(path);
    // Without a file the guard would never stop an update that keeps
    // failing: the count starts with this attempt.
    if (!text) {
        logger->Warn(L"UpgradeLoopIncrement: cannot open the file");
        logger->Info(L"UpgradeLoopIncrement: the count starts anew");
    }
    std::string line = text ? FirstLine(*text) : std::string();
    std::string today = Today();
    std::string next = today + " 1";
    if (!line.empty()) {
        LoopLine read(line);
        if (read.IsOn(today)) next = today + " " + std::to_string(read.count + 1);
    }
    if (ReplaceHandOffFile(path, next))
        logger->InfoF(L"UpgradeLoopIncrement: line written to file '%ls'", Wide(path).c_str());
    else
        logger->WarnF(L"UpgradeLoopIncrement: cannot write the file '%ls'", Wide(path).c_str());
}

// Compared by exact wide path. Only the first entry whose path equals the control's name decides
// the result; with no such entry the result is false.
bool ORVUpgrade::IsAxOnUpdateFileList(const UpdateFileList& list) {
    logger->Debug(L"IsAxOnUpdateFileList: start");
    std::wstring control = Wide(kControlFileName);
    for (const FileItem& item : list.files) {
        if (item.path != control) continue;
        logger->InfoF(
            L"IsAxOnUpdateFileList: ActiveX componenet library '%ls' is on the upgrade list with "
            L"state %i",
            item.path.c_str(), item.state);
        return item.state != 4 && item.state != 5;
    }
    return false;
}

// The file holds the language number as decimal text and replaces whatever stood at the path.
void ORVUpgrade::SaveRunIEFile(int language) {
    logger->DebugF(
        L"SaveRunIEFile: saving file which indicates that IE should be restarted after "
        L"upgrade. Language: %hu",
        static_cast<unsigned short>(language));
    std::string path =
        UpdateFolderFile(kRunIEFile, "SaveRunIEFile: Unable to get user data root path");
    logger->DebugF(L"SaveRunIEFile: creating file '%ls'", Wide(path).c_str());
    // Without the file the notice cannot restart the browser: worth an error.
    if (!ReplaceHandOffFile(path, std::to_string(language)))
        logger->ErrorF(L"SaveRunIEFile: unable to write file '%ls'", Wide(path).c_str());
}

// Presence is tested with ReadHandOffFile, so a link, a FIFO or any other non-regular file at the
// path counts as absent and is left in place. A failing unlink throws kHostUnknown.
void ORVUpgrade::DeleteRunIEFile() {
    logger->Debug(
        L"DeleteRunIEFile: detecting file which indicates that IE should be restarted "
        L"after upgrade. If present");
    std::string path =
        UpdateFolderFile(kRunIEFile, "DeleteRunIEFile: Unable to get user data root path");
    logger->DebugF(L"DeleteRunIEFile: checking file '%ls' exists", Wide(path).c_str());
    if (!ReadHandOffFile(path)) {
        logger->InfoF(L"DeleteRunIEFile: file %ls does not exit", Wide(path).c_str());
        return;
    }
    if (unlink(path.c_str()) != 0)
        ThrowHostException(kHostUnknown, "DeleteRunIEFile: Unable to delete file " + path);
    logger->InfoF(L"DeleteRunIEFile: file %ls successfully deleted", Wide(path).c_str());
}

bool ORVUpgrade::WaitForIETermination(int seconds) {
    logger->InfoF(
        L"WaitForIETermination: waiting for termination of IE process of PID: %lu with "
        L"%u seconds timeout.",
        browserProcessId, static_cast<unsigned>(seconds));
    // browserProcessId is nonzero here, since controlCase requires it. The process descriptor
    // becomes readable once the process ends, and ESRCH means there is no such process.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(browserProcessId), 0));
    if (fd < 0) {
        if (errno == ESRCH) {
            logger->Info(
                L"WaitForIETermination: process could not be oped. Probably already closed");
            return true;
        }
        // Not knowing is not consent: the browser may still be running.
        logger->WarnF(L"WaitForIETermination: cannot wait for the process (errno %d)", errno);
        return false;
    }
    pollfd watched{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&watched, 1, seconds * 1000);
    } while (ready < 0 && errno == EINTR);
    // The values the log has always shown: 0 ended, 258 timed out, else failed.
    unsigned long shown = ready > 0 ? 0 : ready == 0 ? 258 : 0xFFFFFFFFul;
    logger->InfoF(L"WaitForIETermination: Return value of WaitForSingleObject == %lu", shown);
    close(fd);
    // Only a readable descriptor means the browser ended; a timeout or a poll error both count as
    // still running.
    return ready > 0;
}

}  // namespace ORVBRENMARHOST_NAMESPACE
