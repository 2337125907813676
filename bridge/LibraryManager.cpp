/*
 * Keeps the engine context and a map from library name to an owned LoadedLibrary record. Libraries
 * are loaded through the engine and all of them are unloaded when the manager is destroyed. The
 * constructor creates the context and then records the host itself with a null handle, so IsLoaded
 * holds for kHostLibraryName without any module. Load adds the library's folder to PATH before the
 * engine opens the main file, and keeps the loader's module record so that DefinesEntryPoint and
 * IsFunctionEntry can check an address before it is called. The destructor unloads every record
 * and only then deletes the context.
 */
#include "bridge/LibraryManager.h"

#include <dlfcn.h>
#include <link.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "bridge/FunctionCaller.h"
#include "host/HostException.h"
#include "host/JsonMessage.h"
#include "host/TextUtils.h"
#include "httpclient/SystemProxy.h"
#include "logging/FileLogger.h"
#include "logging/Logger.h"
#include "platform/Environment.h"

namespace ORVBRENMARHOST_NAMESPACE {

const char* const kHostLibraryName = "ORVBrenmarHost";
std::string g_pathVariable;

namespace {

std::string EngineText(CInvContext* context) {
    // A null context, or one with no message, gives empty text.
    const char* text = context ? cinv_context_get_error_message(context) : nullptr;
    return text ? ConvertToUTF8(text, "char") : std::string();
}

// The loader's record of a module that is loaded already.
const void* LoadedModule(const std::string& path) {
    // With RTLD_NOLOAD, dlopen returns a handle only for a module that is already loaded and never
    // loads one. The dlclose below drops only the reference that this call added.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    struct link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) map = nullptr;
    dlclose(handle);
    // The link_map is the same value that dladdr1 with RTLD_DL_LINKMAP reports for addresses in
    // this module, and DefinesEntryPoint compares the two.
    return map;
}

}  // namespace

bool IsHostLibrary(const std::string& name) { return name == kHostLibraryName; }

void AddToPATHVariable(const std::string& path) {
    std::string directory = GetDirectoryPath(path.c_str());
    // An empty entry would put the working directory on PATH.
    if (directory.empty()) return;
    // PATH is re-read on each call, so changes made elsewhere are kept. When PATH is unset, the
    // previous g_pathVariable value is extended instead.
    if (orv::platform::EnvIsSet("PATH")) g_pathVariable = orv::platform::EnvValue("PATH");
    g_pathVariable += ":" + directory;
    if (!orv::platform::SetEnvValue("PATH", g_pathVariable))
        ThrowHostException(kHostLibraryPath,
                           "AddToPATHVariable: SetEnvironmentVariable 'PATH=" + g_pathVariable +
                               "' failed with error: " + std::to_string(errno));
}

LibraryManager::LibraryManager() : logger(new Logger(L"LibraryManager")) {
    context = cinv_context_create();
    if (context == nullptr) {
        // The logger is deleted by hand because a constructor that throws never runs the
        // destructor.
        delete logger;
        ThrowHostException(kHostCinvContextCreate,
                           "LibraryManager(): CInvContex not created. Error message from cinv: ");
    }
    // Load skips the engine for the host name, so this only adds a record whose handle and module
    // stay null.
    Load(kHostLibraryName, "", "", "", 0, kHostMoreData);
}

LibraryManager::~LibraryManager() {
    // UnLoad returns the iterator that follows the erased entry, so the loop advances without
    // touching the erased element.
    for (auto it = libraries.begin(); it != libraries.end();) it = UnLoad(it);
    if (!cinv_context_delete(context))
        logger->ErrorF(L"~LibraryManager(): CInvContex not deleted. Error message from cinv: %ls",
                       Wide(EngineText(context)).c_str());
    delete logger;
}

bool LibraryManager::Load(const std::string& name, const std::string& configURL,
                          const std::string& folder, const std::string& mainFilePath, int appOk,
                          int moreData) {
    logger->InfoF(L"Load: library: '%ls' from URL: '%ls'", Wide(name).c_str(),
                  Wide(ORVHttpClientLib::RedactUrl(configURL)).c_str());
    // An already-loaded name returns before PATH or the record are touched, so a second Load with
    // other arguments keeps the first record.
    if (IsLoaded(name)) {
        logger->Info(L"Load: this library already loaded, returning TRUE");
        return true;
    }
    CInvLibrary* handle = nullptr;
    if (!IsHostLibrary(name)) {
        logger->InfoF(L"Load(): trying to add path '%ls' to the system PATH variable.",
                      Wide(folder).c_str());
        AddToPATHVariable(folder);
        logger->Info(L"Load(): loading library...");
        // The library's constructors run now; one that ends the process
        // must find the lines so far on disk.
        FLOG_Flush();
        handle = cinv_library_create(context, mainFilePath.c_str());
        // On failure nothing is recorded, but PATH keeps the folder that was already added.
        if (handle == nullptr)
            ThrowHostException(kHostCinvLibraryCreate,
                               "Load: unable to load library: '" + mainFilePath +
                                   "'. Error message from cinv: " + EngineText(context));
    }
    auto record = new LoadedLibrary;
    record->handle = handle;
    record->appOk = appOk;
    record->moreData = moreData;
    record->folder = folder;
    record->configURL = configURL;
    // The module is looked up only for a real handle, so for the host DefinesEntryPoint is always
    // false.
    if (handle != nullptr) record->module = LoadedModule(mainFilePath);
    // A record left over from a failed load is replaced.
    delete libraries[name];
    // operator[] in the delete above inserts a null entry for a new name, and deleting null does
    // nothing, so this assignment handles a new name and a replaced one alike.
    libraries[name] = record;
    logger->Info(L"Load: library loaded");
    return true;
}

bool LibraryManager::IsLoaded(const std::string& name) const {
    auto it = libraries.find(name);
    // A record with a null handle counts as loaded only for the host. Any other such record is
    // left from a failed load.
    return it != libraries.end() && (IsHostLibrary(name) || it->second->handle != nullptr);
}

CInvLibrary* LibraryManager::GetLibraryHandle(const std::string& name) const {
    auto it = libraries.find(name);
    return it == libraries.end() ? nullptr : it->second->handle;
}

bool LibraryManager::DefinesEntryPoint(const std::string& name, const void* entry) const {
    auto it = libraries.find(name);
    // A library with no module record, the host included, never claims an entry point.
    if (it == libraries.end() || it->second->module == nullptr) return false;
    Dl_info info;
    void* owner = nullptr;
    // dladdr1 with RTLD_DL_LINKMAP reports the link_map of the module that contains `entry`.
    // Equality means the address is in this library and not in one of its dependencies.
    if (dladdr1(entry, &info, &owner, RTLD_DL_LINKMAP) == 0) return false;
    return owner == it->second->module;
}

namespace {

struct SegmentSearch {
    std::uintptr_t address;
    bool executable;
};

int FindExecutableSegment(struct dl_phdr_info* module, size_t, void* data) {
    auto* search = static_cast<SegmentSearch*>(data);
    for (ElfW(Half) i = 0; i < module->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = module->dlpi_phdr[i];
        // Only loaded segments with the execute flag can hold code.
        if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X)) continue;
        const std::uintptr_t start = module->dlpi_addr + segment.p_vaddr;
        // Subtracting first avoids overflow in start + p_memsz. For example, with start 0x1000 and
        // size 0x200, 0x11ff matches and 0x1200 does not.
        if (search->address >= start && search->address - start < segment.p_memsz) {
            search->executable = true;
            // Returning non-zero stops dl_iterate_phdr from visiting further modules.
            return 1;
        }
    }
    return 0;
}

}  // namespace

bool LibraryManager::IsFunctionEntry(const void* entry) {
    Dl_info info;
    void* found = nullptr;
    // A result of 0 means the address lies in no loaded module, so it cannot be code.
    if (dladdr1(entry, &info, &found, RTLD_DL_SYMENT) == 0) return false;
    if (const auto* symbol = static_cast<const ElfW(Sym)*>(found)) {
        const auto type = ELF64_ST_TYPE(symbol->st_info);
        if (type == STT_FUNC || type == STT_GNU_IFUNC) return true;
        // Hand-written assembly often leaves its labels untyped: such an
        // export is code when it lies in an executable segment.
        if (type != STT_NOTYPE) return false;
    }
    // An indirect function resolves to code that no export covers: that
    // code must at least lie in an executable segment.
    SegmentSearch search{reinterpret_cast<std::uintptr_t>(entry), false};
    // Reached for untyped symbols and for addresses with no symbol. search.executable stays false
    // unless some module's executable segment contains the address.
    dl_iterate_phdr(FindExecutableSegment, &search);
    return search.executable;
}

LoadedLibrary* LibraryManager::GetRecord(const std::string& name) {
    auto it = libraries.find(name);
    return it == libraries.end() ? nullptr : it->second;
}

void LibraryManager::UnInitialize(FunctionCaller& caller) {
    for (auto& [name, record] : libraries) {
        std::string uninitCall = record->uninitCall;
        // The host, libraries that are not loaded, and libraries with no uninit call are skipped.
        if (!IsLoaded(name) || IsHostLibrary(name) || uninitCall.empty()) continue;
        JsonMessage request;
        request.Parse(uninitCall);
        // The call belongs to this library; one naming another is not run.
        if (request.libraryName != name) {
            logger->ErrorF(
                L"UnInitialize(): the uninit call of the '%ls' library names the "
                L"library '%ls'; not called.",
                Wide(name).c_str(), Wide(request.libraryName).c_str());
            continue;
        }
        logger->DebugF(L"UnInitialize(): calling the uninit function of the '%ls' library.",
                       Wide(name).c_str());
        JsonMessage response;
        long long result = caller.CallFunctionCInvoke(request, response);
        // Success is the appOk value given to Load. Any other result throws, and the libraries
        // after this one in name order are not uninitialised.
        if (result != record->appOk)
            ThrowHostException(kHostLibraryUninit,
                               "Failed to uninit library: '" + name +
                                   "', error number: " + std::to_string(result));
    }
}

LibraryManager::Records::iterator LibraryManager::UnLoad(Records::iterator position) {
    const std::string& name = position->first;
    LoadedLibrary* record = position->second;
    // The host and failed loads have no engine handle to delete, but their records are still freed
    // below.
    if (IsLoaded(name) && !IsHostLibrary(name)) {
        // Runs at shutdown only: a module that will not unload is reported
        // and the shutdown goes on. Its destructors run here, after the
        // lines so far are on disk.
        FLOG_Flush();
        if (!cinv_library_delete(context, record->handle))
            logger->ErrorF(L"Unload(): library not deleted. Error message from cinv: %ls",
                           Wide(EngineText(context)).c_str());
        else
            logger->InfoF(L"UnLoad: disconnecting library %ls", Wide(name).c_str());
    }
    // The record is freed even when the engine refused to unload, and its entry is erased right
    // after, so no entry points at freed memory.
    delete record;
    // erase returns the following iterator, which the destructor's loop relies on.
    return libraries.erase(position);
}

}  // namespace ORVBRENMARHOST_NAMESPACE
