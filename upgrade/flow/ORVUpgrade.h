// The host's start-up update flow: asks the update server for a newer
// release, downloads and stages it while a progress window shows the
// download, and hands it to the maintenance tool.
#pragma once

#include <string>
#include <vector>

#include "logging/HostNamespace.h"
#include "upgrade/Config.h"
#include "upgrade/UpdateFileList.h"

namespace ORVBRENMARHOST_NAMESPACE {

class Logger;

// The upgrade library's entry points the flow calls; tests put a fake
// library behind the same calls.
struct UpgradeLibrary {
    int (*SetLogLevel)(int level);
    int (*SetConfig)(Config config);
    int (*Init)(int initXmlParser);
    int (*SetProgressCallback)(void (*callback)(int, int, int, const wchar_t*));
    int (*CheckUpdates)(UpdateFileList* list, std::vector<unsigned int>* remoteVersion,
                        int* needToUpdate);
    int (*DownloadUpdates)(UpdateFileList* list);
    int (*DoUpdateUsingIM)(int env);
    int (*GetLog)(std::wstring* out, int clear);
    int (*GetLastServerError)(const wchar_t** message);
    int (*Close)();

    static const UpgradeLibrary& Real();
};

// "cs" 0, "sk" 1, anything else 2, from the first of LC_ALL, LC_MESSAGES and
// LANG that is set and not empty.
int UserInterfaceLanguage();

// The control's file name as the install lays it out: a release that
// replaces it must wait for the browser that has it loaded.
extern const char* const kControlFileName;

// The update script's address from an update-server setting, which may or
// may not carry the script's path and may end in "/".
std::string UpdateScriptAddress(const std::string& server);

// True for an http address whose host is a loopback address.
bool IsLoopbackHttpAddress(const std::string& address);

class ORVUpgrade {
  public:
    explicit ORVUpgrade(const UpgradeLibrary& library = UpgradeLibrary::Real());
    virtual ~ORVUpgrade();
    ORVUpgrade(const ORVUpgrade&) = delete;
    ORVUpgrade& operator=(const ORVUpgrade&) = delete;

    // 1 when the maintenance tool has taken over and the host must end
    // without reading messages, else 0. Raises HostException.
    int UpdatePending(const std::wstring& hostDirectory);

    // The loop guard: at most two attempts a day, counted in
    // UpgradeLoopingCheck.txt (made by the first attempt).
    bool IsLooping();
    void UpgradeLoopIncrement();
    bool IsAxOnUpdateFileList(const UpdateFileList& list);
    void SaveRunIEFile(int language);
    void DeleteRunIEFile();
    // False only when the browser is still running after the time; a
    // process that no longer exists counts as closed.
    bool WaitForIETermination(int seconds);

    // The browser's process id, copied from the caller check.
    unsigned long browserProcessId = 0;
    // The browser control started this host (the caller check says so).
    bool startedByBrowserControl = false;
    // Today's local date as "YYYY-MM-DD"; tests fix it.
    std::string (*localDate)() = nullptr;

    using LogWrite = void (Logger::*)(const wchar_t* format, ...);

  private:
    class LibrarySession;

    // The steps of UpdatePending, in order.
    std::wstring MakeUpdateFolder();
    std::string UpdateAddress();
    Config UpdateConfig(const std::wstring& hostDirectory, const std::wstring& updateFolder,
                        const std::string& address);
    void OpenLibrary(const Config& config, LibrarySession& session);
    bool CheckForUpdate(UpdateFileList& list);
    bool AnnounceUpgrade(const UpdateFileList& list);
    bool DownloadUpdate(UpdateFileList& list, LibrarySession& session);
    int HandOverUpdate(int language, bool controlCase, LibrarySession& session);

    std::string Today() const;
    // The server's error and the library's log, at the level `write` gives.
    void LogFailure(int result, LogWrite write);
    std::string UpdateFolderFile(const char* name, const char* failure);
    std::wstring ReadLibraryLog();
    std::wstring LastServerError();

    const UpgradeLibrary& library;
    Logger* logger;
};

}  // namespace ORVBRENMARHOST_NAMESPACE
