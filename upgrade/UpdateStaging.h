// The staging folder that the maintenance tool applies: DownloadPath +
// "update", holding the two system subfolders, the delete list
// "._ORV_UPGRADE_delete" and the release's new folders and files. Every
// target is checked to lie inside it, and no link found there is followed.
//
// A staging is built in a private folder beside it ("update.part-" and six
// characters) and takes the name "update" only when complete, in one
// rename, so a tool never sees a folder half made; the folder it replaces
// is removed only then. The caller holds the update lock (UpdateLock.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "upgrade/Config.h"
#include "upgrade/UpdateFileList.h"

namespace orv::platform {
class ZipArchive;
}

class UpdateStaging {
  public:
    enum class CodePage {
        Latin1,  // each character below 256 is the byte of its value
        Cp852,
    };

    // `who` begins every log line ("ORVUPGR_DownloadUpdates").
    UpdateStaging(Config* config, const wchar_t* who, CodePage codePage);
    ~UpdateStaging();
    UpdateStaging(const UpdateStaging&) = delete;
    UpdateStaging& operator=(const UpdateStaging&) = delete;

    // A fresh staging folder with its two subfolders; the delete list is
    // started. 0 or 8029.
    int Prepare();
    // Lists the program-folder files to delete and collects the files to
    // download. A name the code page cannot hold is left out of the list,
    // with a warning. 0.
    int CollectFiles(const UpdateFileList& list, std::vector<DownloadItem>& downloads);
    // Creates the folders to stage, lists the program-folder folders to
    // delete and writes the delete list. 0 or 8029.
    int StageFolders(const UpdateFileList& list);
    // Writes a downloaded file to its place and checks its digest; a file
    // that fails the check is removed. 0 or 8029.
    int StageFile(const DownloadItem& item);
    // The same for entry `index` of a release's archive, extracted straight
    // into its file up to `limit` bytes; `written` receives their number.
    // ZipError from a damaged entry passes through.
    int StageEntry(const FileItem& item, const orv::platform::ZipArchive& archive, size_t index,
                   uint64_t limit, uint64_t& written);
    // Gives the complete staging the name "update", in place of any earlier
    // one, which then goes to the trash. 0 or 8029.
    int Publish();

    // Removes what earlier stagings left beside the folder of `downloadPath`;
    // for the holder of the update lock only.
    static void RemoveLeftovers(const std::wstring& downloadPath);

    // The private folder the staging is built in until it is published; a
    // staging destroyed before then removes it.
    const std::wstring& WorkFolder() const { return work; }

  private:
    // Writes a file through `fill` and checks its digest.
    int Stage(const FileItem& item, const std::function<bool(int fd)>& fill);
    int Fail(const wchar_t* format, const std::wstring& path);
    void AddDeleteLine(const std::wstring& path);

    Config* config;
    std::wstring who;
    CodePage codePage;
    std::wstring folder;     // the staging folder, without a trailing '/'
    std::wstring work;       // the private folder it is built in
    std::string deleteList;  // the delete list's bytes so far
    int deleteListFd = -1;
};
