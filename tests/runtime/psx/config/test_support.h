// Scoped run-time values and working directory for the settings tests, over the
// shared log capture, scoped environment and temporary directories.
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
#include "runtime/psx/config/settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_settings.h"
#include "tests/support/temp_dir.h"

namespace psx::config::testing {

using psx::test::LogCapture;

using psx::test::ScopedEnv;

using psx::test::ScopedSetting;
using psx::test::TempDir;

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
