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
#include <functional>
#include <string>
#include <vector>

#include "upgrade/Config.h"
#include "upgrade/RequestPoster.h"
#include "upgrade/UpdateFileList.h"

namespace orv::platform {
class ZipArchive;
}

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
    // Receives a requested file of a ZIP answer in place of its item: entry
    // `index` of `archive`, to be extracted up to `limit` bytes (ZipError
    // from the archive may pass through), setting `written` to the bytes it
    // took. 0, or a code that ends the request with it.
    using FileSink =
        std::function<int(const DownloadItem& item, const orv::platform::ZipArchive& archive,
                          size_t index, uint64_t limit, uint64_t& written)>;

    // Fills each item's data and length from one archive, entries in the
    // items' order; with a sink, hands each entry to it instead. The answer
    // is decoded while it arrives: the archive is held once, its Base64 not
    // at all.
    int GetZipFile(std::vector<DownloadItem>* items, const FileSink& sink = nullptr);

  private:
    Config* config;
    ProgressFunction progress;
};
