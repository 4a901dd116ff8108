// Collects the log lines written while it lives, from every thread, instead of
// printing them.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/log.h"

namespace psx::test {

class LogCapture {
 public:
  struct Entry {
    ostrel::Level level;
    std::string text;
  };

  LogCapture() {
    ostrel::set_sink([this](ostrel::Level level, std::string_view text) {
      std::lock_guard lock(mutex_);
      entries_.push_back({level, std::string(text)});
    });
  }
  ~LogCapture() { ostrel::set_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Lines that contain the piece.
  int count(std::string_view piece) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const Entry& e : entries_) n += e.text.find(piece) != std::string::npos ? 1 : 0;
    return n;
  }
  bool contains(std::string_view piece) const { return count(piece) > 0; }
  bool contains(ostrel::Level level, std::string_view piece) const {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.level == level && e.text.find(piece) != std::string::npos) return true;
    }
    return false;
  }
  // Every line, each ending in a newline, for failure messages.
  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string s;
    for (const Entry& e : entries_) s += e.text + "\n";
    return s;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace psx::test
