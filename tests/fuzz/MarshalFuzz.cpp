// Marshalling of one call, end to end: the call description's type strings,
// values and output definitions become argument memory, the engine calls a
// harmless function of this program with it (never an address the input
// names), and the results are read back into the response, through the
// MORE_DATA retry when the function asks for it.
//
// After the first call the target plays a library that keeps to the memory
// it was given but writes what the input's extra member "writes" says, one
// element per parameter: a number into the value behind a one-level pointer
// (a length a library reports), a text into an array of literal length
// (without a terminator) or, for two pointer levels and more, into a block
// of the "library" whose address goes into the innermost pointer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "bridge/CInvDataTypeAlloc.h"
#include "bridge/LibraryManager.h"
#include "bridge/cinvoke/cinvoke.h"
#include "fuzz/FuzzSupport.h"
#include "host/HostException.h"
#include "host/JsonMessage.h"

using namespace ORVBRENMARHOST_NAMESPACE;

namespace {

constexpr int kAppOk = 0;
constexpr int kMoreData = 10002;
// Sizes a page may ask for are its own business; beyond this the run would
// only measure the allocator.
constexpr double kLargestLength = 1 << 20;

long long g_result = 0;
LibraryManager* g_manager = nullptr;

// The function every fuzzed call reaches. It takes whatever arguments the
// format passes and touches none of them.
extern "C" long long FuzzHarmlessFunction() { return g_result; }

// Array lengths, literal or taken from a length argument, within the limit.
bool LengthsAreModest(CInvDataTypeAlloc& alloc, const JsonMessage& call) {
    for (const std::string& text : call.inParams) {
        ParamType type;
        try {
            type = alloc.ParseDataType(text);
        } catch (...) {
            continue;  // the marshalling refuses it later, as it should
        }
        if (static_cast<double>(type.arrayLength) > kLargestLength) return false;
        if (type.lengthArgIndex > 0 && call.inParamsVal.isArray()) {
            const Json::Value& length =
                call.inParamsVal[static_cast<Json::ArrayIndex>(type.lengthArgIndex - 1)];
            if (length.isNumeric() && length.asDouble() > kLargestLength) return false;
        }
    }
    return true;
}

// The library's own block, handed out through pointer-to-pointer arguments;
// it always ends in zeros, as a library's texts do.
alignas(8) char g_libraryBlock[256];

void PlayLibrary(CInvDataTypeAlloc& alloc, const JsonMessage& call, void** args) {
    const Json::Value& writes = call.root["writes"];
    if (!writes.isArray() || !args) return;
    for (std::size_t i = 0; i < call.inParams.size() && i < writes.size(); ++i) {
        const Json::Value& write = writes[static_cast<Json::ArrayIndex>(i)];
        const ParamType type = alloc.ParseDataType(call.inParams[i]);
        const std::size_t element = static_cast<std::size_t>(type.elementSize);
        if (write.isIntegral() && !type.isArray && type.pointerDepth == 1 &&
            type.baseType != "void" && element > 0) {
            const uint64_t value =
                write.isUInt64() ? write.asUInt64() : static_cast<uint64_t>(write.asInt64());
            std::memcpy(*static_cast<void**>(args[i]), &value,
                        std::min<std::size_t>(element, sizeof value));
        } else if (write.isString() && type.isArray && type.lengthArgIndex == 0 &&
                   type.arrayLength > 0 && element > 0) {
            const std::string text = write.asString();
            std::memcpy(*static_cast<void**>(args[i]), text.data(),
                        std::min(text.size(), type.arrayLength * element));
        } else if (write.isString() && !type.isArray && type.pointerDepth >= 2) {
            const std::string text = write.asString();
            std::memset(g_libraryBlock, 0, sizeof g_libraryBlock);
            std::memcpy(g_libraryBlock, text.data(),
                        std::min(text.size(), sizeof g_libraryBlock - 8));
            void* slot = args[i];
            for (int level = 1; level < type.pointerDepth; ++level)
                slot = *static_cast<void**>(slot);
            *static_cast<void**>(slot) = g_libraryBlock;
        }
    }
}

// The size a library asks for on MORE_DATA is the library's business too.
bool RetryLengthIsModest(CInvDataTypeAlloc& alloc, JsonMessage& call) {
    ParamDef buffer;
    try {
        if (alloc.FindArrayOutParam(call, buffer) && buffer.type.lengthArgIndex > 0)
            return static_cast<double>(alloc.ReadArrayLength(buffer)) <= kLargestLength;
    } catch (const HostException&) {
        // PrepareRetryBuffer meets the same refusal.
    }
    return true;
}

struct FunctionDeleter {
    void operator()(CInvFunction* function) const {
        cinv_function_delete(g_manager->GetContext(), function);
    }
};

void Invoke(CInvFunction* function, void* returnStorage, void** args) {
    if (!cinv_function_invoke(g_manager->GetContext(), function,
                              reinterpret_cast<void*>(&FuzzHarmlessFunction), returnStorage, args))
        orv::fuzz::Fail("the engine refused a function it had created");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orv::fuzz::InstallDiscardingLog();
    g_manager = new LibraryManager();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    try {
        JsonMessage request;
        request.Parse(text);
        CInvDataTypeAlloc alloc(g_manager);
        if (!LengthsAreModest(alloc, request)) return 0;
        JsonMessage response;
        response.ResponseTemplate(request);
        // The function's name picks its answer, so every path after the call is reached.
        g_result = request.functionName == "more"   ? kMoreData
                   : request.functionName == "fail" ? 1
                                                    : kAppOk;

        void* returnStorage = nullptr;
        void** args = nullptr;
        const std::string parameters = alloc.SetParams(request.inParams, request.inParamsVal, args);
        const std::string result = alloc.GetReturnFormat(request.returnType, returnStorage);
        if (parameters.size() != request.inParams.size())
            orv::fuzz::Fail("one format letter per parameter");
        std::unique_ptr<CInvFunction, FunctionDeleter> function(cinv_function_create(
            g_manager->GetContext(), CINV_CC_CDECL, result.c_str(), parameters.c_str()));
        if (!function) return 0;
        Invoke(function.get(), returnStorage, args);
        PlayLibrary(alloc, request, args);
        long long value = alloc.GetReturnVal(response, returnStorage);
        if (value == kMoreData && RetryLengthIsModest(alloc, request) &&
            alloc.PrepareRetryBuffer(request, args)) {
            Invoke(function.get(), returnStorage, args);
            value = alloc.GetReturnVal(response, returnStorage);
        }
        if (value == kAppOk) alloc.GetOutParamsVal(response, args, kHostLibraryName);
        Json::Value again;
        if (!ParseJson(response.ToString(), again)) orv::fuzz::Fail("the response is no JSON");
    } catch (const HostException&) {
    } catch (const std::exception&) {
        // jsoncpp's conversion errors reach the caller as they are.
    }
    return 0;
}
