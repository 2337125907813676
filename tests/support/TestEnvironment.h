// The process environment for tests: a variable read, or set or removed for
// a scope. Tests read the environment here only.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace orvtest {

// The variable's value; nothing when it is unset (set but empty is "").
inline std::optional<std::string> Env(const char* name) {
    const char* value = getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Sets `name` (or removes it, for a null value) and puts back what was there
// before when the object goes.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const std::optional<std::string> old = Env(name)) {
            had_ = true;
            old_ = *old;
        }
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
    ~ScopedEnv() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

}  // namespace orvtest
