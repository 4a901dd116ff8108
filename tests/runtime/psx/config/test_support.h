// Log capture, scoped environment, run-time values and temporary directories for the settings tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/config.h"
#include "ostrel/log.h"
#include "tests/ostrel/scoped_env.h"
#include "runtime/psx/config/settings.h"

namespace psx::config::testing {

struct LoggedLine {
  ostrel::Level level;
  std::string text;
};

class LogCapture {
 public:
  LogCapture() {
    ostrel::set_sink([this](ostrel::Level level, std::string_view line) {
      lines_.push_back({level, std::string(line)});
    });
  }
  ~LogCapture() { ostrel::set_sink({}); }
  const std::vector<LoggedLine>& lines() const { return lines_; }
  std::size_t count(std::string_view piece) const {
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.text.find(piece) != std::string::npos;
    return n;
  }
  bool contains(std::string_view piece) const { return count(piece) > 0; }

 private:
  std::vector<LoggedLine> lines_;
};

using ostrel::testing::ScopedEnv;

// A run-time value for one setting while alive.
class RuntimeValue {
 public:
  RuntimeValue(std::string_view name, std::string_view value) : name_(name) { set_runtime(name, value); }
  ~RuntimeValue() { clear_runtime(name_); }

 private:
  std::string name_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "psx_config_test_XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const char* name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Changes the working directory while alive.
class CurrentDir {
 public:
  explicit CurrentDir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CurrentDir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace psx::config::testing
