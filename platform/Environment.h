// The process environment as the platform layer reads it.
#pragma once

#include <string>

namespace orv::platform {

// The variable's value; empty when it is unset.
std::string EnvValue(const char* name);
// Whether the variable is set, to an empty value too.
bool EnvIsSet(const char* name);
// Sets it for this process and what it starts; false, with errno, on failure.
bool SetEnvValue(const char* name, const std::string& value);
// The path without trailing slashes; "/" stays "/".
std::string StripTrailingSlashes(std::string path);

}  // namespace orv::platform
