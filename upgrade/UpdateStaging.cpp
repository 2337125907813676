/*
 * Builds a staging in a private folder under the download path and then publishes it under the
 * name "update". Prepare sweeps leftovers, creates the private folder with its two system
 * subfolders and opens the delete list exclusively. CollectFiles and then StageFolders add lines
 * to the in-memory delete list, and StageFolders writes and closes it. StageFile or StageEntry
 * then write each file through Stage, which checks its SHA-1 digest on disk, and Publish renames
 * the folder into place. Each failure logs a line prefixed by `who` and returns 8029; the
 * destructor removes a folder that was never published.
 */
#include "upgrade/UpdateStaging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "logging/Logger.h"
#include "platform/DataFolders.h"
#include "platform/Files.h"
#include "platform/TextCodec.h"
#include "platform/ZipArchive.h"
#include "upgrade/Sha1Hash.h"
#include "upgrade/UpgradeCodes.h"
#include "upgrade/UpgradeFileUtils.h"
#include "upgrade/UpgradeLog.h"

namespace {

// Appends to `out` rather than replacing it. Latin1 refuses any character above 0xFF and may leave
// `out` partly filled; for example L"é" (0xE9) becomes the single byte 0xE9. The other page goes
// through the codec, and `out` changes only when the whole conversion succeeds.
bool ToCodePage(const std::wstring& text, UpdateStaging::CodePage codePage, std::string& out) {
    if (codePage == UpdateStaging::CodePage::Latin1) {
        for (wchar_t c : text) {
            if (static_cast<uint32_t>(c) > 0xFF) return false;
            out.push_back(static_cast<char>(c));
        }
        return true;
    }
    orv::platform::TextCodec codec("CP852", "WCHAR_T");
    std::string converted;
    if (!codec.ConvertAll(text.data(), text.size() * sizeof(wchar_t), converted, text.size()))
        return false;
    out += converted;
    return true;
}

// A folder in either of these states is created in the staging; a local-only folder in the program
// folder is listed for deletion instead, and any other state is ignored.
bool Staged(int32_t state) { return state == kStateServerOnly || state == kStateSame; }

}  // namespace

UpdateStaging::UpdateStaging(Config* configuration, const wchar_t* caller, CodePage pageOfList)
    : config(configuration), who(caller), codePage(pageOfList) {}

// A staging that stopped early leaves its delete list unwritten and its
// private folder to no one: it goes at once rather than at a later start.
UpdateStaging::~UpdateStaging() {
    // Still open only when Prepare succeeded and StageFolders never ran, because StageFolders
    // closes it and sets -1.
    if (deleteListFd >= 0) ::close(deleteListFd);
    // Publish clears `work` on success, so only an unpublished private folder is removed here.
    if (!work.empty()) {
        const std::string native = NativePath(work);
        std::error_code ignored;
        if (!native.empty()) std::filesystem::remove_all(native, ignored);  // links not followed
    }
}

// Every failure yields the same code, 8029; `path` fills the format's %ls, and a format without
// one simply ignores it.
int UpdateStaging::Fail(const wchar_t* format, const std::wstring& path) {
    std::wstring line = who + L": " + format;
    UpgradeLog(kUpgradeLogError, line.c_str(), path.c_str());
    return kUpgrStagingFailed;
}

namespace {

constexpr char kWorkPrefix[] = "update.part-";

}  // namespace

// Private folders that earlier starts left when they were stopped or failed,
// and earlier stagings that a publication moved aside. Whoever holds the
// update lock is the only one building a staging.
void UpdateStaging::RemoveLeftovers(const std::wstring& downloadPath) {
    // A download path that cannot be converted to a native path means nothing is removed.
    const std::string downloadFolder = NativePath(downloadPath);
    if (downloadFolder.empty()) return;
    DIR* dir = opendir(downloadFolder.c_str());
    if (!dir) return;
    // Names are collected first and removed only after closedir, so the folder is not changed
    // while it is being listed.
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(dir))
        if (std::strncmp(entry->d_name, kWorkPrefix, sizeof kWorkPrefix - 1) == 0)
            names.push_back(entry->d_name);
    closedir(dir);
    for (const std::string& name : names) {
        std::error_code ignored;
        std::filesystem::remove_all(downloadFolder + "/" + name, ignored);  // links not followed
    }
}

int UpdateStaging::Prepare() {
    // `folder` is set before any check can fail, so every failure message can name it.
    std::wstring downloadPath = config->getDownloadPath();
    folder = downloadPath + L"update";
    const std::string prefix = NativePath(downloadPath + L"update.part-");
    if (NativePath(downloadPath).empty() || prefix.empty())
        return Fail(L"Nepodařilo se vytvořit složku '%ls'", folder);
    // Leftovers are swept before the new private folder exists, so the sweep cannot remove the
    // folder being built.
    RemoveLeftovers(downloadPath);
    const std::string native = orv::platform::MakeUniqueFolder(prefix);
    // chmod sets 0755 whatever mode MakeUniqueFolder used, and a failure here fails the whole
    // preparation.
    if (native.empty() || chmod(native.c_str(), 0755) != 0)
        return Fail(L"Nepodařilo se vytvořit složku '%ls'", folder);
    // The last six characters of the created path are its unique part; they are appended to the
    // wide prefix so that `work` names the same folder.
    std::string suffix = native.substr(native.size() - 6);
    work = downloadPath + L"update.part-" + std::wstring(suffix.begin(), suffix.end());
    if (mkdir((native + "/_ORV_UPGRADE_SYSTEM").c_str(), 0755) != 0) {
        return Fail(L"Nepodařilo se vytvořit složku update\\_ORV_UPGRADE_SYSTEM", L"");
    }
    if (mkdir((native + "/_ORV_UPGRADE_SYSTEM_COM").c_str(), 0755) != 0) {
        return Fail(L"Nepodařilo se vytvořit složku update\\_ORV_UPGRADE_SYSTEM_COM", L"");
    }
    // O_EXCL with O_NOFOLLOW makes the open fail if any file or link already has this name,
    // instead of writing through it.
    deleteListFd = open((native + "/._ORV_UPGRADE_delete").c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (deleteListFd < 0) {
        return Fail(L"Nepodařilo se vytvořit soubor update\\._ORV_UPGRADE_delete", L"");
    }
    // Clears the list so that a repeated Prepare starts from an empty one.
    deleteList.clear();
    return kUpgrOk;
}

int UpdateStaging::Publish() {
    std::string from = NativePath(work), to = NativePath(folder);
    if (work.empty() || from.empty() || to.empty())
        return Fail(L"Nepodařilo se vytvořit složku '%ls'", folder);
    // RENAME_NOREPLACE succeeds only when no "update" exists yet; EEXIST leads to the atomic
    // exchange below, and any other error fails.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        // An earlier staging, whose tool has ended: the two change places at
        // once, and the earlier one leaves under the private name.
        if (errno != EEXIST ||
            renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0)
            return Fail(L"Nepodařilo se vytvořit složku '%ls'", folder);
        // After the exchange `work` names the earlier staging, which goes to the trash. If that
        // fails, `work` is still cleared so the destructor leaves it alone, and its "update.part-"
        // name lets RemoveLeftovers sweep it at a later start.
        if (!DeleteDirectory(work.c_str(), false)) {
            work.clear();
            return Fail(L"Nepodařilo se smazat složku update", L"");
        }
    }
    work.clear();
    return kUpgrOk;
}

void UpdateStaging::AddDeleteLine(const std::wstring& path) {
    // A character the code page lacks would reach the tool as another name:
    // that one file stays installed, and the update goes on.
    std::string line;
    // `line` is local, so a refused name leaves no partial bytes in the list.
    if (!ToCodePage(path, codePage, line)) {
        UpgradeLog(kUpgradeLogInfo,
                   L"%ls: Cestu '%ls' nelze zapsat do souboru update\\._ORV_UPGRADE_delete; "
                   L"soubor nebude smaz\u00E1n.",
                   who.c_str(), path.c_str());
        ORVBrenmarHost::ThreadLogger(L"UpdateStaging")
            .WarnF(
                L"%ls: the delete list cannot hold the name '%ls'; it is left out and that "
                L"file is not deleted",
                who.c_str(), path.c_str());
        return;
    }
    // Every entry ends with CRLF.
    deleteList += line;
    deleteList += "\r\n";
}

int UpdateStaging::CollectFiles(const UpdateFileList& list, std::vector<DownloadItem>& downloads) {
    for (const FileItem& file : list.files) {
        // Files in these two states are downloaded, a local-only file in the program folder is
        // listed for deletion, and any other file is ignored.
        if (file.state == kStateServerOnly || file.state == kStateChanged) {
            downloads.emplace_back(file);
        } else if (file.state == kStateLocalOnly && file.location == kLocationProgramFolder) {
            AddDeleteLine(file.path);
        }
    }
    // An empty line closes the file section before StageFolders appends the folder lines, for
    // example "a.dll\r\n\r\nold\r\n".
    deleteList += "\r\n";
    return kUpgrOk;
}

int UpdateStaging::StageFolders(const UpdateFileList& list) {
    std::string root = NativePath(work);
    for (const DirItem& dir : list.folders) {
        if (Staged(dir.state)) {
            std::wstring relative = std::wstring(LocationStagingFolder(dir.location)) + dir.path;
            std::string narrow;
            // Refuses unsafe paths and paths that IsStagingLayoutPath reports, before anything is
            // created below the private folder.
            if (!IsSafeRelativePath(dir.path) || IsStagingLayoutPath(dir.location, dir.path) ||
                WideToUtf8(relative, narrow) != kUpgrOk ||
                !orv::platform::CreateFoldersBelow(root, narrow)) {
                return Fail(L"Nepodařilo se vytvořit složku %ls", folder + L"\\" + relative);
            }
        } else if (dir.state == kStateLocalOnly && dir.location == kLocationProgramFolder) {
            AddDeleteLine(dir.path);
        }
    }
    // Must follow CollectFiles, because the list is written and closed here and later lines are
    // never written. A close error counts, since a failed write may only show up at close. Setting
    // -1 keeps the destructor from closing the descriptor again, and a second call fails on the
    // closed descriptor.
    bool written = orv::platform::WriteAll(deleteListFd, deleteList.data(), deleteList.size());
    written = ::close(deleteListFd) == 0 && written;
    deleteListFd = -1;
    if (!written)
        return Fail(L"Nepodařilo se zapsat do souboru %ls", folder + L"\\._ORV_UPGRADE_delete");
    return kUpgrOk;
}

int UpdateStaging::Stage(const FileItem& item, const std::function<bool(int fd)>& fill) {
    std::wstring relative = std::wstring(LocationStagingFolder(item.location)) + item.path;
    // Messages name the file where the tool will find it.
    std::wstring target = folder + L"/" + ToForwardSlashes(relative);
    std::wstring written = work + L"/" + ToForwardSlashes(relative);
    std::string narrow;
    // Set by WriteFileBelow once the file exists; it chooses between the "write" and "create"
    // failure messages.
    bool created = false;
    if (!IsSafeRelativePath(item.path) || IsStagingLayoutPath(item.location, item.path) ||
        WideToUtf8(relative, narrow) != kUpgrOk ||
        !orv::platform::WriteFileBelow(NativePath(work), narrow, fill, &created)) {
        return Fail(
            created ? L"Nepodařilo se zapsat do souboru %ls" : L"Nepodařilo se vytvořit soubor %ls",
            target);
    }
    // The shared digest context stays held afterwards: a later check of the
    // installation still needs it.
    if (Sha1Hash::init() != kUpgrOk) {
        return Fail(L"Nepodařilo se inicializovat objekt pro kontrolni hash souboru %ls", target);
    }
    // The digest is computed from the file as it lies on disk rather than from the bytes in
    // memory, so a short or corrupted write is also caught.
    Sha1Hash digest;
    if (digest.calcFromFile(written) != kUpgrOk) {
        return Fail(L"Nepodařilo se spocitat kontrolni hash souboru %ls", target);
    }
    if (digest != item.hash) {
        // A file that failed its check must not reach the installation.
        unlink(NativePath(written).c_str());
        return Fail(L"Kontrolni hash souboru %ls neodpovida.", target);
    }
    return kUpgrOk;
}

int UpdateStaging::StageFile(const DownloadItem& item) {
    // Writes exactly `item.length` bytes from `item.data`.
    return Stage(item, [&](int fd) { return orv::platform::WriteAll(fd, item.data, item.length); });
}

int UpdateStaging::StageEntry(const FileItem& item, const orv::platform::ZipArchive& archive,
                              size_t index, uint64_t limit, uint64_t& written) {
    // Reset first, so a failure before extraction reports 0 bytes.
    written = 0;
    // A damaged entry is the archive's failure, not the disk's: it leaves
    // the write and is raised again for the request to report.
    std::exception_ptr damaged;
    // ZipError is caught inside the fill function, so WriteFileBelow sees an ordinary failure and
    // Stage logs it. The error is then raised again below, so the caller gets the exception rather
    // than 8029.
    int result = Stage(item, [&](int fd) {
        bool ok = true;
        try {
            archive.ExtractTo(index, limit, [&](const char* data, size_t size) {
                ok = ok && orv::platform::WriteAll(fd, data, size);
                written += size;
            });
        } catch (const orv::platform::ZipError&) {
            damaged = std::current_exception();
            return false;
        }
        return ok;
    });
    if (damaged) std::rethrow_exception(damaged);
    return result;
}
