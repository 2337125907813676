// Shared by the update targets: the stand-in transport's queue, a private
// installation (program folder, system folders, download folder, schemas)
// with the upgrade library configured over it, the answers as the update
// server frames them, and the checks of what a run left on disk.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/SystemFolders.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"
#include "support/UpgradeConfig.h"
#include "upgrade/ORVUPGR.h"

namespace orv::fuzz {

// StandInCurl.cpp: bodies for the next requests; the last one answers every
// request after it.
void QueueAnswer(std::string body);
void ClearAnswers();
size_t AnswersLeft();

// The installation below the sandbox; folders end in '/'.
struct UpdateSandbox {
    std::string program, system, systemCom, download;

    // `installed`: relative path -> bytes, "LOC/..." for the system folders
    // ("system/", "com/"); a path ending in '/' is a folder.
    explicit UpdateSandbox(const std::map<std::string, std::string>& installed) {
        const std::string root = Sandbox();
        program = root + "/program/";
        system = root + "/system/";
        systemCom = root + "/com/";
        download = root + "/download/";
        for (const std::string& folder : {program, system, systemCom, download, root + "/home/"})
            std::filesystem::create_directories(folder);
        for (const auto& [path, bytes] : installed) {
            const std::string full = root + "/" + path;
            if (path.back() == '/') {
                std::filesystem::create_directories(full);
                continue;
            }
            orvtest::WriteFile(full, bytes);
        }
        // Whatever is deleted goes to a trash of the sandbox's own.
        setenv("HOME", (root + "/home").c_str(), 1);
        setenv("XDG_DATA_HOME", (root + "/home/data").c_str(), 1);
        orv::platform::SetSystemFolders(system, systemCom);

        Config config = orvtest::MakeConfig(orvtest::Wide(program), orvtest::Wide(download),
                                            "http://127.0.0.1:9/cgi-bin/upgradeapp.cgi");
        config.setAgentName(L"ORV_UPGRADE");
        if (ORVUPGR_SetConfig(config) != 0 || ORVUPGR_Init(1) != 0) Fail("upgrade library set-up");
        // Every log line is formatted, from whatever the answer said.
        ORVUPGR_SetLogLevel(3);
        before = Outside(Tree(root));
    }

    // Every file and folder below `folder`, relative, folders with a
    // trailing '/', with the bytes of files; links are refused.
    static std::map<std::string, std::string> Tree(const std::string& folder) {
        std::map<std::string, std::string> tree;
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            const std::string path = it->path().string();
            struct stat st {};
            if (lstat(path.c_str(), &st) != 0) continue;
            const std::string relative = path.substr(folder.size() + 1);
            if (S_ISLNK(st.st_mode)) Fail("a link was created");
            if (S_ISDIR(st.st_mode))
                tree[relative + "/"];
            else
                tree[relative] = orvtest::ReadFile(path);
        }
        return tree;
    }

    // Outside the staging the sandbox is as it was: the download folder
    // holds nothing but the staging (the published "update", or a private
    // "update.part-..." still being built) and the update lock a library may
    // hold there. Returns what the staging holds, and empties the download
    // folder but for the lock.
    std::map<std::string, std::string> CheckAndTakeStaging() {
        const std::string folder = "download/";
        std::map<std::string, std::string> staged;
        std::map<std::string, std::string> rest = Tree(Sandbox());
        for (auto it = rest.begin(); it != rest.end();) {
            if (it->first.size() <= folder.size() || !it->first.starts_with(folder)) {
                ++it;
                continue;
            }
            const std::string inside = it->first.substr(folder.size());
            const std::string top = inside.substr(0, inside.find('/'));
            const bool staging = top == "update" || top.starts_with("update.part-");
            if (!staging && inside != "update.lock") {
                std::fprintf(stderr, "beside the staging: %s\n", it->first.c_str());
                Fail("something was written beside the staging");
            }
            if (staging && inside.size() > top.size() + 1)
                staged[inside.substr(top.size() + 1)] = it->second;
            it = rest.erase(it);
        }
        if (Outside(std::move(rest)) != before) Fail("something outside the staging changed");
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(download, ignored))
            if (entry.path().filename() != "update.lock")
                std::filesystem::remove_all(entry.path(), ignored);
        std::filesystem::remove_all(Sandbox() + "/home/data", ignored);
        return staged;
    }

    // The tree without the sandbox's home, where the trash lives.
    static std::map<std::string, std::string> Outside(std::map<std::string, std::string> tree) {
        std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with("home/"); });
        return tree;
    }

    std::map<std::string, std::string> before;
};

// With ORV_FUZZ_TRACE set, a run's result and the library's log go to
// stderr, to see how far an input gets.
inline void Trace(const char* step, int result) {
    static const bool on = orvtest::Env("ORV_FUZZ_TRACE").has_value();
    if (!on) return;
    std::wstring log;
    ORVUPGR_GetLog(&log, 1);
    std::string text;
    for (wchar_t c : log) text += c < 0x80 ? static_cast<char>(c) : '?';
    std::fprintf(stderr, "%s: %d\n%s\n", step, result, text.c_str());
}

}  // namespace orv::fuzz
