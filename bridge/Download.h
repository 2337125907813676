// One download of a library configuration or package through the HTTP
// client library, with the host's proxy and certificate settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "logging/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

class Logger;

class Download {
  public:
    Download();
    ~Download();
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;

    // What is downloaded decides the overall deadline: machine settings
    // "ConfigDownloadTimeout" (60 s unless set) and "PackageDownloadTimeout"
    // (600 s), DWORDs in seconds under the product key.
    enum Kind { Configuration, Package };

    // `out` becomes the body of a 2xx answer of at most `maxSize` bytes; any
    // HTTP client failure (123 past the deadline, 105 for a larger body or a
    // local server address) raises HostException kHostDownload with the
    // client's code. Servers on loopback or link-local addresses are refused
    // unless the machine setting "AllowLocalDownloads" is a DWORD 1.
    void Execute(const std::wstring& url, std::vector<char>& out, uint64_t maxSize,
                 Kind kind = Configuration);

  private:
    std::unique_ptr<Logger> logger;
};

}  // namespace ORVBRENMARHOST_NAMESPACE
