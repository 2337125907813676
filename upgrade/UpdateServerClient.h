// The update server's three requests: the release's file list, one file, and
// a set of files in one ZIP archive. Each builds its XML request, posts it,
// validates the answer against its schema in the configured RelaxNG folder
// and reads it. Results are the library's codes; details go to its log.
//
// Everything in an answer is untrusted: a relative path that is empty,
// absolute, names a drive or holds "..", an empty part or a control
// character is refused (8017) when the list is read; a file list must hold
// exactly one FileList and at most one DirList; a Body status other than
// "ok" and "error" is refused; ZIP entries are extracted only up to the
// size the list gives plus a margin, and all of them up to a total.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "upgrade/Config.h"
#include "upgrade/RequestPoster.h"
#include "upgrade/UpdateFileList.h"

class UpdateServerClient {
  public:
    using ProgressFunction = RequestPoster::ProgressFunction;

    // `config` stays the caller's; `progress` may be null.
    UpdateServerClient(Config* config, ProgressFunction progress);

    // Appends the release's version components and its folders and files
    // (states 1 and 5).
    int GetFileList(UpdateFileList* list, std::vector<unsigned int>* remoteVersion);
    // On success *data holds the file's bytes (malloc'd, the caller's to
    // free) and *size their number.
    int GetFile(FileItem* item, unsigned char** data, uint32_t* size);
    // Fills each item's data and length from one archive, entries in the
    // items' order.
    int GetZipFile(std::vector<DownloadItem>* items);

  private:
    Config* config;
    ProgressFunction progress;
};
