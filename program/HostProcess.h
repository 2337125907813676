// The host program's process frame: start-up, the serving of one browser
// connection, and shutdown.
#pragma once

#include <chrono>
#include <cwchar>

#include "logging/HostNamespace.h"
#include "logging/LogOps.h"

namespace ORVBRENMARHOST_NAMESPACE {

// How long shutdown waits for a call still running on the worker.
constexpr std::chrono::seconds kRunningCallBound{30};

// SIGPIPE ignored, log file, logging set-up and the host version line. Raises
// HostException kHostAppConfigPath when the data folder cannot be determined.
void InitializeProcess(LogOps& ops);
// Installs the logging operations and replaces the root logger.
void InstallRootLogger(const LogOps& ops);
// The shutdown steps; returns `code`. When a call is still running after
// the bound, the process ends here with `code` and destroys nothing.
int CleanupProcess(int code);

}  // namespace ORVBRENMARHOST_NAMESPACE

// The program's wide entry: 0 after a "close" directive or an update hand-off,
// 1 after a failure reported with an "error" message.
int wmain(int argc, wchar_t** argv);
