// Files for tests: a private temporary folder and whole-file reads and
// writes.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvtest {

// A fresh folder below the system's temporary folder, removed with
// everything in it when the object goes. A folder that cannot be made
// throws, so the test fails at once instead of writing below "/". A machine
// hive counts only in a folder nobody but its owner may write, so tests of
// one ask for 0755 rather than mkdtemp's 0700.
class TempFolder {
  public:
    explicit TempFolder(const std::string& prefix = "orv-test", mode_t mode = 0700) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make " + pattern);
        path_ = pattern;
        if (mode != 0700) chmod(path_.c_str(), mode);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A whole file, or empty text when it cannot be read: a log nothing was
// written to yet, or a file a test waits for. A file that should be there
// then fails the comparison that reads it.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Writes `bytes` as the whole file, making the folders above it; throws
// when it cannot, so that a test does not go on with a file it lacks. A
// path that ends in '/' names a folder, which is only made.
inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (!path.empty() && path.back() == '/') return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// Every path below `root`, as `root` is followed by it, with its mode from
// lstat: a link is listed, not followed.
inline std::map<std::string, mode_t> ModesBelow(const std::string& root) {
    std::map<std::string, mode_t> modes;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st {};
        lstat(entry.path().c_str(), &st);
        modes[entry.path().string().substr(root.size())] = st.st_mode;
    }
    return modes;
}

// True for anything at `path`, a dangling link included.
inline bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace orvtest
