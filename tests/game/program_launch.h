// The program tvl run as a user runs it, for tests: in a working directory of its
// own, with a disc named by the environment and without a window.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/runtime/psx/platform/subprocess.h"
#include "tests/support/temp_dir.h"

namespace tvl::test {

namespace fs = std::filesystem;
using psx::platform::test::ChildResult;
using psx::platform::test::kUnset;

struct Outcome {
  ChildResult result;
  std::string log;  // standard output and standard error

  bool says(const std::string& text) const { return log.find(text) != std::string::npos; }
};

class Program : public ::testing::Test {
 protected:
  // Runs tvl in the working directory with argv[0] "tvl", the user-data directory
  // inside it, no window and no disc unless the case names one.
  Outcome launch(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    std::string command = "cd '" + dir.path().string() + "' && exec -a tvl '" TVL_PROGRAM "'";
    for (const std::string& a : args) command += " '" + a + "'";
    std::map<std::string, std::string> full = {
        {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
        {"VARNELT_DISC", kUnset},
        {"VARNELT_TVL_DISC", kUnset},
        {"VARNELT_NATIVE_FRAMES", kUnset},
        {"VARNELT_SHOW_WINDOW", kUnset},
        {"VARNELT_DEBUG_SERVER", kUnset},
        {"VARNELT_REPL", kUnset},
        {"VARNELT_SETTINGS", kUnset},
        {"VARNELT_LOAD_STATE", kUnset},
        {"VARNELT_NOPACE", "1"},
    };
    for (auto& [key, value] : env) full[key] = value;
    Outcome r;
    r.result = psx::platform::test::runChild({"/bin/bash", "-c", command}, full);
    r.log = r.result.out + r.result.err;
    return r;
  }

  static std::vector<char> demoBytes() {
    std::ifstream in(TVL_DEMO_DISC, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void writeFile(const fs::path& path, const std::vector<char>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  psx::test::TempDir dir{"tvl-program"};
};

// Positions of the texts in the log, in order; -1 for one that is missing or out of order.
inline std::vector<long> inOrder(const std::string& log, const std::vector<std::string>& texts) {
  std::vector<long> at;
  std::size_t from = 0;
  for (const std::string& t : texts) {
    const std::size_t p = log.find(t, from);
    at.push_back(p == std::string::npos ? -1 : static_cast<long>(p));
    if (p != std::string::npos) from = p + t.size();
  }
  return at;
}

}  // namespace tvl::test
