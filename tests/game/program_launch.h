// The program tvl run as a user runs it, for tests: in a working directory of its
// own, with a disc named by the environment and without a window.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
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

#ifdef TVL_DEMO_DISC
// A hidden run of tvl on the demo disc in dir, its console reading standard input: all
// the settings a user's shell could hold that would change the run are unset.
inline std::map<std::string, std::string> consoleEnv(const fs::path& dir) {
  return {{"XDG_CONFIG_HOME", (dir / "config").string()},
          {"XDG_RUNTIME_DIR", (dir / "run").string()},
          {"VARNELT_DISC", TVL_DEMO_DISC},
          {"VARNELT_TVL_DISC", kUnset},
          {"VARNELT_NATIVE_FRAMES", kUnset},
          {"VARNELT_SHOW_WINDOW", kUnset},
          {"VARNELT_DEBUG_SERVER", kUnset},
          {"VARNELT_REPL", "1"},
          {"VARNELT_SETTINGS", kUnset},
          {"VARNELT_LOAD_STATE", kUnset},
          {"VARNELT_CARD", kUnset},
          {"VARNELT_LOG_FILE", kUnset},
          {"VARNELT_PAD_RECORD", kUnset},
          {"VARNELT_WAV", kUnset},
          {"VARNELT_WATCHDOG", kUnset},
          {"VARNELT_WATCHDOG_BOOT", kUnset},
          {"VARNELT_NOPACE", "1"}};
}
#endif

// The command that runs tvl in dir, named "tvl", with the script as its standard input;
// `redirect` (a shell redirection of its outputs) follows.
inline std::vector<std::string> consoleCommand(const fs::path& dir, const fs::path& script,
                                               const std::string& redirect = "") {
  return {"/bin/bash", "-c",
          "cd '" + dir.string() + "' && exec -a tvl '" TVL_PROGRAM "' < '" + script.string() + "'" + redirect};
}

#ifdef SLOW_FSYNC_LIBRARY
// This process's sanitizer options (the test script sets them) with one more.
inline std::string asanOptionsWith(const std::string& option) {
  const char* own = std::getenv("ASAN_OPTIONS");
  return own != nullptr && *own != 0 ? std::string(own) + ":" + option : option;
}

// The preloaded shim: every sync takes `milliseconds`, a directory's (the one after a
// rename) `directoryMs` when that is given.
inline std::map<std::string, std::string> slowDiskEnv(const std::string& milliseconds,
                                                      const std::string& directoryMs = "") {
  std::map<std::string, std::string> env = {{"LD_PRELOAD", SLOW_FSYNC_LIBRARY},
                                            // Under AddressSanitizer the shim comes first in the list.
                                            {"ASAN_OPTIONS", asanOptionsWith("verify_asan_link_order=0")},
                                            {"TVL_SLOW_FSYNC_MS", milliseconds}};
  if (!directoryMs.empty()) env["TVL_SLOW_FSYNC_DIR_MS"] = directoryMs;
  return env;
}
#endif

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
