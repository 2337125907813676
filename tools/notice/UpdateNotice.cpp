#include "tools/notice/UpdateNotice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "tools/notice/NoticeTexts.h"

namespace orv::tools {

namespace {

// The index is at the start; no need to read a large file to its end.
constexpr size_t kMaxReadBytes = 4096;

// False when the file cannot be opened as a regular file.
bool ReadStart(const std::string& path, std::string* text) {
    // Non-blocking, so that a FIFO in the file's place cannot stall us.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    char buffer[kMaxReadBytes];
    size_t done = 0;
    while (done < sizeof buffer) {
        const ssize_t n = read(fd, buffer + done, sizeof buffer - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    text->assign(buffer, done);
    return true;
}

}  // namespace

std::string HandOffFilePath(const std::string& dataRoot) {
    return dataRoot + "/Orv BrenmarHost/Update/runIE.txt";
}

std::optional<int> ReadLanguageIndex(const std::string& text) {
    std::istringstream in(text);
    int value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}

int RunUpdateNotice(const std::string& dataRoot, NoticeWindow& window) {
    if (dataRoot.empty()) return kNoDataRoot;
    std::string text;
    if (!ReadStart(HandOffFilePath(dataRoot), &text)) return kNoticeDone;
    const std::optional<int> language = ReadLanguageIndex(text);
    if (!language) return kNoLanguage;
    const NoticeText& words = NoticeTextFor(*language);
    return window.Show(words.caption, words.message) ? kNoticeDone : kNoticeNotShown;
}

}  // namespace orv::tools
