// The engine context and the record of every library that calls may use:
// the host itself under "ORVBrenmarHost" and each PKI library it has loaded.
#pragma once

#include <map>
#include <string>

#include "bridge/cinvoke/cinvoke.h"
#include "logging/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

class FunctionCaller;
class Logger;

// The name under which the host's own functions are called.
extern const char* const kHostLibraryName;

struct LoadedLibrary {
    CInvLibrary* handle = nullptr;  // null for the host
    std::string configURL;
    std::string folder;  // install folder with its trailing separator
    std::string uninitCall;
    std::string freeFunctionName;
    int appOk = 0;
    int moreData = 0;
    const void* module = nullptr;  // the loader's record of the module itself
};

// The PATH value last put into the environment.
extern std::string g_pathVariable;

bool IsHostLibrary(const std::string& name);
// Appends the directory of `path` to PATH.
void AddToPATHVariable(const std::string& path);

class LibraryManager {
  public:
    LibraryManager();
    virtual ~LibraryManager();
    LibraryManager(const LibraryManager&) = delete;
    LibraryManager& operator=(const LibraryManager&) = delete;

    bool Load(const std::string& name, const std::string& configURL, const std::string& folder,
              const std::string& mainFilePath, int appOk, int moreData);
    bool IsLoaded(const std::string& name) const;
    CInvLibrary* GetLibraryHandle(const std::string& name) const;
    // True when `entry` lies in the library's own module, not in one it
    // depends on.
    bool DefinesEntryPoint(const std::string& name, const void* entry) const;
    // True when `entry` is code: an export that is a variable would be
    // jumped into as if it were a function.
    static bool IsFunctionEntry(const void* entry);
    // The record of a library, null when there is none.
    LoadedLibrary* GetRecord(const std::string& name);
    // Runs each loaded library's uninitialisation call through `caller`; the
    // first failure ends the loop and is raised.
    void UnInitialize(FunctionCaller& caller);

    CInvContext* GetContext() const { return context; }

  private:
    using Records = std::map<std::string, LoadedLibrary*>;
    Records::iterator UnLoad(Records::iterator position);

    CInvContext* context = nullptr;
    Records libraries;
    Logger* logger;
};

}  // namespace ORVBRENMARHOST_NAMESPACE
