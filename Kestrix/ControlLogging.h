// The control's log file, "logax.txt" in the product folder. Logging is set
// up once per process: a second control must not replace the set-up that the
// first one's reader thread still writes through.
#pragma once

#include <string>

#include "logging/Logger.h"

namespace orv::kestrix {

using Logger = ORVBrenmarHost::Logger;

// Sets up logging on the first call; later calls only check that it is set
// up. Raises kAxLogPath when the data folder cannot be determined.
void ConfigureControlLogging();

// The process's root logger, ".ORVBrenmarActiveX"; inert before
// ConfigureControlLogging succeeded.
Logger& ControlRootLogger();

// The control's log file; empty before ConfigureControlLogging succeeded.
std::string ControlLogPath();

}  // namespace orv::kestrix
