// Process-wide state of the library: the installed logging operations and
// logger-name prefix behind one mutex, the library-wide logger and the
// default CA file. Built on first use so that it exists before any caller.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "logging/LogOps.h"

namespace ORVHttpClientLib {

class Logger;

struct LibraryState {
    std::mutex mutex;
    LogOps ops{};
    std::wstring prefix;
    std::unique_ptr<Logger> libraryLogger;
    std::string defaultCaFile;
};

LibraryState& GetLibraryState();

}  // namespace ORVHttpClientLib
