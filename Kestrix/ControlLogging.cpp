#include "Kestrix/ControlLogging.h"

#include <mutex>

#include "Kestrix/AxException.h"
#include "logging/FileLogger.h"
#include "logging/TrimLogFile.h"
#include "platform/DataFolders.h"

namespace orv::kestrix {

namespace {

constexpr unsigned kLogKeptBytes = 50000;

std::mutex g_setupMutex;
std::string g_logPath;     // set once, under g_setupMutex
LogOps g_controlLogOps{};  // the table the file logger was installed from
// The root logger lives as long as the process: host threads of released
// controls may still log after the last control has gone.
Logger* g_rootLogger = nullptr;

}  // namespace

void ConfigureControlLogging() {
    std::lock_guard<std::mutex> lock(g_setupMutex);
    if (!g_logPath.empty()) return;
    const std::string folder = orv::platform::ProductDataPath();
    if (folder.empty()) ThrowAxException(kAxLogPath, "Unable to get ProgramData path");
    orv::platform::CreateFolderTree(folder);
    const std::string path = folder + "/logax.txt";

    ORVBrenmarHost::TrimLogFile(path, kLogKeptBytes);
    ORVBrenmarHost::SetControlFormatting(true);
    FLOG_InitOps(&g_controlLogOps);
    FLOG_SetConfig(path.c_str(), FLOG_LEVEL_DEBUG, "");
    ORVBrenmarHost::SetLogOps(&g_controlLogOps);
    ORVBrenmarHost::SetLogPrefix(L"ORVBrenmarActiveX");
    g_rootLogger = new Logger(L".ORVBrenmarActiveX");
    g_logPath = path;
}

Logger& ControlRootLogger() {
    static Logger inert(nullptr);
    std::lock_guard<std::mutex> lock(g_setupMutex);
    return g_rootLogger ? *g_rootLogger : inert;
}

std::string ControlLogPath() {
    std::lock_guard<std::mutex> lock(g_setupMutex);
    return g_logPath;
}

}  // namespace orv::kestrix
