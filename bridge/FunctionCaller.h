// The one object that turns a parsed "call" into a call of a native function
// and fills the response. Calls come one at a time from the receiver's worker
// thread; nothing here is locked.
#pragma once

#include <json/value.h>

#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge/LibraryManager.h"
#include "bridge/cinvoke/cinvoke.h"
#include "logging/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

class CInvDataTypeAlloc;
class JsonMessage;
class Logger;

class FunctionCaller {
  public:
    FunctionCaller();
    virtual ~FunctionCaller();
    FunctionCaller(const FunctionCaller&) = delete;
    FunctionCaller& operator=(const FunctionCaller&) = delete;

    // Fills `response` from the template and the call's results; returns the
    // function's result (0 for return kinds that are no integer). Raises
    // HostException.
    long long CallFunctionCInvoke(JsonMessage& request, JsonMessage& response);
    // Installs (when needed) and loads a library from its signed configuration.
    void AddLibrary(const std::string& name, const std::string& configURL);
    void CallFreeBufferFunction(const std::string& library, const std::string& functionName,
                                void* buffer);
    // Null when nothing can be resolved.
    void* GetFunctionPointer(const std::string& library, const std::string& function);
    // Never null; raises kHostCinvFunctionCreate.
    CInvFunction* GetFunctionSignature(const std::vector<std::string>& paramTypes,
                                       const std::string& returnType,
                                       const Json::Value& paramValues, CInvDataTypeAlloc& alloc,
                                       void*& returnStorage, void**& args);

    LibraryManager& GetLibraryManager() { return libraryManager; }

    // A page can ask for any number of distinct signatures: past this many
    // the least recently used one is dropped (and made again when asked for).
    static constexpr std::size_t kMaxCachedSignatures = 1024;
    std::size_t CachedSignatureCount() const { return signatureCache.size(); }

  private:
    void Invoke(CInvFunction* function, void* entry, void* returnStorage, void** args,
                const std::string& library, const std::string& functionName,
                bool translateExceptions);

    // Most recently used first; the map finds a signature's place in the list.
    using SignatureList = std::list<std::pair<std::string, CInvFunction*>>;
    SignatureList signatureOrder;
    std::unordered_map<std::string, SignatureList::iterator> signatureCache;
    std::map<std::pair<std::string, std::string>, void*> entryPointCache;
    LibraryManager libraryManager;
    Logger* logger;
};

// The one function caller of the process; null outside its lifetime.
extern FunctionCaller* g_functionCaller;

void CreateFunctionCaller();
void DestroyFunctionCaller();

}  // namespace ORVBRENMARHOST_NAMESPACE
