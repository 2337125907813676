/*
 * Runs a page's request to call a function of a loaded library, or of the host itself, through the
 * cinv engine. CallFunctionCInvoke resolves the entry point, has a CInvDataTypeAlloc build the
 * argument memory and format letters, reuses or creates an engine signature keyed by those
 * letters, invokes it, and reads the return value. On the library's MORE_DATA code it retries once
 * with a buffer of the reported size, and it reads output parameters only on APP_OK. AddLibrary
 * admits a library from a signed configuration before LibraryManager loads it. The entry-point
 * cache and the signature cache, a recency-ordered list indexed by a map of its iterators, live as
 * long as the object; the destructor unloads the libraries first and then deletes every cached
 * signature.
 */
#include "bridge/FunctionCaller.h"

#include <optional>

#include "bridge/CInvDataTypeAlloc.h"
#include "bridge/HostFunctions.h"
#include "bridge/LibraryAdmission.h"
#include "bridge/LibraryConfig.h"
#include "bridge/LibraryFiles.h"
#include "bridge/SignedConfig.h"
#include "host/HostException.h"
#include "host/HostGlobals.h"
#include "host/JsonMessage.h"
#include "host/Receiver.h"
#include "host/Security.h"
#include "host/TextUtils.h"
#include "logging/FileLogger.h"
#include "logging/Logger.h"

namespace ORVBRENMARHOST_NAMESPACE {

FunctionCaller* g_functionCaller = nullptr;

namespace {

// A format key as a message shows it: a page can make one of any length.
std::string ShownKey(const std::string& key) {
    // Long keys are cut: a 200-letter key shows its first 64 letters followed by "... (200
    // letters)".
    constexpr std::size_t kShownLetters = 64;
    if (key.size() <= kShownLetters) return key;
    return key.substr(0, kShownLetters) + "... (" + std::to_string(key.size()) + " letters)";
}

std::string EngineText(CInvContext* context) {
    // A null message from the engine becomes an empty string, so building an exception text never
    // reads through null.
    const char* text = cinv_context_get_error_message(context);
    return text ? ConvertToUTF8(text, "char") : std::string();
}

}  // namespace

FunctionCaller::FunctionCaller() : logger(new Logger(L"FunctionCaller")) {
    // The bound is read once; here it comes with the start's other settings
    // rather than as a read of its own at the first call.
    CInvDataTypeAlloc::MaxArgumentBytes();
}

FunctionCaller::~FunctionCaller() {
    try {
        // Errors are logged and not rethrown, because an exception leaving a destructor would end
        // the process.
        libraryManager.UnInitialize(*this);
    } catch (const HostException& e) {
        logger->ErrorF(
            L"~FunctionCaller(): Uninitialize library failed. Error number: %d, Error message: %ls",
            e.GetCode(), Wide(e.GetTextBase64()).c_str());
    } catch (...) {
        logger->Error(L"~FunctionCaller(): Uninitialize library failed, unknown error");
    }
    entryPointCache.clear();
    CInvContext* context = libraryManager.GetContext();
    // Each cached signature is deleted through the engine; a failed delete is logged and the loop
    // goes on with the rest.
    for (auto& [key, function] : signatureOrder) {
        if (!cinv_function_delete(context, function))
            logger->ErrorF(
                L"~FunctionCaller() : unable to delete function. Error message from "
                L"cinv : %ls",
                Wide(EngineText(context)).c_str());
    }
    signatureCache.clear();
    signatureOrder.clear();
    // The logger goes last because every earlier step may write to it.
    delete logger;
}

long long FunctionCaller::CallFunctionCInvoke(JsonMessage& request, JsonMessage& response) {
    logger->Debug(L"CallFunctionCInvoke(): start");
    const std::string library = request.libraryName;
    const std::string function = request.functionName;
    logger->Debug(L"CallFunctionCInvoke(): creating JSON template for response");
    response.ResponseTemplate(request);

    if (!libraryManager.IsLoaded(library))
        ThrowHostException(kHostLibraryNotLoaded, "Unable to call function '" + function +
                                                      "'. As library '" + library +
                                                      "' is not loaded");

    void* entry = GetFunctionPointer(library, function);
    // For a host library a null entry means no host function has that name. For any other loaded
    // library it can only mean an empty name, because GetFunctionPointer throws when a symbol is
    // missing.
    if (entry == nullptr) {
        // Nothing may be invoked without an entry point.
        if (IsHostLibrary(library))
            ThrowHostException(kHostAppFunctionLoad,
                               "Unable to call function '" + function +
                                   "'. The host has no function of that name");
        ThrowHostException(kHostLibraryFunctionLoad, "Unable to call function of library '" +
                                                         library + "': the function name is empty");
    }

    // alloc owns every argument block of this call and frees them on return or on a throw; passing
    // `this` lets it call the library's free-buffer function.
    CInvDataTypeAlloc alloc(&libraryManager, this);
    void* returnStorage = nullptr;
    void** args = nullptr;
    // args and returnStorage are filled through the references, and format errors are raised
    // before anything is invoked.
    CInvFunction* descriptor = GetFunctionSignature(
        request.inParams, request.returnType, request.inParamsVal, alloc, returnStorage, args);

    // A host function works only in the memory of this call.
    std::optional<HostCallMemory> hostMemory;
    if (IsHostLibrary(library)) hostMemory.emplace(alloc);

    logger->InfoF(L"CallFunctionCInvoke: Calling function '%ls'", Wide(function).c_str());
    // Only the first call converts C++ exceptions into kHostCinvInvoke.
    Invoke(descriptor, entry, returnStorage, args, library, function, true);
    long long result = alloc.GetReturnVal(response, returnStorage);
    logger->InfoF(L"CallFunctionCInvoke: return value: %lld", result);

    // The record is looked up after the call: a host function may have
    // added libraries meanwhile.
    const LoadedLibrary* record = libraryManager.GetRecord(library);
    // The retry happens at most once. When PrepareRetryBuffer declines, the MORE_DATA result
    // stands and no output is read. The second call passes false, so an exception from it
    // propagates unchanged.
    if (result == record->moreData && alloc.PrepareRetryBuffer(request, args)) {
        Invoke(descriptor, entry, returnStorage, args, library, function, false);
        result = alloc.GetReturnVal(response, returnStorage);
        logger->InfoF(L"CallFunctionCInvoke: return value after recall with larger memory: %lld",
                      result);
    }

    logger->Info(L"CallFunctionCInvoke: processing output parameters");
    // Nothing is read back for any other code, including a second MORE_DATA.
    if (result == record->appOk) alloc.GetOutParamsVal(response, args, library);
    return result;
}

void FunctionCaller::Invoke(CInvFunction* function, void* entry, void* returnStorage, void** args,
                            const std::string& library, const std::string& functionName,
                            bool translateExceptions) {
    CInvContext* context = libraryManager.GetContext();
    int status = 0;
    // A library that crashes the process takes no log line with it; the
    // host's own functions leave the lines to the response's write.
    if (!IsHostLibrary(library)) FLOG_Flush();
    if (!translateExceptions) {
        // Without translation there is no try block, so any exception reaches the caller as it was
        // thrown.
        status = cinv_function_invoke(context, function, entry, returnStorage, args);
    } else {
        try {
            status = cinv_function_invoke(context, function, entry, returnStorage, args);
        } catch (const HostException&) {
            throw;
        } catch (const std::exception& e) {
            const char* what = e.what();
            ThrowHostException(kHostCinvInvoke, "Error when invoking function '" + functionName +
                                                    "'. Error message from std: " +
                                                    (what ? what : "Unknown exception"));
        } catch (...) {
            ThrowHostException(kHostCinvInvoke,
                               "Unknown error when invoking function '" + functionName + "'");
        }
    }
    // With translation on, every catch branch throws, so a zero status here only comes from the
    // engine reporting failure.
    if (!status)
        ThrowHostException(kHostCinvInvoke,
                           "Unable to invoke function '" + functionName +
                               "'. Error message from cinv: " + EngineText(context));
}

void* FunctionCaller::GetFunctionPointer(const std::string& library, const std::string& function) {
    logger->InfoF(L"GetFunctionPointer: start. Trying to load function: '%ls'",
                  Wide(function).c_str());
    void* entry = nullptr;
    if (IsHostLibrary(library)) {
        // Host functions are looked up by name on each call and never enter entryPointCache.
        entry = FindHostFunction(function);
    } else if (libraryManager.IsLoaded(library) && !function.empty()) {
        // The key is the pair, so the same function name in two libraries is cached separately.
        auto key = std::make_pair(library, function);
        auto cached = entryPointCache.find(key);
        if (cached != entryPointCache.end()) return cached->second;
        CInvContext* context = libraryManager.GetContext();
        entry = cinv_library_load_entrypoint(context, libraryManager.GetLibraryHandle(library),
                                             function.c_str());
        // The loader also finds what the library's dependencies define (the C
        // library's, say); a page may call only the library's own functions.
        std::string refusal;
        if (entry == nullptr)
            refusal = EngineText(context);
        else if (!libraryManager.DefinesEntryPoint(library, entry))
            refusal = "the symbol is defined by another module";
        else if (!LibraryManager::IsFunctionEntry(entry))
            refusal = "the symbol is no function";
        // A missing symbol whose engine message is empty leaves refusal empty; the null test still
        // makes it throw.
        if (!refusal.empty() || entry == nullptr)
            ThrowHostException(kHostCinvEntrypoint,
                               "function '" + function + "' in library '" + library +
                                   "' was not found. Error message from cinv: " + refusal);
        // Only entries that pass all three checks are cached, so a cache hit skips the checks
        // safely on later calls.
        entryPointCache[key] = entry;
    } else if (libraryManager.IsLoaded(library)) {
        logger->Warn(L"GetFunctionPointer: the function name == NULL");
    } else {
        logger->WarnF(L"GetFunctionPointer: the library '%ls' not loaded!", Wide(library).c_str());
    }
    logger->Debug(L"GetFunctionPointer: pointer to the function returned");
    return entry;
}

CInvFunction* FunctionCaller::GetFunctionSignature(const std::vector<std::string>& paramTypes,
                                                   const std::string& returnType,
                                                   const Json::Value& paramValues,
                                                   CInvDataTypeAlloc& alloc, void*& returnStorage,
                                                   void**& args) {
    // A return letter R with parameter letters AB gives the key "R_AB"; identical signatures share
    // one engine function whatever the function or library.
    std::string parameterFormat = alloc.SetParams(paramTypes, paramValues, args);
    std::string returnFormat = alloc.GetReturnFormat(returnType, returnStorage);
    std::string key = returnFormat + "_" + parameterFormat;
    auto cached = signatureCache.find(key);
    if (cached != signatureCache.end()) {
        // splice moves the hit to the front without invalidating list iterators, so the map's
        // stored iterators stay usable.
        signatureOrder.splice(signatureOrder.begin(), signatureOrder, cached->second);
        return cached->second->second;
    }
    CInvContext* context = libraryManager.GetContext();
    CInvFunction* function =
        cinv_function_create(context, CINV_CC_CDECL, returnFormat.c_str(), parameterFormat.c_str());
    if (function == nullptr)
        ThrowHostException(kHostCinvFunctionCreate,
                           "GetFunctionSignature(): unable to create function '" + ShownKey(key) +
                               "'. Error message from cinv: " + EngineText(context));
    // The least recently used signature at the back is deleted before the new one is added, so the
    // list never exceeds kMaxCachedSignatures.
    if (signatureOrder.size() >= kMaxCachedSignatures) {
        // Only the call in progress holds a signature, and it is the newest.
        auto& [oldKey, oldFunction] = signatureOrder.back();
        if (!cinv_function_delete(context, oldFunction))
            logger->ErrorF(
                L"GetFunctionSignature(): unable to delete function. Error message "
                L"from cinv : %ls",
                Wide(EngineText(context)).c_str());
        // The map entry is erased before pop_back because oldKey refers into the list node that
        // pop_back destroys.
        signatureCache.erase(oldKey);
        signatureOrder.pop_back();
    }
    signatureOrder.emplace_front(key, function);
    signatureCache[key] = signatureOrder.begin();
    return function;
}

// Admission of a library: download its signed configuration, check the
// signature and the calling extension, make the install folder match the
// configuration (downloading and unpacking the package when it does not),
// then load the library.
void FunctionCaller::AddLibrary(const std::string& name, const std::string& configURL) {
    // A second AddLibrary for a loaded name returns at once, even with a different configuration
    // URL.
    if (libraryManager.IsLoaded(name) || IsHostLibrary(name)) return;

    const std::wstring url = Wide(configURL);
    LibraryConfig config;
    config.DownloadConfigFile(url);
    SignedConfig signedConfig;
    logger->DebugF(L"AddLibrary: config data length: %i", static_cast<int>(config.data.size()));

    if (int reason = signedConfig.ParseFile(config.data))
        ThrowHostException(
            kHostSignedConfigParse,
            "AddLibrary: Unable to parse the signed config. Reason no: " + std::to_string(reason));
    // The signature is checked before the payload is used as configuration; SetData then keeps
    // only the signed payload.
    VerifyConfigSignature(signedConfig, *logger);

    config.SetData(signedConfig.GetData(), signedConfig.GetDataLength());
    if (int code = config.ParseConfig())
        ThrowHostException(code, "AddLibrary: Unable to parse data from config");

    // Without a receiver the reported ID is empty and CheckCallingExtension decides on that.
    const std::string reportedId = g_receiver ? g_receiver->GetExtensionID() : std::string();
    CheckCallingExtension(config, reportedId, Security::VerifiedCallerOrigin(), *logger);

    if (config.CheckLibraryFiles()) {
        logger->Info(
            L"AddLibrary(): files on the disk correspond to the files in config. No download "
            L"needed.");
    } else {
        logger->Info(
            L"AddLibrary(): files on the disk do not correspond to the files in config. "
            L"Downloading zip with libraries.");
        config.DownloadLibraryZip(config.libraryURL, url);
        int code;
        // A throw and any nonzero code from ExtractLibrary both end as kHostPackageExtract.
        try {
            code = config.ExtractLibrary();
        } catch (...) {
            code = kHostPackageExtract;
        }
        if (code != 0)
            ThrowHostException(kHostPackageExtract, "AddLibrary: Unable to extract library files");
        // The files are checked again after unpacking, so a package that does not match the
        // configuration is refused before loading.
        if (!config.CheckLibraryFiles())
            ThrowHostException(kHostLibraryFiles, "AddLibrary: Invalid library files detected.");
    }

    const std::string mainFilePath = ToDiskPath(config.installFolder + config.mainFileName);
    const std::string folder = ToDiskPath(config.installFolder);
    int appOk, moreData;
    // The library's own APP_OK and MORE_DATA codes are stored with its record and compared in
    // CallFunctionCInvoke.
    GetReturnCodes(config, appOk, moreData);
    libraryManager.Load(name, configURL, folder, mainFilePath, appOk, moreData);
}

void FunctionCaller::CallFreeBufferFunction(const std::string& library,
                                            const std::string& functionName, void* buffer) {
    logger->Debug(L"CallFreeBufferFunction(): started");
    if (functionName.empty()) {
        logger->Debug(L"CallFreeBufferFunction(): funcName empty. No call to free memory.");
        return;
    }
    if (buffer == nullptr) {
        logger->Debug(L"CallFreeBufferFunction(): mem == NULL. No call to free memory.");
        return;
    }
    // The host's own functions never hand out library memory.
    if (IsHostLibrary(library)) return;
    if (!libraryManager.IsLoaded(library))
        ThrowHostException(kHostLibraryNotLoaded, "Unable to call function '" + functionName +
                                                      "'. As library '" + library +
                                                      "' is not loaded");
    void* entry = GetFunctionPointer(library, functionName);
    // No caller is passed, so this call's allocator cannot itself start further free-buffer calls.
    CInvDataTypeAlloc alloc(&libraryManager);
    void* returnStorage = nullptr;
    void** args = nullptr;
    // A single "void*" parameter with a null JSON value; the long return value is never read.
    CInvFunction* descriptor =
        GetFunctionSignature({"void*"}, "long", Json::Value(), alloc, returnStorage, args);
    *static_cast<void**>(args[0]) = buffer;
    Invoke(descriptor, entry, returnStorage, args, library, functionName, true);
}

void CreateFunctionCaller() {
    // Repeated calls keep the first instance.
    if (g_functionCaller == nullptr) g_functionCaller = new FunctionCaller();
}

void DestroyFunctionCaller() {
    delete g_functionCaller;
    // Resetting to null lets CreateFunctionCaller make a new instance later.
    g_functionCaller = nullptr;
}

}  // namespace ORVBRENMARHOST_NAMESPACE
