// The program tvl on a disk whose every sync takes seconds (a preloaded shim): a
// settings save from the F11 key, a stop asked while a state is being saved, a second
// stop, a stop at the console's prompt, and a state saved over the debug server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/platform.h"
#include "tests/game/program_launch.h"
#include "tests/runtime/psx/debug/loopback_client.h"
#include "tests/runtime/psx/debug/server_program.h"
#include "tests/runtime/psx/platform/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using psx::platform::test::Child;
using psx::platform::test::ChildResult;
using psx::platform::test::kUnset;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A frame is given 3 s, less than the syncs these runs wait out take.
std::map<std::string, std::string> programEnv(const psx::test::TempDir& dir) {
  std::map<std::string, std::string> env = tvl::test::consoleEnv(dir.path());
  env["VARNELT_WATCHDOG"] = "3";
  return env;
}

// tvl in the test's folder with the script as its console input, both outputs together.
std::unique_ptr<Child> startScript(const psx::test::TempDir& dir, const std::string& script,
                                   const std::map<std::string, std::string>& extra = {}) {
  const fs::path scriptPath = dir.path() / "script.txt";
  std::ofstream(scriptPath) << script;
  std::map<std::string, std::string> env = programEnv(dir);
  for (const auto& [key, value] : extra) env[key] = value;
  return std::make_unique<Child>(tvl::test::consoleCommand(dir.path(), scriptPath, " 2>&1"), env);
}

ChildResult runScript(const psx::test::TempDir& dir, const std::string& script,
                      const std::map<std::string, std::string>& extra = {}) {
  return startScript(dir, script, extra)->finish();
}

bool says(const ChildResult& r, const std::string& text) { return (r.out + r.err).find(text) != std::string::npos; }

// The names in the folder that are a replacement's temporary.
std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (ostrel::platform::temporary_target(name)) found.push_back(name);
  }
  return found;
}

// Waits (generously) until a temporary of the name is being written in the folder.
bool waitForTemporary(const fs::path& folder, const std::string& name) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (std::chrono::steady_clock::now() < end) {
    for (const std::string& temp : temporaries(folder)) {
      if (ostrel::platform::temporary_target(temp) == name) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The card the demo formats, made at full speed, so the slow runs write no card at start.
void makeCard(const psx::test::TempDir& dir) {
  const ChildResult first = runScript(dir, "step 30\nend\n");
  ASSERT_TRUE(first.exited && first.status == 0) << first.out << first.err;
  ASSERT_TRUE(fs::exists(dir.path() / "scratch/saves/card.mcr")) << first.out;
}

// F11 saves the settings; with every sync taking 3 s (past the 2 s a frame may take) the
// save completes, the run goes on, the player's own lines stay and nothing is left beside.
TEST(SlowDiskProgram, ASettingsSaveKeepsTheChangeAndLeavesNothingBeside) {
  psx::test::TempDir dir{"slow-settings"};
  makeCard(dir);
  const fs::path settings = dir.path() / "settings.ini";
  std::ofstream(settings) << "# keep me\n";
  std::map<std::string, std::string> env = tvl::test::slowDiskEnv("3000");
  env["VARNELT_SETTINGS"] = settings.string();
  env["VARNELT_WATCHDOG"] = "2";
  const ChildResult r = runScript(dir, "step 10\nkey F11 tap\nstep 10\nend\n", env);
  const std::string log = r.out + r.err;
  ASSERT_TRUE(r.exited) << log;
  EXPECT_EQ(r.status, 0) << log;
  EXPECT_FALSE(says(r, "STUCK")) << log;
  EXPECT_TRUE(says(r, "frame=20 ready")) << "the run went on after the save\n" << log;
  const std::string saved = slurp(settings);
  EXPECT_TRUE(saved.starts_with("# keep me\n")) << saved;
  EXPECT_NE(saved.find("fullscreen"), std::string::npos) << saved;
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

// Another program changes the settings file while a slow save of it is being synced: a
// line appended to it, or the whole file replaced as an editor saves (a new file renamed
// over it). The save finds the change before its rename and makes its own change again
// on the file as it now stands: the end file holds both.
TEST(SlowDiskProgram, ASettingsFileChangedDuringASlowSaveKeepsBothChanges) {
  struct Edit {
    const char* what;
    const char* command;  // run in the test's folder while the save's temporary is synced
    std::vector<std::string> expected;
  };
  const Edit edits[] = {
      {"appended", "printf 'ires = 2\\n# appended meanwhile\\n' >> settings.ini",
       {"# keep me\n", "ires = 2\n# appended meanwhile\n"}},
      {"replaced by an editor",
       "printf '# written by an editor\\nires = 3\\n' > settings.ini.swp && mv settings.ini.swp settings.ini",
       {"# written by an editor\nires = 3\n"}},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.what);
    psx::test::TempDir dir{"slow-settings-edit"};
    const fs::path settings = dir.path() / "settings.ini";
    std::ofstream(settings) << "# keep me\n";
    std::map<std::string, std::string> env = tvl::test::slowDiskEnv("1000");
    env["VARNELT_SETTINGS"] = settings.string();
    env["TVL_FSYNC_HOOK"] = "cd '" + dir.path().string() + "' && " + edit.command;
    env["TVL_FSYNC_HOOK_ON"] = "settings.ini";
    const ChildResult r = runScript(dir, "step 10\nkey F11 tap\nstep 10\nend\n", env);
    const std::string log = r.out + r.err;
    ASSERT_TRUE(r.exited) << log;
    EXPECT_EQ(r.status, 0) << log;
    EXPECT_TRUE(says(r, settings.string() + " was changed by another program while it was saved; this run's "
                                             "changes are made again over what it holds now"))
        << log;
    const std::string saved = slurp(settings);
    for (const std::string& part : edit.expected) EXPECT_NE(saved.find(part), std::string::npos) << saved;
    EXPECT_NE(saved.find("fullscreen = "), std::string::npos) << saved;
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
  }
}

// A settings file another program changes again during every try of the save: after its
// last try the save leaves the file as that program wrote it and says why, and the
// change stays in memory for the run.
TEST(SlowDiskProgram, ASettingsSaveGivesUpOnAFileThatKeepsChanging) {
  psx::test::TempDir dir{"slow-settings-busy"};
  const fs::path settings = dir.path() / "settings.ini";
  std::ofstream(settings) << "# keep me\n";
  std::map<std::string, std::string> env = tvl::test::slowDiskEnv("0");
  env["VARNELT_SETTINGS"] = settings.string();
  env["TVL_FSYNC_HOOK"] = "echo '# another edit' >> '" + settings.string() + "'";
  env["TVL_FSYNC_HOOK_ON"] = "settings.ini";
  env["TVL_FSYNC_HOOK_TIMES"] = "100";
  const ChildResult r = runScript(dir, "step 10\nkey F11 tap\nstep 10\nend\n", env);
  const std::string log = r.out + r.err;
  ASSERT_TRUE(r.exited) << log;
  EXPECT_EQ(r.status, 0) << log;
  const std::string why = settings.string() +
                          " kept being changed by another program while it was saved (4 tries); it is left as "
                          "that program wrote it";
  EXPECT_TRUE(says(r, "Settings could not be saved in " + settings.string() + " (" + why +
                          "); changes last for this run only."))
      << log;
  // One edit for each try, and nothing of this run's.
  EXPECT_EQ(slurp(settings), "# keep me\n# another edit\n# another edit\n# another edit\n# another edit\n");
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

// Stop signals while a 4 MB state is synced to a disk that takes 7 s for the file's sync,
// longer than the 5 s a stopped run is given to end (the directory's sync is quick). One
// stop lets the save finish and ends the run with its report (130, or 0 for a hang-up),
// the state whole; a second ends it at once under its own name, the temporary removed.
TEST(SlowDiskProgram, AStopDuringASlowSaveWaitsForItAndASecondEndsAtOnce) {
  struct Case {
    int first;
    int second;  // 0: none
    int status;
    std::vector<std::string> says;  // in this order
    bool stateSaved;
  };
  const Case cases[] = {
      {SIGINT, 0, 130,
       {"state saved scratch/s.state", "was interrupted (SIGINT) after ", "[runtime] run complete: product_steps="},
       true},
      {SIGTERM, 0, 130,
       {"state saved scratch/s.state", "was interrupted (SIGTERM) after ", "[runtime] run complete: product_steps="},
       true},
      {SIGHUP, 0, 0,
       {"state saved scratch/s.state", "ended on a hang-up signal after ", "[runtime] run complete: product_steps="},
       true},
      {SIGINT, SIGTERM, 130, {"[watchdog] INTERRUPT (SIGTERM) — where it was stuck:"}, false},
      {SIGHUP, SIGHUP, 129, {"[watchdog] INTERRUPT (SIGHUP) — where it was stuck:"}, false},
  };
  // One card for every case: each run starts from a copy of the same formatted card.
  psx::test::TempDir cardDir{"slow-stop-card"};
  makeCard(cardDir);
  for (const Case& c : cases) {
    const std::string trace = std::to_string(c.first) + "+" + std::to_string(c.second);
    psx::test::TempDir dir{"slow-stop"};
    fs::create_directories(dir.path() / "scratch/saves");
    fs::copy_file(cardDir.path() / "scratch/saves/card.mcr", dir.path() / "scratch/saves/card.mcr");
    const std::unique_ptr<Child> tvl =
        startScript(dir, "step 10\nstate save scratch/s.state\nstep 10\nend\n", tvl::test::slowDiskEnv("7000", "0"));
    ASSERT_TRUE(tvl->waitForOutput("frame=10 ready")) << trace;
    ASSERT_TRUE(waitForTemporary(dir.path() / "scratch", "s.state")) << trace;
    tvl->signal(c.first);
    if (c.second != 0) {
      // Well after the first has been taken, well before the 7 s sync ends.
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      tvl->signal(c.second);
    }
    const ChildResult r = tvl->finish();
    const std::string log = r.out + r.err;
    ASSERT_TRUE(r.exited) << trace << "\n" << log;
    EXPECT_EQ(r.status, c.status) << trace << "\n" << log;
    std::size_t at = 0;
    for (const std::string& text : c.says) {
      const std::size_t found = log.find(text, at);
      EXPECT_NE(found, std::string::npos) << trace << ": " << text << "\n" << log;
      if (found != std::string::npos) at = found;
    }
    EXPECT_FALSE(says(r, "STUCK")) << trace << "\n" << log;
    if (c.second == 0) {
      EXPECT_FALSE(says(r, "[watchdog] INTERRUPT")) << trace << "\n" << log;
    }
    EXPECT_EQ(temporaries(dir.path() / "scratch"), std::vector<std::string>{}) << trace;
    EXPECT_EQ(fs::exists(dir.path() / "scratch/s.state"), c.stateSaved) << trace;
    if (c.stateSaved) {
      // Whole: it loads at full speed.
      const ChildResult check = runScript(dir, "state load scratch/s.state\nend\n");
      EXPECT_TRUE(says(check, "state loaded scratch/s.state")) << trace << "\n" << check.out;
    }
  }
}

// A stop or a hang-up while the console waits for a line ends the run at once, as
// anywhere else: its report, 130 for a stop and 0 for a hang-up, no watchdog report.
TEST(SlowDiskProgram, AStopAtTheConsolesPromptEndsTheRunCleanly) {
  struct Case {
    int signal;
    int status;
    std::string says;
  };
  const Case cases[] = {{SIGINT, 130, "was interrupted (SIGINT) after 0 step(s)"},
                        {SIGTERM, 130, "was interrupted (SIGTERM) after 0 step(s)"},
                        {SIGHUP, 0, "ended on a hang-up signal after 0 step(s)"}};
  for (const Case& c : cases) {
    psx::test::TempDir dir{"prompt-stop"};
    // A console that never gives a line nor ends: a FIFO the program also holds open.
    const fs::path fifo = dir.path() / "console";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::map<std::string, std::string> env = programEnv(dir);
    Child tvl({"/bin/bash", "-c",
               "cd '" + dir.path().string() + "' && exec 3<>'" + fifo.string() + "' && exec -a tvl '" TVL_PROGRAM
               "' < '" + fifo.string() + "' 2>&1"},
              env);
    ASSERT_TRUE(tvl.waitForOutput("frame=0 ready")) << c.signal;
    tvl.signal(c.signal);
    const ChildResult r = tvl.finish();
    const std::string log = r.out + r.err;
    ASSERT_TRUE(r.exited) << c.signal << "\n" << log;
    EXPECT_EQ(r.status, c.status) << c.signal << "\n" << log;
    EXPECT_TRUE(says(r, c.says)) << c.signal << "\n" << log;
    EXPECT_TRUE(says(r, "[runtime] run complete: product_steps=")) << c.signal << "\n" << log;
    EXPECT_FALSE(says(r, "[watchdog] INTERRUPT")) << c.signal << "\n" << log;
    EXPECT_FALSE(says(r, "ended from the console")) << c.signal << "\n" << log;
  }
}

// Over the debug server, with the state file's sync taking 5 s (past the server's 4 s
// wait; the directory's is quick): a state save and its load answer with their own
// results, not a time-out.
TEST(SlowDiskProgram, AStateSaveOverTheServerAnswersWithItsResult) {
  psx::test::TempDir dir{"slow-server"};
  makeCard(dir);
  std::map<std::string, std::string> env = tvl::test::slowDiskEnv("5000", "0");
  env["VARNELT_WATCHDOG"] = "3";
  const psx::test::ServerRun run = psx::test::startServer(dir, psx::test::freeLoopbackPort(), env);
  ASSERT_EQ(run.token.size(), 64u);
  EXPECT_TRUE(run.post("pause").starts_with("paused at frame "));
  EXPECT_EQ(run.post("state save scratch/a.state"), "state saved scratch/a.state\n");
  const std::string loaded = run.post("state load scratch/a.state");
  EXPECT_TRUE(loaded.starts_with("state loaded scratch/a.state")) << loaded;
  EXPECT_EQ(run.post("quit"), "quitting\n");
  const ChildResult result = run.child->finish();
  const std::string log = result.out + result.err;
  EXPECT_TRUE(result.exited && result.status == 0) << log;
  EXPECT_EQ(log.find("STUCK"), std::string::npos) << log;
  EXPECT_EQ(temporaries(dir.path() / "scratch"), std::vector<std::string>{});
}

}  // namespace
