// The program tvl stopped by a signal at known stages of its start: one file's syncs
// take seconds (a preloaded shim, which says when it begins one), and the signal comes
// while the program is inside that sync. The stages: the boot executable extracted
// from the disc, the memory card created, and the debug server's token file, the last
// write before the console's first prompt. Every stage ends as play does: the work
// under way finishes, then one line naming the signal (and the run-end report once
// the run has begun), 130 or 0 for a hang-up; a second signal ends at once, the file
// being written removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/game/program_launch.h"
#include "tests/runtime/psx/debug/loopback_client.h"
#include "tests/runtime/psx/platform/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using psx::platform::test::Child;
using psx::platform::test::ChildResult;
using psx::platform::test::kUnset;

struct Stage {
  const char* name;
  const char* folder;     // where it is written, below the test's folder (its syncs are slow)
  const char* target;     // its name there
  bool runBegins;         // written inside the session's boot
  bool debugServer;
  const char* done;       // logged once the work is done
  const char* startLine;  // the stage the start names, when the run has not begun
  std::uintmax_t bytes;   // the file's size when whole; 0: not looked at
};

const Stage kExtract{"extract", "scratch/raw/tvl", "QVXD_517.08", false, false,
                     "extracted QVXD_517.08", "while starting (extracting the boot executable); no run began", 0};
const Stage kCard{"card", "scratch/saves", "card.mcr", true, false, "formatted blank card image", "", 128 * 1024};
const Stage kToken{"token", "run/tvl", "", true, true, "(VARNELT_DEBUG_SERVER); token in ", "", 0};

struct Signals {
  const char* name;
  int first;
  int second;           // 0: none
  bool ignoredOnEntry;  // started as a shell's background job is, with SIGINT ignored
};

const Signals kSignals[] = {{"sigint", SIGINT, 0, false},
                            {"sigterm", SIGTERM, 0, false},
                            {"sighup", SIGHUP, 0, false},
                            {"sigint_then_sigterm", SIGINT, SIGTERM, false},
                            {"sighup_then_sighup", SIGHUP, SIGHUP, false},
                            {"sigint_ignored_on_entry", SIGINT, 0, true}};

struct Case {
  Stage stage;
  Signals signals;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.stage.name << " " << c.signals.name; }

std::string signalName(int signal) { return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP"; }

// The names in the folder (nothing when it is missing), but for lock files: the card's
// stays beside it by design.
std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".lock")) found.push_back(std::move(name));
  }
  std::sort(found.begin(), found.end());
  return found;
}

class StartStop : public ::testing::TestWithParam<Case> {};

TEST_P(StartStop, EndsAsPlayDoes) {
  const Stage& stage = GetParam().stage;
  const Signals& signals = GetParam().signals;
  psx::test::TempDir dir{"start-stop"};
  // Were a stop missed, the console would run these steps and the run would end 0.
  const fs::path script = dir.path() / "script.txt";
  std::ofstream(script) << "step 5\nend\n";
  std::map<std::string, std::string> env = tvl::test::consoleEnv(dir.path());
  env["VARNELT_WATCHDOG"] = "3";
  env.merge(tvl::test::slowDiskEnv("2000"));
  // The files in the folder; not the folder itself.
  env["TVL_SLOW_FSYNC_MATCH"] = stage.folder + std::string("/");
  env["TVL_SLOW_FSYNC_TELL"] = "1";
  if (stage.debugServer) env["VARNELT_DEBUG_SERVER"] = std::to_string(psx::test::freeLoopbackPort());
  // An ignored signal stays ignored across exec, as it does for a background job.
  const std::string ignore = signals.ignoredOnEntry ? "trap '' INT && " : "";
  Child tvl({"/bin/bash", "-c",
             ignore + "cd '" + dir.path().string() + "' && exec -a tvl '" TVL_PROGRAM "' < '" + script.string() +
                 "' 2>&1"},
            env);
  // Inside the sync of the stage's file, which lasts 2 s.
  ASSERT_TRUE(tvl.waitForOutput("[slow-fsync] "));
  tvl.signal(signals.first);
  if (signals.second != 0) {
    // Well after the first has been taken, well before the sync ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tvl.signal(signals.second);
  }
  const ChildResult r = tvl.finish();
  const std::string log = r.out + r.err;
  ASSERT_TRUE(r.exited) << log;
  const auto says = [&log](const std::string& text) { return log.find(text) != std::string::npos; };
  const std::vector<std::string> left = names(dir.path() / stage.folder);
  EXPECT_FALSE(says("STUCK")) << log;
  EXPECT_FALSE(says("frame=0 ready")) << "the console never waited for a line\n" << log;

  if (signals.second != 0) {
    EXPECT_EQ(r.status, signals.second == SIGHUP ? 129 : 130) << log;
    EXPECT_TRUE(says("[watchdog] INTERRUPT (" + signalName(signals.second) + ") — where it was stuck:")) << log;
    EXPECT_FALSE(says(stage.done)) << log;
    EXPECT_FALSE(says("[runtime] run complete:")) << log;
    EXPECT_EQ(left, std::vector<std::string>{}) << "the temporary is removed\n" << log;
    return;
  }

  EXPECT_EQ(r.status, signals.first == SIGHUP ? 0 : 130) << log;
  EXPECT_FALSE(says("[watchdog] INTERRUPT")) << log;
  const std::string ended = signals.first == SIGHUP ? "ended on a hang-up signal"
                                                    : "was interrupted (" + signalName(signals.first) + ")";
  std::vector<std::string> inOrder = {stage.done};
  if (stage.runBegins) {
    inOrder.push_back(ended + " after 0 step(s)");
    inOrder.push_back("[runtime] run complete: product_steps=");
  } else {
    inOrder.push_back(ended + (signals.first == SIGHUP ? " (SIGHUP) " : " ") + stage.startLine);
    EXPECT_FALSE(says("[runtime] run complete:")) << log;
    // The start went no further: no card was made.
    EXPECT_FALSE(fs::exists(dir.path() / "scratch/saves/card.mcr")) << log;
  }
  std::size_t at = 0;
  for (const std::string& text : inOrder) {
    const std::size_t found = log.find(text, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << log;
    if (found != std::string::npos) at = found;
  }
  // The work finished whole and nothing is left beside it; the token file goes with
  // the run.
  const std::vector<std::string> kept =
      *stage.target != 0 ? std::vector<std::string>{stage.target} : std::vector<std::string>{};
  EXPECT_EQ(left, kept) << log;
  if (stage.bytes != 0) {
    std::error_code ec;
    EXPECT_EQ(fs::file_size(dir.path() / stage.folder / stage.target, ec), stage.bytes) << ec.message();
  }
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const Stage& stage : {kExtract, kCard, kToken}) {
    for (const Signals& signals : kSignals) all.push_back({stage, signals});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Stages, StartStop, ::testing::ValuesIn(cases()), [](const auto& info) {
  return std::string(info.param.stage.name) + "_" + info.param.signals.name;
});

}  // namespace
