// Shared by the fuzz targets: a log table that formats everything and keeps
// nothing, a private data root, and the check that stops a run.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#include "logging/LogOps.h"
#include "logging/Logger.h"
#include "support/TestFiles.h"

namespace orv::fuzz {

// Every level enabled, so the log lines built from fuzzed text are formatted
// in full; the writer reads the whole text so a missing terminator shows.
inline void InstallDiscardingLog() {
    static LogOps ops = [] {
        LogOps o{};
        o.create = [](const wchar_t*, void** handle) -> int {
            static int token;
            *handle = &token;
            return 1;
        };
        o.destroy = [](void*) {};
        auto enabled = [](void*) -> int { return 1; };
        o.isFatalEnabled = o.isErrorEnabled = o.isWarnEnabled = o.isInfoEnabled = o.isDebugEnabled =
            enabled;
        auto write = [](void*, const wchar_t* text) {
            volatile size_t length = text ? std::wcslen(text) : 0;
            (void)length;
        };
        o.fatal = o.error = o.warn = o.info = o.debug = write;
        return o;
    }();
    ORVBRENMARHOST_NAMESPACE::SetLogOps(&ops);
}

// A fresh folder below the system's temporary folder, removed at exit.
inline const std::string& Sandbox() {
    static const orvtest::TempFolder folder("orv-fuzz");
    return folder.Path();
}

// Points the host's data root at <sandbox>/data and returns it.
inline std::string UseSandboxDataRoot() {
    std::string root = Sandbox() + "/data";
    std::filesystem::create_directories(root);
    setenv("ORV_PROGRAMDATA", root.c_str(), 1);
    return root;
}

// For targets whose inputs end in threads that are still winding down when
// the next input runs: libFuzzer's leak check between inputs would take what
// such a thread's thread-local state still holds for leaks. Leaks are still
// looked for when the run ends. Called from LLVMFuzzerInitialize, before
// libFuzzer reads its flags.
inline void NoLeakCheckBetweenInputs(int* argc, char*** argv) {
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    static char flag[] = "-detect_leaks=0";
    args.push_back(flag);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
}

// A broken invariant: reported like a sanitizer finding, so the input is kept.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

}  // namespace orv::fuzz
