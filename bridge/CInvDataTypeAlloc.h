// Marshalling of one library call: C type strings and JSON values become the
// engine's format letters and argument memory, and the memory the function
// left behind becomes "returnVal" and "outParamsVal". The object owns every
// block it allocates and frees them all when it is destroyed.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logging/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

class FunctionCaller;
class JsonMessage;
class LibraryManager;
class Logger;

struct TypeInfo {
    int size;
    std::string letter;  // empty: the type cannot be passed by value
};

// One parsed C type string such as "unsigned long*" or "char[#2]".
struct ParamType {
    std::string text;
    std::string letter;
    std::string baseType;
    int elementSize = 0;
    std::size_t arrayLength = 0;
    int lengthArgIndex = 0;  // k of "[#k]", 1-based; 0 when absent
    bool isArray = false;
    bool hasSignKeyword = false;
    bool isUnsigned = false;
    int pointerDepth = 0;
};

// One parsed output definition such as "p3 int* int".
struct ParamDef {
    std::string definition;
    std::string outputKind;  // "string", "int", "long" or "address"
    ParamType type;
    int paramIndex = -1;  // 1-based; -1 for a one-word definition
};

struct AllocRecord {
    void* block;
    std::wstring description;
    std::size_t bytes = 0;
    bool handedOver = false;  // the response holds the block now
    bool pageData = false;    // holds what the page sent
};

class CInvDataTypeAlloc {
  public:
    // `caller` performs the free-buffer calls; without one none is made.
    explicit CInvDataTypeAlloc(LibraryManager* libraryManager, FunctionCaller* caller = nullptr);
    virtual ~CInvDataTypeAlloc();
    CInvDataTypeAlloc(const CInvDataTypeAlloc&) = delete;
    CInvDataTypeAlloc& operator=(const CInvDataTypeAlloc&) = delete;

    // Allocates and fills one argument per type; returns one format letter
    // per parameter. `args` is left untouched when there are no parameters.
    std::string SetParams(const std::vector<std::string>& types, const Json::Value& values,
                          void**& args);
    // Allocates the return storage (none for void) and returns its letter.
    // The return type is also checked as an output definition here, so a
    // type that could not be read back fails before the function runs.
    std::string GetReturnFormat(const std::string& returnType, void*& storage);
    // Writes "returnVal" and returns the number compared with the library's
    // APP_OK and MORE_DATA (0 for kinds other than "int" and "long").
    long long GetReturnVal(JsonMessage& response, void* storage);
    // Writes "outParamsVal" and hands library-allocated blocks to the
    // library's free-buffer function, each block once.
    void GetOutParamsVal(JsonMessage& response, void** args, const std::string& library);

    // The MORE_DATA buffer: the last output definition whose type is an
    // array. False when there is none.
    bool FindArrayOutParam(JsonMessage& request, ParamDef& result);
    // The length the library wrote through the definition's length argument
    // (a one-level pointer or an array of this call); also stored as the
    // definition's array length. Raises kHostOutputTypeParse for any other argument.
    std::size_t ReadArrayLength(ParamDef& definition);
    // Replaces the MORE_DATA buffer by one of the size the library reported.
    // False (nothing changed) when the call gives no sound buffer and length
    // argument to work with.
    bool PrepareRetryBuffer(JsonMessage& request, void** args);

    // Bytes of this call's host memory from `address` to the end of the
    // block it lies in; 0 when it lies in none.
    std::size_t HostBytesAt(const void* address) const;
    // True when `address` lies in, or just past, any block this call made
    // (arguments at every depth, their slots, the return storage, a
    // replaced retry buffer): such memory is never the library's to free.
    bool IsHostMemory(const void* address) const;
    // Bytes of any block of this call from `address` to its end.
    std::size_t HostBlockBytesAt(const void* address) const;

    // The largest block one argument may have, in bytes ("MaxArgumentSize").
    static std::size_t MaxArgumentBytes();

    // The pointer that goes into the argument array (or the return storage).
    void* AllocInputType(ParamType& type, bool copyValue, const Json::Value& value);

    ParamType ParseDataType(const std::string& text);
    ParamDef ParseOutputType(const std::string& definition);

  private:
    // What the host allocated for one argument: a chain of `slots` pointer
    // slots whose last one points to `terminal`.
    struct ArgInfo {
        ParamType type;
        std::vector<void*> slots;
        void* terminal = nullptr;       // host block, or null when not the host's
        std::size_t terminalBytes = 0;  // size of the host block
        bool terminalIsHost = false;    // the last slot points to host memory
        bool terminalReadable = false;  // the last slot's target may be read
        void* pageAddress = nullptr;    // what the page put into the last slot
    };

    // The C types a page may name.
    static const std::map<std::string, TypeInfo>& TypeTable();
    void* AllocMemory(std::size_t count, std::size_t size, const std::wstring& description);
    void* AllocArgument(ParamType& type, bool copyValue, const Json::Value& value, ArgInfo& info);
    // One per kind of type: an array, a pointer, a value.
    void* AllocArray(const ParamType& type, bool copy, const Json::Value& value, ArgInfo& info);
    void* AllocPointer(const ParamType& type, bool copy, const Json::Value& value, ArgInfo& info);
    void* AllocValue(const ParamType& type, bool copyValue, const Json::Value& value,
                     ArgInfo& info);
    void CopyAtomicType(const ParamType& type, const Json::Value& value, void* destination);
    void CopyText(const ParamType& type, const Json::Value& value, void* storage,
                  std::size_t capacity);
    std::size_t GetArrayLength(const ParamType& type, const Json::Value& values,
                               const Json::Value& value);
    // Reads one value of the definition's kind at `address`; `limit` bytes
    // may be read there (SIZE_MAX when the library owns the block). With a
    // `keeper`, a large text that ends within a block of this call stays in
    // that block, which the keeper then holds.
    long long OutputToJson(const ParamDef& definition, Json::Value& target, const void* address,
                           std::size_t limit, JsonMessage* keeper = nullptr);
    // Hands the block of this call that starts at `block` to the caller: it
    // is no longer freed here (its line in the log stays). False when no
    // block of this call starts there.
    bool ReleaseBlock(const void* block);
    // Marks the block of this call that starts at `block` as holding the
    // page's data, which is never read as a pointer.
    void MarkPageData(const void* block);
    const ArgInfo& CheckedArg(int index, const std::string& definition) const;
    // The address `reach` - 1 pointer levels below `address`, each read only
    // within the host's block it lies in and never out of the page's data.
    void* FollowLevels(void* address, std::size_t reach, const std::string& definition) const;
    // Hands each library block among the (start, bytes read) pairs to the
    // library's free-buffer function, once.
    void FreeLibraryBlocks(const std::string& library,
                           std::vector<std::pair<std::uintptr_t, std::size_t>>& reads);
    void ClearFreeRegister();

    std::vector<AllocRecord*> allocRegister;
    // Every registered block by its start address.
    std::map<std::uintptr_t, const AllocRecord*> blocksByAddress;
    LibraryManager* libraryManager;
    FunctionCaller* caller;
    static Logger& Log();
    std::vector<ArgInfo> argInfo;
    std::size_t returnBytes = 0;
};

}  // namespace ORVBRENMARHOST_NAMESPACE
