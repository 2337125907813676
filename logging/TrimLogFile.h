// Keeps a log file to its tail before the logging library writes to it. The
// host and the browser control both trim their logs with it.
#pragma once

#include <string>

#include "logging/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

// Keeps only the last `maxBytes` bytes of the file. False when the path is
// empty, names a link or anything but a regular file, the file cannot be
// read, or rewriting it fails.
bool TrimLogFile(const std::string& path, unsigned maxBytes);

}  // namespace ORVBRENMARHOST_NAMESPACE
