// The program tvl started as a test's debug-server peer: in the test's directory,
// hidden, unpaced, on the demo disc, with its debug server on a port, and the token its
// run wrote. The test's target defines TVL_PROGRAM and TVL_DEMO_DISC.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/runtime/psx/debug/loopback_client.h"
#include "tests/runtime/psx/platform/subprocess.h"
#include "tests/support/temp_dir.h"

namespace psx::test {

struct ServerRun {
  std::unique_ptr<psx::platform::test::Child> child;
  std::uint16_t port = 0;
  std::filesystem::path tokenFile;
  std::string token;

  std::string post(const std::string& line) const { return postCommand(port, token, line); }
};

// `extra` adds variables or replaces these (a second runtime directory, a display).
inline ServerRun startServer(const TempDir& dir, std::uint16_t port,
                             const std::map<std::string, std::string>& extra = {}) {
  using psx::platform::test::kUnset;
  std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                            {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
                                            {"VARNELT_DISC", TVL_DEMO_DISC},
                                            {"VARNELT_TVL_DISC", kUnset},
                                            {"VARNELT_NATIVE_FRAMES", kUnset},
                                            {"VARNELT_SHOW_WINDOW", kUnset},
                                            {"VARNELT_REPL", kUnset},
                                            {"VARNELT_SETTINGS", kUnset},
                                            {"VARNELT_LOAD_STATE", kUnset},
                                            {"VARNELT_CARD", kUnset},
                                            {"VARNELT_WATCHDOG", kUnset},
                                            {"VARNELT_WATCHDOG_BOOT", kUnset},
                                            {"VARNELT_NOPACE", "1"},
                                            {"VARNELT_DEBUG_SERVER", std::to_string(port)}};
  for (const auto& [key, value] : extra) env[key] = value;
  ServerRun run;
  run.port = port;
  run.tokenFile = serverTokenFile(env["XDG_RUNTIME_DIR"], port);
  run.child = std::make_unique<psx::platform::test::Child>(
      std::vector<std::string>{"/bin/bash", "-c",
                               "cd '" + dir.path().string() + "' && exec -a tvl '" TVL_PROGRAM "' < /dev/null"},
      env);
  run.token = waitForServerToken(env["XDG_RUNTIME_DIR"], port);
  return run;
}

}  // namespace psx::test
