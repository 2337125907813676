#include "upgrade/UpdateStaging.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ZipArchive.h"
#include "upgrade/Sha1Hash.h"
#include "upgrade/UpgradeCodes.h"
#include "upgrade/UpgradeFileUtils.h"
#include "upgrade/UpgradeLog.h"

namespace {

bool ToCodePage(const std::wstring& text, UpdateStaging::CodePage codePage, std::string& out) {
    if (codePage == UpdateStaging::CodePage::Latin1) {
        for (wchar_t c : text) {
            if (static_cast<uint32_t>(c) > 0xFF) return false;
            out.push_back(static_cast<char>(c));
        }
        return true;
    }
    iconv_t cd = iconv_open("CP852", "WCHAR_T");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string buffer(text.size() + 4, '\0');
    char* in = reinterpret_cast<char*>(const_cast<wchar_t*>(text.data()));
    size_t inLeft = text.size() * sizeof(wchar_t);
    char* dst = buffer.data();
    size_t outLeft = buffer.size();
    bool ok = iconv(cd, &in, &inLeft, &dst, &outLeft) != static_cast<size_t>(-1) && inLeft == 0;
    iconv_close(cd);
    if (ok) out.append(buffer.data(), buffer.size() - outLeft);
    return ok;
}

bool Staged(int32_t state) { return state == kStateServerOnly || state == kStateSame; }

}  // namespace

UpdateStaging::UpdateStaging(Config* configuration, const wchar_t* caller, CodePage pageOfList)
    : config(configuration), who(caller), codePage(pageOfList) {}

// A staging that stopped early leaves its delete list unwritten.
UpdateStaging::~UpdateStaging() {
    if (deleteListFd >= 0) ::close(deleteListFd);
}

int UpdateStaging::Fail(const wchar_t* format, const std::wstring& path) {
    std::wstring line = who + L": " + format;
    UpgradeLog(kUpgradeLogError, line.c_str(), path.c_str());
    return kUpgrStagingFailed;
}

int UpdateStaging::Prepare() {
    folder = config->getDownloadPath() + L"update";
    std::string native = NativePath(folder);
    if (native.empty()) return Fail(L"Nepodařilo se vytvořit složku '%ls'", folder);
    if (mkdir(native.c_str(), 0755) != 0) {
        if (errno != EEXIST) return Fail(L"Nepodařilo se vytvořit složku '%ls'", folder);
        // Every update starts from an empty folder.
        if (!DeleteDirectory(folder.c_str(), false)) {
            return Fail(L"Nepodařilo se smazat složku update", L"");
        }
        if (mkdir(native.c_str(), 0755) != 0) {
            return Fail(L"Nepodařilo se vytvořit složku '%ls'", folder);
        }
    }
    if (mkdir((native + "/_ORV_UPGRADE_SYSTEM").c_str(), 0755) != 0) {
        return Fail(L"Nepodařilo se vytvořit složku update\\_ORV_UPGRADE_SYSTEM", L"");
    }
    if (mkdir((native + "/_ORV_UPGRADE_SYSTEM_COM").c_str(), 0755) != 0) {
        return Fail(L"Nepodařilo se vytvořit složku update\\_ORV_UPGRADE_SYSTEM_COM", L"");
    }
    deleteListFd = open((native + "/._ORV_UPGRADE_delete").c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (deleteListFd < 0) {
        return Fail(L"Nepodařilo se vytvořit soubor update\\._ORV_UPGRADE_delete", L"");
    }
    deleteList.clear();
    return kUpgrOk;
}

int UpdateStaging::AddDeleteLine(const std::wstring& path) {
    // A character the code page lacks would reach the tool as another name.
    if (!ToCodePage(path, codePage, deleteList)) {
        return Fail(L"Nepodařilo se zapsat do souboru update\\._ORV_UPGRADE_delete (%ls)", path);
    }
    deleteList += "\r\n";
    return kUpgrOk;
}

int UpdateStaging::CollectFiles(const UpdateFileList& list, std::vector<DownloadItem>& downloads) {
    for (const FileItem& file : list.files) {
        if (file.state == kStateServerOnly || file.state == kStateChanged) {
            downloads.emplace_back(file);
        } else if (file.state == kStateLocalOnly && file.location == kLocationProgramFolder) {
            int result = AddDeleteLine(file.path);
            if (result != kUpgrOk) return result;
        }
    }
    deleteList += "\r\n";
    return kUpgrOk;
}

int UpdateStaging::StageFolders(const UpdateFileList& list) {
    std::string root = NativePath(folder);
    for (const DirItem& dir : list.folders) {
        if (Staged(dir.state)) {
            std::wstring relative = std::wstring(LocationStagingFolder(dir.location)) + dir.path;
            std::string narrow;
            if (!IsSafeRelativePath(dir.path) || WideToUtf8(relative, narrow) != kUpgrOk ||
                !orv::platform::CreateFoldersBelow(root, narrow)) {
                return Fail(L"Nepodařilo se vytvořit složku %ls", folder + L"\\" + relative);
            }
        } else if (dir.state == kStateLocalOnly && dir.location == kLocationProgramFolder) {
            int result = AddDeleteLine(dir.path);
            if (result != kUpgrOk) return result;
        }
    }
    bool written = WriteAllBytes(deleteListFd, deleteList.data(), deleteList.size());
    written = ::close(deleteListFd) == 0 && written;
    deleteListFd = -1;
    if (!written)
        return Fail(L"Nepodařilo se zapsat do souboru %ls", folder + L"\\._ORV_UPGRADE_delete");
    return kUpgrOk;
}

int UpdateStaging::StageFile(const DownloadItem& item) {
    std::wstring relative = std::wstring(LocationStagingFolder(item.location)) + item.path;
    std::wstring target = folder + L"/" + ToForwardSlashes(relative);
    std::string narrow;
    bool created = false;
    if (!IsSafeRelativePath(item.path) || WideToUtf8(relative, narrow) != kUpgrOk ||
        !orv::platform::WriteFileBelow(NativePath(folder), narrow,
                                       reinterpret_cast<const char*>(item.data), item.length,
                                       &created)) {
        return Fail(
            created ? L"Nepodařilo se zapsat do souboru %ls" : L"Nepodařilo se vytvořit soubor %ls",
            target);
    }
    // The shared digest context stays held afterwards: a later check of the
    // installation still needs it.
    if (Sha1Hash::init() != kUpgrOk) {
        return Fail(L"Nepodařilo se inicializovat objekt pro kontrolni hash souboru %ls", target);
    }
    Sha1Hash written;
    if (written.calcFromFile(target) != kUpgrOk) {
        return Fail(L"Nepodařilo se spocitat kontrolni hash souboru %ls", target);
    }
    if (written != item.hash) {
        // A file that failed its check must not reach the installation.
        unlink(NativePath(target).c_str());
        return Fail(L"Kontrolni hash souboru %ls neodpovida.", target);
    }
    return kUpgrOk;
}
