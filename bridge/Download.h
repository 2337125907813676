// One download of a library configuration or package through the HTTP
// client library, with the host's proxy and certificate settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

class Logger;

class Download {
  public:
    Download();
    ~Download();
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;

    // `out` becomes the body of a 2xx answer of at most `maxSize` bytes; any
    // HTTP client failure (103 for a larger body) raises HostException 10019
    // with the client's code.
    void Execute(const std::wstring& url, std::vector<char>& out, uint64_t maxSize);

  private:
    std::unique_ptr<Logger> logger;
};

}  // namespace ORVBRENMARHOST_NAMESPACE
