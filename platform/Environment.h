// The process environment as the platform layer reads it.
#pragma once

#include <string>

namespace orv::platform {

// The variable's value; empty when it is unset.
std::string EnvValue(const char* name);
// The path without trailing slashes; "/" stays "/".
std::string StripTrailingSlashes(std::string path);

}  // namespace orv::platform
