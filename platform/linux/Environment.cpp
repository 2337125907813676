#include "platform/Environment.h"

#include <cstdlib>

namespace orv::platform {

std::string EnvValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace orv::platform
