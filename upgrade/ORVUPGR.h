// The upgrade library's entry points. A caller sets a loaded Config, sets
// the library up, asks whether the update server offers a newer release and
// which files differ, lets it download and stage them, and hands the staged
// release to the maintenance tool. Every function returns a code of
// UpgradeCodes.h and never throws; details go to the library's log.
#pragma once

#include <string>
#include <vector>

#include "upgrade/Config.h"
#include "upgrade/UpdateFileList.h"
#include "upgrade/UpgradeCodes.h"

// phase: 1 file list, 2 one file of a one-by-one download (name: its path),
// 3 the ZIP of a whole download; total: the answer's announced length, done:
// the bytes received so far.
typedef void (*ORVUPGR_ProgressCallback)(int phase, int total, int done, const wchar_t* name);

int ORVUPGR_Init(int initXmlParser);
int ORVUPGR_SetConfig(Config config);
// Strings may be NULL; `unused` is not read.
int ORVUPGR_SetConfig_C(const char* clientApp, const char* distroId, const char* address,
                        const wchar_t* agentName, const wchar_t* programPath,
                        const wchar_t* dllPath, const wchar_t* downloadPath,
                        const wchar_t* logFilename, const wchar_t* unused, const char* relaxNGPath,
                        unsigned int version1, unsigned int version2, unsigned int version3,
                        unsigned int version4, int lang, int runAsAdmin);
int ORVUPGR_SetLogLevel(int level);
int ORVUPGR_Close();

int ORVUPGR_GetLog(std::wstring* pOutBuffer, int clear);
// *pOutBuffer receives a malloc'd copy; free it with ORVUPGR_FreeBuffer.
int ORVUPGR_GetLog_C(wchar_t** pOutBuffer, int clear);
int ORVUPGR_FreeBuffer(void* buffer);
int ORVUPGR_GetLastServerError(const wchar_t** pErrMsg);
int ORVUPGR_ClearLastServerError();
int ORVUPGR_ClearLog();
int ORVUPGR_SetProgressCallback(ORVUPGR_ProgressCallback callback);

int ORVUPGR_CheckUpdates(UpdateFileList* pUpdateFl, std::vector<unsigned int>* pRemoteVersion,
                         int* pNeedToUpdate);
// pRemoteVersion: four entries.
int ORVUPGR_CheckUpdates_C(unsigned int* pRemoteVersion, int* pNeedToUpdate);
int ORVUPGR_DownloadUpdates(UpdateFileList* pUpdateFileList);
int ORVUPGR_DownloadUpdates_C();
// mode 1: each file as a ZIP of its own; any other mode: each file as itself.
int ORVUPGR_DownloadUpdatesSingly(UpdateFileList* pUpdateFileList, int mode);
int ORVUPGR_DownloadUpdatesSingly_C(int mode);

// The maintenance tool's environments, each registered under a word of its
// own; another number names no environment. The numbering is the tool's,
// not the host's HostEnvironment.
enum UpkeepEnvironment : int {
    kUpkeepProduct = 0,
    kUpkeepTest = 1,
    kUpkeepDevelopment = 2,
};

// Hand-off: 7999 once the program has been started, or a code.
int ORVUPGR_DoUpdateUsingIM(int env);
int ORVUPGR_DoMsiUpdateUsingIM(int env, const wchar_t* msi, const wchar_t* msimethod,
                               const wchar_t* msipar, int msitimeout);
int ORVUPGR_DoUpdate();
int ORVUPGR_PrepareUpdate();
int ORVUPGR_StartUpdate();
