/*
 * Thin wrappers over the C environment calls, plus trailing-slash trimming of paths.
 */
#include "platform/Environment.h"

#include <cstdlib>

namespace orv::platform {

std::string EnvValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

bool EnvIsSet(const char* name) { return std::getenv(name) != nullptr; }

bool SetEnvValue(const char* name, const std::string& value) {
    return setenv(name, value.c_str(), 1) == 0;
}

std::string StripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace orv::platform
