// Helpers for the upgrade library's tests: a private home, stand-in programs,
// and the library's log read back as lines.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestEnvironment.h"
#include "support/TestFiles.h"
#include "support/UpgradeConfig.h"
#include "upgrade/UpgradeLog.h"

namespace orvtest {

// A home of the program's own, so that folders the library moves to the
// trash land in a temporary folder on the same file system as the test's
// trees, never in the user's trash. GLib reads both variables once, before
// any test runs.
struct PrivateHome {
    PrivateHome() {
        setenv("HOME", home.Path().c_str(), 1);
        setenv("XDG_DATA_HOME", home.File("data").c_str(), 1);
    }
    TempFolder home{"orv-upgrade"};
};
inline PrivateHome g_privateHome;

// Every file and folder below `root`, relative, folders with a trailing '/',
// sorted.
inline std::vector<std::string> TreeOf(const std::string& root) {
    std::vector<std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(root).string();
        if (it->is_directory() && !it->is_symlink()) rel += "/";
        out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A program standing in for the maintenance tool or the updater: it writes
// its name, its working folder and each argument on a line of its own to
// $ORV_STUB_RECORD. The same text serves as the updater's bytes.
constexpr const char kStubProgram[] =
    "#!/bin/sh\n"
    "{ echo \"$0\"; pwd; for a in \"$@\"; do echo \"$a\"; done; } > \"$ORV_STUB_RECORD.part\"\n"
    "mv \"$ORV_STUB_RECORD.part\" \"$ORV_STUB_RECORD\"\n";

inline std::string WriteStubProgram(const std::string& path) {
    WriteFile(path, kStubProgram);
    chmod(path.c_str(), 0755);
    return path;
}

// The lines a stub program recorded in `file`, once it has written them
// (empty after ten seconds); the file is removed for the next start.
inline std::vector<std::string> StubRecord(const std::string& file) {
    for (int i = 0; i < 1000 && !Exists(file); ++i) usleep(10000);
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::filesystem::remove(file);
    return lines;
}

// The memory log at DEBUG, emptied; its lines read back.
class LogCapture {
  public:
    LogCapture() {
        UpgradeLogSetLevel(kUpgradeLogDebug);
        UpgradeLogInit(nullptr);
        UpgradeLogClear();
    }
    ~LogCapture() { UpgradeLogClear(); }
    std::wstring Text() const { return UpgradeLogText(false); }
    // For failure messages; characters beyond one byte are cut.
    std::string Narrow() const {
        std::wstring text = Text();
        return std::string(text.begin(), text.end());
    }
    bool Contains(const std::wstring& part) const {
        return Text().find(part) != std::wstring::npos;
    }
};

}  // namespace orvtest
