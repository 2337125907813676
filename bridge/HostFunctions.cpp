/*
 * Implements the host's pseudo-library functions and checks each pointer a page hands in. A
 * thread-local pointer, set by HostCallMemory while a page's call runs, lets Room measure how many
 * bytes of that call's memory lie at an address, and IsText and CopyOut rely on it. LoadLibrary
 * passes installation to the global function caller, checks the stored names, then copies the
 * install folder out. FindHostFunction maps exact names to entry points, so a call message can
 * reach these functions as it would any library's.
 */
#include "bridge/HostFunctions.h"

#include <cstring>
#include <limits>
#include <map>

#include "bridge/CInvDataTypeAlloc.h"
#include "bridge/FunctionCaller.h"
#include "bridge/LibraryManager.h"
#include "host/HostException.h"
#include "host/JsonMessage.h"
#include "host/StdoutMessages.h"
#include "platform/SystemInfo.h"

namespace ORVBRENMARHOST_NAMESPACE {

const char* const kNativeHostVersion = "3.1.1.1";

namespace {

constexpr int kOk = 0;

// Null outside a page's call, which Room reads as a caller in C. Because it is thread_local, each
// worker thread sees only the memory of its own call.
thread_local const CInvDataTypeAlloc* t_callMemory = nullptr;

// Bytes that may be used at `address`: all for a caller in C, the rest of
// the block during a page's call; 0 for null or memory not the call's.
std::size_t Room(const void* address) {
    if (address == nullptr) return 0;
    if (t_callMemory == nullptr) return std::numeric_limits<std::size_t>::max();
    return t_callMemory->HostBytesAt(address);
}

// Accepts a string only when its terminating zero lies within its room. With room 4, "abc" and its
// zero pass, while four non-zero bytes give strnlen 4 and fail.
bool IsText(const char* text) {
    std::size_t room = Room(text);
    return room != 0 && strnlen(text, room) < room;
}

// *ioSize is checked first because it is written before the buffer is judged. A capacity of 3 for
// "abc" sets *ioSize to 4 and returns kHostMoreData, so the caller can retry with 4. A negative
// capacity counts as too small.
int CopyOut(const std::string& text, char* out, int* ioSize) {
    if (Room(ioSize) < sizeof(int)) return kHostBadParameter;
    const std::size_t room = Room(out);
    const int capacity = *ioSize;
    const std::size_t needed = text.size() + 1;
    *ioSize = static_cast<int>(needed);
    if (capacity < 0 || static_cast<std::size_t>(capacity) < needed) return kHostMoreData;
    if (room == 0) return kHostBadParameter;
    // A page may claim more room than its buffer has; the buffer decides.
    if (room < needed) return kHostMoreData;
    std::memcpy(out, text.c_str(), needed);
    return kOk;
}

// The library's free-buffer function and the function of its uninitialisation
// call are resolved now, so that a wrong name fails here with its reason and
// not after a call whose output depends on it. The host's own record has no
// use for either.
void CheckStoredNames(const std::string& library, const char* uninitCall,
                      const char* freeFunction) {
    if (IsHostLibrary(library)) return;
    if (*freeFunction != '\0') g_functionCaller->GetFunctionPointer(library, freeFunction);
    if (*uninitCall == '\0') return;
    JsonMessage request;
    // The stored text is parsed as an ordinary call message. It must name this very library and
    // some function, or kHostCinvEntrypoint is raised before anything is stored on the record.
    request.Parse(uninitCall);
    std::string refusal;
    if (request.libraryName != library)
        refusal = "the uninitialisation call names the library '" + request.libraryName + "'";
    else if (request.functionName.empty())
        refusal = "the uninitialisation call names no function";
    if (!refusal.empty())
        ThrowHostException(kHostCinvEntrypoint,
                           "function '" + request.functionName + "' in library '" + library +
                               "' was not found. Error message from cinv: " + refusal);
    g_functionCaller->GetFunctionPointer(library, request.functionName);
}

}  // namespace

int InitHost() {
    SendExtensionIDDirective();
    return kOk;
}

int LoadLibrary(const char* name, const char* configURL, char* outPath, int* ioSize,
                const char* uninitCall, const char* freeFunction) {
    if (!IsText(name) || !IsText(configURL) || Room(ioSize) < sizeof(int) || !IsText(uninitCall) ||
        !IsText(freeFunction))
        return kHostBadParameter;
    // AddLibrary raises on failure. If it returns and the library is still not loaded, the result
    // is kHostLibraryNotLoaded with *ioSize set to 0.
    g_functionCaller->AddLibrary(name, configURL);
    LibraryManager& manager = g_functionCaller->GetLibraryManager();
    LoadedLibrary* record = manager.IsLoaded(name) ? manager.GetRecord(name) : nullptr;
    if (record == nullptr) {
        *ioSize = 0;
        return kHostLibraryNotLoaded;
    }
    // The names are checked before the path is copied, and they are stored on the record only when
    // the copy succeeds. A kHostMoreData retry therefore has to pass them again.
    CheckStoredNames(name, uninitCall, freeFunction);
    int result = CopyOut(record->folder, outPath, ioSize);
    if (result != kOk) return result;
    record->uninitCall = uninitCall;
    record->freeFunctionName = freeFunction;
    return kOk;
}

int GetHostErrorString(int code, char* out, int* ioSize) {
    return CopyOut(HostErrorText(code), out, ioSize);
}

int GetNativeHostVersion(char* out, int* ioSize) {
    return CopyOut(kNativeHostVersion, out, ioSize);
}

int GetOsVersion(char* out, int* ioSize) {
    // Checked up front because *ioSize is cleared when the system name cannot be read.
    if (Room(ioSize) < sizeof(int)) return kHostBadParameter;
    auto name = orv::platform::OperatingSystemName();
    if (!name) {
        *ioSize = 0;
        return kHostInternal;
    }
    return CopyOut(*name, out, ioSize);
}

int GetSpVersion(char* out, int* ioSize) {
    // Linux has no service packs.
    return CopyOut("0", out, ioSize);
}

int GetUsbSupport(int* out) {
    if (Room(out) < sizeof(int)) return kHostBadParameter;
    *out = orv::platform::HasUsbHostController() ? 1 : 0;
    return kOk;
}

void* FindHostFunction(const std::string& name) {
    // Built once, on first use. Lookup is exact and case-sensitive, so any other spelling gives
    // null.
    static const std::map<std::string, void*> table = {
        {"InitHost", reinterpret_cast<void*>(&InitHost)},
        {"LoadLibrary", reinterpret_cast<void*>(&LoadLibrary)},
        {"GetHostErrorString", reinterpret_cast<void*>(&GetHostErrorString)},
        {"GetOsVersion", reinterpret_cast<void*>(&GetOsVersion)},
        {"GetSpVersion", reinterpret_cast<void*>(&GetSpVersion)},
        {"GetNativeHostVersion", reinterpret_cast<void*>(&GetNativeHostVersion)},
        {"GetUsbSupport", reinterpret_cast<void*>(&GetUsbSupport)},
    };
    auto it = table.find(name);
    return it == table.end() ? nullptr : it->second;
}

// Keeps the outer scope's memory so that the destructor restores it, and nested scopes unwind in
// reverse order.
HostCallMemory::HostCallMemory(const CInvDataTypeAlloc& memory) : previous(t_callMemory) {
    t_callMemory = &memory;
}

HostCallMemory::~HostCallMemory() { t_callMemory = previous; }

}  // namespace ORVBRENMARHOST_NAMESPACE
