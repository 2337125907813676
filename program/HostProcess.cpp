#include "program/HostProcess.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "bridge/FunctionCaller.h"
#include "bridge/HostFunctions.h"
#include "host/HostException.h"
#include "host/HostGlobals.h"
#include "host/HostSettings.h"
#include "host/JsonMessage.h"
#include "host/Receiver.h"
#include "host/Security.h"
#include "host/StdoutMessages.h"
#include "host/TextUtils.h"
#include "httpclient/HttpClientLib.h"
#include "logging/FileLogger.h"
#include "logging/Logger.h"
#include "logging/TrimLogFile.h"
#include "platform/DataFolders.h"
#include "platform/Processes.h"
#include "platform/Registry.h"
#include "upgrade/flow/ORVUpgrade.h"

namespace ORVBRENMARHOST_NAMESPACE {

namespace {

constexpr unsigned kLogKeptBytes = 50000;
// The log's size during a run; "MaxLogSize" of the machine key changes it.
constexpr unsigned long kLogMaxBytes = 16ul << 20;

// The program's own path, as the kernel knows it.
std::string ProgramPath(const wchar_t* argv0) {
    std::string path = orv::platform::ExecutablePath();
    if (!path.empty()) return path;
    return argv0 ? WideToNarrow(argv0, "UTF-8") : std::string();
}

void LogInfo(const wchar_t* text) {
    if (g_hostLogger) g_hostLogger->Info(text);
}

// The receiver's calls go to the function caller.
void CallFunction(JsonMessage& request, JsonMessage& response) {
    if (g_functionCaller == nullptr)
        ThrowHostException(kHostUnknown, "ProcessCall(): no function caller");
    g_functionCaller->CallFunctionCInvoke(request, response);
}

// A frame on a terminal is noise nobody reads: the person there gets the
// error's text on stderr, its control bytes shown as '?' so that they cannot
// drive the terminal.
void ShowFailureOnTerminal(int code, const std::string& content) {
    std::string text;
    try {
        text = Base64Decode(content);
    } catch (...) {
        text.clear();
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {  // C1 controls in UTF-8
            text.replace(i, 2, "?");
        } else if (byte < 0x20 || byte == 0x7F) {
            text[i] = '?';
        }
    }
    std::fprintf(stderr, "ORVBrenmarHost: error %d: %s\n", code, text.c_str());
}

// Sends the one "error" message of a failure and shuts down. Nothing that
// fails in here may leave it: the exit code is 1 whatever happens.
int ReportFailure(int code, const std::string& content) {
    try {
        if (isatty(GetFrameChannel()))
            ShowFailureOnTerminal(code, content);
        else
            SendErrorMessage(code, content);
        LogInfo(L"main: error message send. Finishing the loop.");
    } catch (...) {
    }
    try {
        return CleanupProcess(1);
    } catch (...) {
        return 1;
    }
}

int ReportStandardException(const std::exception& e) {
    std::string text;
    try {
        // The page gets this text as it is, typo included.
        text = std::string("standart exception: ") + e.what();
        text = Base64Encode(reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<unsigned>(text.size()));
    } catch (...) {
        text.clear();
    }
    return ReportFailure(kHostUnknown, text);
}

int ReportUnknownException() {
    std::string text;
    try {
        text = HostException(kHostUnknown, nullptr).GetTextBase64();
    } catch (...) {
        text.clear();
    }
    return ReportFailure(kHostUnknown, text);
}

constexpr char kTerminalNotice[] =
    "ORVBrenmarHost: started by a browser through native messaging; see the README\n";

}  // namespace

void InstallRootLogger(const LogOps& ops) {
    SetLogOps(&ops);
    SetLogPrefix(L"ORVBrenmarHost");
    Logger* logger = new Logger(L".ORVBrenmarHost");
    if (logger != g_hostLogger && g_hostLogger) delete g_hostLogger;
    g_hostLogger = logger;
}

void InitializeProcess(LogOps& ops) {
    // A browser that closes its end must give a write error, not a signal.
    signal(SIGPIPE, SIG_IGN);

    const std::string folder = orv::platform::ProductDataPath();
    if (folder.empty()) ThrowHostException(kHostAppConfigPath, "");
    orv::platform::CreateFolderTree(folder);
    const std::string logPath = folder + "/log.txt";

    TrimLogFile(logPath, kLogKeptBytes);
    FLOG_InitOps(&ops);
    FLOG_SetConfig(logPath.c_str(), FLOG_LEVEL_DEBUG, "");
    FLOG_SetSizeLimit(GetMachineLimit("MaxLogSize", kLogMaxBytes), kLogKeptBytes);
    FLOG_SetBuffered(1);
    // The main thread runs libraries' start-up, shutdown and uninit calls.
    FLOG_UseSignalStack();
    InstallRootLogger(ops);
    g_hostLogger->Info(L"===== ORVQuillNativeHost() logging initialized =====\n");

    char version[100] = {};
    int size = sizeof version;
    if (GetNativeHostVersion(version, &size) != 0 || size < 1 ||
        size > static_cast<int>(sizeof version)) {
        g_hostLogger->Error(L"Unable to get Host version.");
    } else {
        g_hostLogger->InfoF(L"Host version: '%ls'",
                            NarrowToWide(version, size - 1, "UTF-8").c_str());
    }
}

int CleanupProcess(int code) {
    if (g_receiver && !g_receiver->StopWorker(kRunningCallBound)) {
        // The worker still uses the receiver, the function caller and the
        // logger: end the process without destroying any of them.
        LogInfo(L"CleanupProcess(): a call is still running; ending without shutdown.");
        FLOG_Flush();
        std::_Exit(code);
    }
    DestroyReceiver();
    DestroyFunctionCaller();
    delete g_hostLogger;
    g_hostLogger = nullptr;
    return code;
}

}  // namespace ORVBRENMARHOST_NAMESPACE

int wmain(int argc, wchar_t** argv) {
    using namespace ORVBRENMARHOST_NAMESPACE;
    // Someone who runs the host by hand learns what it is for. A browser
    // never gives it a terminal, and stderr is not the protocol's channel.
    if (isatty(STDIN_FILENO) || isatty(STDOUT_FILENO)) std::fputs(kTerminalNotice, stderr);
    try {
        bool handedOver = false;
        {
            // A start reads its settings from one check and read of each
            // hive; only the update check, which may wait, reads its own.
            std::optional<orv::platform::HiveReadScope> startReads(std::in_place);
            LogOps ops{};
            InitializeProcess(ops);
            LogOps httpOps = ops;
            httpOps.reserved = nullptr;
            ORVHttpClientLib::InitHttpClientLib(&httpOps, 1);
            // A download may block for minutes: no line waits through it.
            ORVHttpClientLib::SetBeforeTransfer(FLOG_Flush);
            g_hostDirectory = GetDirectoryPath(ProgramPath(argc > 0 ? argv[0] : nullptr).c_str());

            Security security(argc, argv);
            security.SecurityCheck();
            // From here on nothing but frames may reach the browser's pipe;
            // the check above still needs to see that pipe on fd 1.
            OpenFrameChannel();
            ORVUpgrade upgrade;
            upgrade.browserProcessId = security.GetBrowserProcessId();
            upgrade.startedByBrowserControl = security.IsStartedByBrowserControl();
            if (IsUpdateEnabled()) {
                startReads.reset();
                if (upgrade.UpdatePending(NarrowToWide(g_hostDirectory, "UTF-8")) != 0) {
                    g_hostLogger->Info(L"main: update found. Terminating host to process upgrade.");
                    handedOver = true;
                }
                startReads.emplace();
            }
            if (!handedOver) {
                CreateFunctionCaller();
                CreateReceiver(CallFunction);
                startReads.reset();
                g_receiver->Start();
            }
        }
        return CleanupProcess(0);
    } catch (const HostException& e) {
        return ReportFailure(e.GetCode(), e.GetTextBase64());
    } catch (const std::exception& e) {
        return ReportStandardException(e);
    } catch (...) {
        return ReportUnknownException();
    }
}
