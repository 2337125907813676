// Merges the update server's file list with a scan of the installed program
// folder and with the system folders, giving every entry its final state.
#pragma once

#include <string>

#include "upgrade/Config.h"
#include "upgrade/UpdateFileList.h"

class UpdateListMerger {
  public:
    explicit UpdateListMerger(Config* configuration) : config(configuration) {}

    // The server's list; not owned. Returns 0.
    int setRemoteFileList(UpdateFileList* remote);
    // 0, or 8017 (a server path that is not a safe relative path, or more
    // than kMaxListEntries entries), 8023 (no
    // server list), 8024-8026 (scan), 8027 (system folder) or a hashing code.
    // On success `out` becomes the merged list; on failure it stays.
    int GenerateUpdateFileList(UpdateFileList* out);

    // Appends the entries below root + relative ('\' separates the relative
    // folders); links are listed, never followed. 0 or 8024-8026.
    static int GenerateFileList(const std::wstring& root, const std::wstring& relative,
                                UpdateFileList* list);

  private:
    Config* config;
    UpdateFileList* remote = nullptr;
};

// The order of a merged list: by location, except that the two system
// locations share one order; within it by path as UTF-16 code units.
bool UpdateEntryBefore(int32_t locationA, const std::wstring& pathA, int32_t locationB,
                       const std::wstring& pathB);
