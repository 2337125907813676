#include "httpclient/HttpClientLib.h"

#include <atomic>

#include "httpclient/LibraryState.h"
#include "httpclient/Logger.h"

#ifndef ORV_HTTPCLIENT_REVISION
#define ORV_HTTPCLIENT_REVISION "unknown"
#endif
#ifndef ORV_HTTPCLIENT_BUILD_TIME
#define ORV_HTTPCLIENT_BUILD_TIME "unknown"
#endif

namespace ORVHttpClientLib {

namespace {
std::atomic<void (*)()> g_beforeTransfer{nullptr};
}  // namespace

LibraryState& GetLibraryState() {
    static LibraryState state;
    return state;
}

bool InitHttpClientLib(const LogOps* ops, int) {
    SetLogOps(ops);
    SetLogPrefix(L"ORVHttpClient");
    auto logger = std::make_unique<Logger>(L"ORVHttpClient_FLOG");
    logger->Debug(GetLibraryVersionText().c_str());
    LibraryState& state = GetLibraryState();
    std::unique_ptr<Logger> previous;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        previous = std::move(state.libraryLogger);
        state.libraryLogger = std::move(logger);
    }
    return true;
}

std::wstring GetLibraryVersionText() {
    return L"Product: ORVHttpClient\nVersion: 2.2.1.0\nRevision: " L"" ORV_HTTPCLIENT_REVISION
           L"\nBuild time: " L"" ORV_HTTPCLIENT_BUILD_TIME;
}

void SetDefaultCaFile(const std::string& path) {
    LibraryState& state = GetLibraryState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.defaultCaFile = path;
}

std::string GetDefaultCaFile() {
    LibraryState& state = GetLibraryState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.defaultCaFile;
}

void SetBeforeTransfer(void (*hook)()) { g_beforeTransfer.store(hook); }

void BeforeTransfer() {
    if (void (*hook)() = g_beforeTransfer.load()) hook();
}

}  // namespace ORVHttpClientLib
