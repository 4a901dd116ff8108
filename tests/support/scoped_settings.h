// Scoped changes to what the settings read: one environment variable (ScopedEnv)
// or one setting's run-time value (ScopedSetting), each restored when it goes.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <string_view>

#include "ostrel/config.h"
#include "runtime/psx/config/settings.h"

namespace psx::test {

// Sets (or unsets) the variable, clearing the environment cache both ways so lookups see the change.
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

// A run-time value for one setting while alive; ok() tells whether the setting took it.
class ScopedSetting {
 public:
  ScopedSetting(std::string_view name, std::string_view value)
      : name_(name), ok_(psx::config::set_runtime(name, value)) {}
  ~ScopedSetting() { psx::config::clear_runtime(name_); }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string name_;
  bool ok_;
};

}  // namespace psx::test
