/*
 * Resolves the system folder and the COM folder. A path set through SetSystemFolders wins, then an
 * environment variable, then a default; the COM folder falls back to the system folder. One mutex
 * guards the set paths.
 */
#include "platform/SystemFolders.h"

#include <mutex>

#include "platform/Environment.h"

namespace orv::platform {

namespace {

std::mutex g_lock;
std::string g_system;
std::string g_com;

std::string FromEnvironment(const char* name) { return StripTrailingSlashes(EnvValue(name)); }

}  // namespace

std::string SystemFolder() {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        // An empty set path counts as unset; the environment is read after the lock is released.
        if (!g_system.empty()) return g_system;
    }
    std::string folder = FromEnvironment("ORV_SYSTEM_FOLDER");
    return folder.empty() ? "/usr/local/lib/orv/system" : folder;
}

std::string SystemComFolder() {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (!g_com.empty()) return g_com;
    }
    std::string folder = FromEnvironment("ORV_SYSTEM_COM_FOLDER");
    return folder.empty() ? SystemFolder() : folder;
}

void SetSystemFolders(const std::string& system, const std::string& com) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_system = StripTrailingSlashes(system);
    g_com = StripTrailingSlashes(com);
}

}  // namespace orv::platform
