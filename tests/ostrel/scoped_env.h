// Sets (or unsets) one environment variable for a test and restores it, clearing the
// environment cache both ways so lookups see the change.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "ostrel/config.h"

namespace ostrel::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
    ostrel::config::reset_cache();
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
    ostrel::config::reset_cache();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace ostrel::testing
