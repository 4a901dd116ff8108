// Collects the log lines written while it lives, instead of printing them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ostrel/log.h"

namespace psx::platform::test {

class LogCapture {
 public:
  struct Entry {
    ostrel::Level level;
    std::string text;
  };

  // The sink lambda holds this, so copies are deleted and the destructor installs an empty sink
  // before the members it writes to are destroyed.
  LogCapture() {
    ostrel::set_sink([this](ostrel::Level level, std::string_view text) {
      std::lock_guard lock(mutex_);
      entries_.push_back({level, std::string(text)});
    });
  }
  ~LogCapture() { ostrel::set_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy taken under the mutex, so a test can read while other threads still log.
  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace psx::platform::test
