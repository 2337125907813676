// The ORVUPGR_ entry points over the library's state: the configuration,
// the list that the _C variants use, and the progress callback.
#include "upgrade/ORVUPGR.h"

#include <libxml/parser.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "upgrade/Sha1Hash.h"
#include "upgrade/UpdateListMerger.h"
#include "upgrade/UpdateLock.h"
#include "upgrade/UpdateServerClient.h"
#include "upgrade/UpdateStaging.h"
#include "upgrade/UpgradeFileUtils.h"
#include "upgrade/UpgradeLog.h"
#include "upgrade/UpgradeState.h"

namespace {

// The list that CheckUpdates_C fills and that the _C download entry points read, so a C caller has
// to check for updates before downloading.
UpdateFileList g_updateFileList;
// Set before each file's download in DownloadUpdatesSingly so that ProgressSingleFile can report
// which file is moving.
std::wstring g_currentFileName;
ORVUPGR_ProgressCallback g_progressCallback = nullptr;
// Records whether Init started libxml2, so that Close cleans it up only in that case.
int g_initXmlParser = 1;

// Adapters from the client's progress to the public callback. The first argument names the stage:
// 1 the file list, 2 a single file, 3 the archive.
void ProgressFileList(int total, int done) {
    if (g_progressCallback) g_progressCallback(1, total, done, L"");
}

void ProgressSingleFile(int total, int done) {
    if (g_progressCallback) g_progressCallback(2, total, done, g_currentFileName.c_str());
}

void ProgressZip(int total, int done) {
    if (g_progressCallback) g_progressCallback(3, total, done, L"");
}

// True, with the message logged, when the pointer is null; callers then return kUpgrNullArgument.
bool Refused(const void* pointer, const wchar_t* message) {
    if (pointer) return false;
    UpgradeLog(kUpgradeLogError, message);
    return true;
}

bool NotConfigured(const wchar_t* message) {
    if (g_config.isLoaded()) return false;
    UpgradeLog(kUpgradeLogError, message);
    return true;
}

// The update lock for a download or staging by `who`: 0, or 8029 when
// another start holds it or a maintenance tool still has the staged folder.
int LockForStaging(const wchar_t* who) {
    UpdateLock::Outcome outcome = UpdateLock::Take(g_config.getDownloadPath());
    if (outcome == UpdateLock::Outcome::Taken) return kUpgrOk;
    if (outcome == UpdateLock::Outcome::Busy) {
        UpgradeLog(kUpgradeLogError,
                   L"%ls: Slozku update prave pripravuje jine spusteni nebo ji pouziva "
                   L"udrzbovy nastroj.",
                   who);
    } else {
        // Any outcome other than Taken or Busy is logged as a failure to lock the download folder.
        UpgradeLog(kUpgradeLogError, L"%ls: Nepodarilo se uzamknout slozku '%ls'", who,
                   g_config.getDownloadPath().c_str());
    }
    return kUpgrStagingFailed;
}

// Whether `remote` is newer: the first component that differs decides, a
// missing component counting as 0.
int IsNewer(const std::vector<unsigned int>& remote, const std::vector<unsigned int>& local) {
    // Example: remote {1,2} against local {1,1,9} differs first at index 1, where 2 > 1, so it
    // gives 1. Remote {1,2} against local {1,2,0} never differs and gives 0.
    for (size_t i = 0; i < remote.size() || i < local.size(); ++i) {
        unsigned int r = i < remote.size() ? remote[i] : 0;
        unsigned int l = i < local.size() ? local[i] : 0;
        if (r != l) return r > l ? 1 : 0;
    }
    return 0;
}

}  // namespace

// The configuration has to be set before Init, since an unloaded one is refused here. The log is
// started first so that a Sha1Hash failure can still be logged before the log is closed again.
int ORVUPGR_Init(int initXmlParser) {
    if (!g_config.isLoaded()) return kUpgrNotConfigured;
    int result = UpgradeLogInit(nullptr);
    if (result != kUpgrOk) return result;
    result = Sha1Hash::init();
    if (result != kUpgrOk) {
        UpgradeLog(kUpgradeLogError, L"Nepodařilo se inicializovat Sha1Hash.");
        UpgradeLogClose();
        return result;
    }
    g_initXmlParser = initXmlParser;
    // Only exactly 1 makes the library start libxml2 itself; with any other value the caller runs
    // it, and Close leaves it alone.
    if (g_initXmlParser == 1) xmlInitParser();
    // Every Init drops the progress callback, so a callback has to be set after Init.
    g_progressCallback = nullptr;
    return kUpgrOk;
}

int ORVUPGR_Close() {
    // Releases the update lock that the check or a download took. The result is Sha1Hash::close's,
    // and the log is closed whatever it says.
    UpdateLock::Release();
    int result = Sha1Hash::close();
    UpgradeLogClose();
    if (g_initXmlParser == 1) xmlCleanupParser();
    return result;
}

// The whole Config is copied in; an unloaded one is refused, and the previous configuration stays.
int ORVUPGR_SetConfig(Config config) {
    if (!config.isLoaded()) return kUpgrNotConfigured;
    g_config = config;
    return kUpgrOk;
}

int ORVUPGR_SetConfig_C(const char* clientApp, const char* distroId, const char* address,
                        const wchar_t* agentName, const wchar_t* programPath,
                        const wchar_t* dllPath, const wchar_t* downloadPath,
                        const wchar_t* logFilename, const wchar_t* /*unused*/,
                        const char* relaxNGPath, unsigned int version1, unsigned int version2,
                        unsigned int version3, unsigned int version4, int lang, int runAsAdmin) {
    // Null arguments are skipped and refused values leave their bits unset; either way SetConfig
    // then refuses the record with kUpgrNotConfigured. The ninth argument is ignored, so no
    // execute filename is set here.
    Config config;
    if (clientApp) config.setClientApp(clientApp);
    if (distroId) config.setDistroID(distroId);
    if (address) config.setAddress(address);
    if (agentName) config.setAgentName(agentName);
    if (programPath) config.setProgramPath(programPath);
    if (dllPath) config.setDllPath(dllPath);
    if (downloadPath) config.setDownloadPath(downloadPath);
    if (logFilename) config.setLogFilename(logFilename);
    if (relaxNGPath) config.setRelaxNGPath(relaxNGPath);
    // A language outside 0 to 2 is refused, which leaves the record unloaded.
    config.setLang(static_cast<Jazyk>(lang));
    config.setRunAsAdmin(runAsAdmin);
    // Always four components, so setVersion always accepts this value.
    config.setVersion({version1, version2, version3, version4});
    return ORVUPGR_SetConfig(config);
}

int ORVUPGR_SetLogLevel(int level) { return UpgradeLogSetLevel(level); }

int ORVUPGR_GetLog(std::wstring* pOutBuffer, int clear) {
    if (Refused(pOutBuffer, L"ORVUPGR_GetLog: parametr pOutBuffer nesmi byt NULL.")) {
        return kUpgrNullArgument;
    }
    *pOutBuffer = UpgradeLogText(clear == 1);
    return kUpgrOk;
}

int ORVUPGR_GetLog_C(wchar_t** pOutBuffer, int clear) {
    if (Refused(pOutBuffer, L"ORVUPGR_GetLog_C: parametr pOutBuffer nesmi byt NULL.")) {
        return kUpgrNullArgument;
    }
    std::wstring text = UpgradeLogText(clear == 1);
    // The calloc of size + 1 zeroes the terminator. The copy is freed with ORVUPGR_FreeBuffer, and
    // a NULL copy means the allocation failed.
    auto* copy = static_cast<wchar_t*>(calloc(text.size() + 1, sizeof(wchar_t)));
    if (copy) memcpy(copy, text.data(), text.size() * sizeof(wchar_t));
    *pOutBuffer = copy;
    return kUpgrOk;
}

int ORVUPGR_FreeBuffer(void* buffer) {
    // Pairs with ORVUPGR_GetLog_C; free(NULL) does nothing.
    free(buffer);
    return kUpgrOk;
}

int ORVUPGR_GetLastServerError(const wchar_t** pErrMsg) {
    if (Refused(pErrMsg, L"ORVUPGR_GetLastServerError: parametr pErrMsg nesmi byt NULL.")) {
        return kUpgrNullArgument;
    }
    *pErrMsg = GetLastServerErrorText();
    return kUpgrOk;
}

// Empties the text that ORVUPGR_GetLastServerError hands out.
int ORVUPGR_ClearLastServerError() {
    SetLastServerErrorText(L"");
    return kUpgrOk;
}

int ORVUPGR_ClearLog() {
    UpgradeLogClear();
    return kUpgrOk;
}

int ORVUPGR_SetProgressCallback(ORVUPGR_ProgressCallback callback) {
    // A null callback is refused, and the earlier one stays in place.
    if (!callback) return kUpgrNullArgument;
    g_progressCallback = callback;
    return kUpgrOk;
}

int ORVUPGR_CheckUpdates(UpdateFileList* pUpdateFl, std::vector<unsigned int>* pRemoteVersion,
                         int* pNeedToUpdate) {
    UpgradeLog(kUpgradeLogDebug, L"ORVUPGR_CheckUpdates");
    if (NotConfigured(L"ORVUPGR_CheckUpdates: Není načtena platná konfigurace.")) {
        return kUpgrNotConfigured;
    }
    if (Refused(pUpdateFl, L"ORVUPGR_CheckUpdates: parametr pUpdateFl nesmi byt NULL.") ||
        Refused(pNeedToUpdate, L"ORVUPGR_CheckUpdates: parametr pNeedToUpdate nesmi byt NULL.")) {
        return kUpgrNullArgument;
    }
    // One start at a time checks: another one, or the tool it handed a
    // staging to, is already updating this installation.
    UpdateLock::Outcome lock = UpdateLock::Take(g_config.getDownloadPath());
    if (lock == UpdateLock::Outcome::Busy) {
        // No comparison was made: the flag stays as the caller set it.
        UpgradeLog(kUpgradeLogInfo,
                   L"ORVUPGR_CheckUpdates: aktualizaci prave provadi jine spusteni nebo "
                   L"udrzbovy nastroj; tato kontrola se vynechava.");
        return kUpgrOk;
    }
    if (lock == UpdateLock::Outcome::Failed) {
        UpgradeLog(kUpgradeLogError, L"ORVUPGR_CheckUpdates: Nepodarilo se uzamknout slozku '%ls'",
                   g_config.getDownloadPath().c_str());
        return kUpgrStagingFailed;
    }
    // Whatever a stopped or failed start left is no one's now.
    UpdateStaging::RemoveLeftovers(g_config.getDownloadPath());
    // A missing version list is the file-list request's to refuse, before
    // anything is sent.
    UpdateFileList remote;
    // The client gets the global configuration itself, not a copy made here.
    UpdateServerClient client(&g_config, ProgressFileList);
    int result = client.GetFileList(&remote, pRemoteVersion);
    UpgradeLog(kUpgradeLogDebug, L"ORVUPGR_CheckUpdates: downloadFileList result=%d", result);
    // Each step's failure returns at once with that step's code; pNeedToUpdate is then not
    // written.
    if (result != kUpgrOk) return result;

    UpdateListMerger merger(&g_config);
    result = merger.setRemoteFileList(&remote);
    UpgradeLog(kUpgradeLogDebug, L"ORVUPGR_CheckUpdates: setRemoteFileList result=%d", result);
    if (result != kUpgrOk) return result;
    result = merger.GenerateUpdateFileList(pUpdateFl);
    UpgradeLog(kUpgradeLogDebug, L"ORVUPGR_CheckUpdates: generateUpdateFileList result=%d", result);
    if (result != kUpgrOk) return result;

    const std::vector<unsigned int>& local = *g_config.getVersion();
    UpgradeLog(kUpgradeLogDebug, L"ORVUPGR_CheckUpdates: comparing versions remote=%ls local=%ls",
               VersionToString(*pRemoteVersion).c_str(), VersionToString(local).c_str());
    *pNeedToUpdate = IsNewer(*pRemoteVersion, local);
    UpgradeLog(kUpgradeLogDebug, L"ORVUPGR_CheckUpdates: result=%d needToUpdate=%d", result,
               *pNeedToUpdate);
    return kUpgrOk;
}

int ORVUPGR_CheckUpdates_C(unsigned int* pRemoteVersion, int* pNeedToUpdate) {
    if (NotConfigured(L"ORVUPGR_CheckUpdates_C: Není načtena platná konfigurace.")) {
        return kUpgrNotConfigured;
    }
    if (Refused(pRemoteVersion,
                L"ORVUPGR_CheckUpdates_C: parametr pRemoteVersion nesmi byt NULL.") ||
        Refused(pNeedToUpdate, L"ORVUPGR_CheckUpdates_C: parametr pNeedToUpdate nesmi byt NULL.")) {
        return kUpgrNullArgument;
    }
    std::vector<unsigned int> version;
    int result = ORVUPGR_CheckUpdates(&g_updateFileList, &version, pNeedToUpdate);
    // Exactly four components are written, padded with 0: remote {2,1} becomes {2,1,0,0},
    // components past the fourth are dropped, and a failed check writes zeros.
    for (size_t i = 0; i < 4; ++i) pRemoteVersion[i] = i < version.size() ? version[i] : 0;
    return result;
}

int ORVUPGR_DownloadUpdates(UpdateFileList* pUpdateFileList) {
    if (Refused(pUpdateFileList,
                L"ORVUPGR_DownloadUpdates: Parametr pUpdateFileList nesmí být NULL")) {
        return kUpgrNullArgument;
    }
    if (NotConfigured(L"ORVUPGR_DownloadUpdate: Není načtena platná konfigurace.")) {
        return kUpgrNotConfigured;
    }
    // Each later step runs only after the ones before it returned kUpgrOk; the first failing code
    // is returned, and Publish is skipped.
    int result = LockForStaging(L"ORVUPGR_DownloadUpdates");
    if (result != kUpgrOk) return result;
    // The whole-archive download stages with the Latin1 code page, while the file-by-file one uses
    // Cp852.
    UpdateStaging staging(&g_config, L"ORVUPGR_DownloadUpdates", UpdateStaging::CodePage::Latin1);
    result = staging.Prepare();
    std::vector<DownloadItem> downloads;
    if (result == kUpgrOk) result = staging.CollectFiles(*pUpdateFileList, downloads);
    // The folders first: each file then goes from the archive straight to
    // its place, and a release is never held in memory as files.
    if (result == kUpgrOk) result = staging.StageFolders(*pUpdateFileList);
    // With nothing to download, no request is sent, but the folders are still staged and
    // published.
    if (result == kUpgrOk && !downloads.empty()) {
        UpdateServerClient client(&g_config, ProgressZip);
        // Each archive entry is staged as soon as it is read; the client passes the entry's index
        // and byte limit, and staging reports through written how many bytes it stored.
        result = client.GetZipFile(
            &downloads, [&](const DownloadItem& item, const orv::platform::ZipArchive& archive,
                            size_t index, uint64_t limit, uint64_t& written) {
                return staging.StageEntry(item, archive, index, limit, written);
            });
    }
    if (result == kUpgrOk) result = staging.Publish();
    return result;
}

int ORVUPGR_DownloadUpdates_C() { return ORVUPGR_DownloadUpdates(&g_updateFileList); }

int ORVUPGR_DownloadUpdatesSingly(UpdateFileList* pUpdateFileList, int mode) {
    if (Refused(pUpdateFileList,
                L"ORVUPGR_DownloadUpdatesSingly: Parametr pUpdateFileList nesmí být NULL")) {
        return kUpgrNullArgument;
    }
    if (NotConfigured(L"ORVUPGR_DownloadUpdateSingly: Není načtena platná konfigurace.")) {
        return kUpgrNotConfigured;
    }
    // Standard output carries the host's frames; this note goes to stderr.
    std::string folder;
    WideToUtf8(g_config.getDownloadPath(), folder);
    std::string note = "konfigurace.getDownloadPath() = " + folder + "\n";
    if (write(STDERR_FILENO, note.data(), note.size()) < 0) {
        // Nothing to do: the note is only for a person watching.
    }
    int result = LockForStaging(L"ORVUPGR_DownloadUpdatesSingly");
    if (result != kUpgrOk) return result;
    UpdateStaging staging(&g_config, L"ORVUPGR_DownloadUpdatesSingly",
                          UpdateStaging::CodePage::Cp852);
    result = staging.Prepare();
    std::vector<DownloadItem> downloads;
    if (result == kUpgrOk) result = staging.CollectFiles(*pUpdateFileList, downloads);
    if (result == kUpgrOk) result = staging.StageFolders(*pUpdateFileList);
    for (size_t i = 0; result == kUpgrOk && i < downloads.size(); ++i) {
        DownloadItem& item = downloads[i];
        g_currentFileName = item.path;
        UpdateServerClient client(&g_config, ProgressSingleFile);
        // Mode 1 fetches each file as a one-entry archive; any other mode fetches the file's bytes
        // directly.
        if (mode == 1) {
            std::vector<DownloadItem> one{item};
            result = client.GetZipFile(&one);
            // The item is replaced by the entry that came back, which carries the downloaded data.
            if (result == kUpgrOk) item = std::move(one.front());
        } else {
            unsigned char* data = nullptr;
            uint32_t size = 0;
            result = client.GetFile(&item, &data, &size);
            // The received bytes go into the item, which StageFile then writes out.
            item.takeData(data, size);
        }
        if (result == kUpgrOk) result = staging.StageFile(item);
        // Each file is on disk once staged; its bytes need not stay.
        item.takeData(nullptr, 0);
    }
    // Publish runs only when every file and folder was staged.
    if (result == kUpgrOk) result = staging.Publish();
    return result;
}

int ORVUPGR_DownloadUpdatesSingly_C(int mode) {
    // Reads the list that ORVUPGR_CheckUpdates_C left in the shared global.
    return ORVUPGR_DownloadUpdatesSingly(&g_updateFileList, mode);
}
