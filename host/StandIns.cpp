// Stand-ins for parts of the host that this build does not have yet. Each
// keeps the real name, so the real part replaces it and nothing else.
#include "host/Logger.h"
#include "upgrade/ORVUpgrade.h"

namespace ORVBRENMARHOST_NAMESPACE {

// Without the update flow there is never an update to hand over.
ORVUpgrade::ORVUpgrade() : logger(new Logger(L"ORVUpgrade")) {}

ORVUpgrade::~ORVUpgrade() { delete logger; }

int ORVUpgrade::UpdatePending(const std::wstring&) {
    logger->Debug(L"UpdatePending: start");
    return 0;
}

}  // namespace ORVBRENMARHOST_NAMESPACE
