// Provisioning is not part of this build yet: a library that is not loaded
// stays unloaded, so LoadLibrary answers 10015 for it.
#include "bridge/FunctionCaller.h"

namespace ORVBRENMARHOST_NAMESPACE {

void FunctionCaller::AddLibrary(const std::string&, const std::string&) {}

}  // namespace ORVBRENMARHOST_NAMESPACE
