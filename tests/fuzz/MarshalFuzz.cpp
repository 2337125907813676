// Marshalling of one call, end to end: the call description's type strings,
// values and output definitions become argument memory, the engine calls a
// harmless function of this program with it (never an address the input
// names), and the results are read back into the response, through the
// MORE_DATA retry when the function asks for it.
#include <cstddef>
#include <cstdint>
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
            const Json::Value& length = call.inParamsVal[static_cast<Json::ArrayIndex>(type.lengthArgIndex - 1)];
            if (length.isNumeric() && length.asDouble() > kLargestLength) return false;
        }
    }
    return true;
}

struct FunctionDeleter {
    void operator()(CInvFunction* function) const { cinv_function_delete(g_manager->GetContext(), function); }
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
        g_result = request.functionName == "more" ? kMoreData : request.functionName == "fail" ? 1 : kAppOk;

        void* returnStorage = nullptr;
        void** args = nullptr;
        const std::string parameters = alloc.SetParams(request.inParams, request.inParamsVal, args);
        const std::string result = alloc.GetReturnFormat(request.returnType, returnStorage);
        if (parameters.size() != request.inParams.size()) orv::fuzz::Fail("one format letter per parameter");
        std::unique_ptr<CInvFunction, FunctionDeleter> function(
            cinv_function_create(g_manager->GetContext(), CINV_CC_CDECL, result.c_str(), parameters.c_str()));
        if (!function) return 0;
        Invoke(function.get(), returnStorage, args);
        long long value = alloc.GetReturnVal(response, returnStorage);
        if (value == kMoreData && alloc.PrepareRetryBuffer(request, args)) {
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
