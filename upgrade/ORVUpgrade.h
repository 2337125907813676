// The host's start-up update flow: asks the update server for a newer
// release and hands a staged update to the maintenance tool.
#pragma once

#include <string>

#include "host/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

class Logger;

class ORVUpgrade {
  public:
    ORVUpgrade();
    virtual ~ORVUpgrade();
    ORVUpgrade(const ORVUpgrade&) = delete;
    ORVUpgrade& operator=(const ORVUpgrade&) = delete;

    // 1 when the maintenance tool has taken over and the host must end
    // without reading messages, else 0. Raises HostException.
    int UpdatePending(const std::wstring& hostDirectory);

    // The browser's process id, copied from the caller check.
    unsigned long browserProcessId = 0;

  private:
    Logger* logger;
};

}  // namespace ORVBRENMARHOST_NAMESPACE
