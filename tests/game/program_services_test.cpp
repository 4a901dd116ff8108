// The program tvl on the demo disc with the machine's own services switched on from
// outside, as a developer does: RAM snapshots by schedule, by signal and at the run's
// end, a setting changed from the console mid-run, the frame-cost meters, a pad
// resume that runs ahead of the wall clock, and the title's widescreen plan at the
// output surface's aspect.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/game/program_launch.h"

namespace {

namespace fs = std::filesystem;
using psx::platform::test::kUnset;
using tvl::test::inOrder;
using tvl::test::Outcome;
using tvl::test::Program;

constexpr std::uintmax_t kRamBytes = 2 * 1024 * 1024;
constexpr std::uintmax_t kScratchpadBytes = 1024;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

std::size_t count(const std::string& log, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

class Services : public Program {
 protected:
  Outcome run(std::map<std::string, std::string> env) {
    env["VARNELT_DISC"] = TVL_DEMO_DISC;
    env.emplace("VARNELT_PAD_RECORD", "0");
    return launch({}, env);
  }

  // A dump is exact when it has the sizes of main RAM and the scratchpad and holds the
  // boot executable's code where the PS-X EXE header says it was loaded (physical
  // address = load address without its segment bits). The code from the entry point
  // on is crt0's and the demo's and never changes while the demo runs.
  void expectRamImage(const fs::path& ram) {
    SCOPED_TRACE(ram.string());
    ASSERT_TRUE(fs::is_regular_file(ram));
    EXPECT_EQ(fs::file_size(ram), kRamBytes);
    fs::path spad = ram;
    spad += ".spad";
    ASSERT_TRUE(fs::is_regular_file(spad));
    EXPECT_EQ(fs::file_size(spad), kScratchpadBytes);
    const std::string exe = readAll(dir.file("scratch/raw/tvl/QVXD_517.08"));
    ASSERT_GT(exe.size(), 0x800u);
    ASSERT_EQ(exe.substr(0, 8), "PS-X EXE");
    const std::uint32_t entry = le32(exe, 0x10), load = le32(exe, 0x18), size = le32(exe, 0x1C);
    ASSERT_GE(entry, load);
    ASSERT_LT(entry + 0x100, load + size);
    const std::string image = readAll(ram);
    const std::size_t physical = entry & 0x1FFFFF;
    EXPECT_EQ(image.substr(physical, 0x100), exe.substr(0x800 + (entry - load), 0x100));
  }
};

// Listed steps 3 and 5 and every fourth step, at most three dumps: 3, 4 and 5 are
// written, 8 is refused with the maximum's warning; the run's end writes its own dump
// before the title's report, and the Game goes after it.
TEST_F(Services, ScheduledSnapshotsAndTheRunEndDumpAreRamImages) {
  const Outcome r = run({{"VARNELT_NATIVE_FRAMES", "10"},
                         {"VARNELT_SNAP_AT", "5,3"},
                         {"VARNELT_SNAP_EVERY", "4"},
                         {"VARNELT_SNAP_MAX", "3"},
                         {"VARNELT_RAMDUMP", "end/ram.bin"}});
  ASSERT_TRUE(r.result.exited) << r.log;
  EXPECT_EQ(r.result.status, 0) << r.log;
  for (const int step : {3, 4, 5}) expectRamImage(dir.file("scratch/raw/snap_" + std::to_string(step) + ".bin"));
  EXPECT_FALSE(fs::exists(dir.file("scratch/raw/snap_8.bin")));
  EXPECT_TRUE(r.says("[snap:warn] VARNELT_SNAP_MAX=3 reached; frame 8 (scheduled) not written")) << r.log;
  EXPECT_EQ(count(r.log, "reached; frame"), 1u) << r.log;
  expectRamImage(dir.file("end/ram.bin"));
  const std::vector<std::string> order = {
      "[snap] guest RAM -> scratch/raw/snap_3.bin (+ .spad)",
      "[snap] guest RAM -> scratch/raw/snap_5.bin (+ .spad)",
      "[runtime] run complete: product_steps=10",
      "[playcheck] audio: reprimes=",
      "[snap] guest RAM -> end/ram.bin (+ .spad)",
      "[disc] disc hunk cache at shutdown",
  };
  const std::vector<long> at = inOrder(r.log, order);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_GE(at[i], 0) << order[i] << "\n" << r.log;
  EXPECT_FALSE(r.says("not built yet")) << r.log;
}

// SIGUSR1 from the first line the program logs on (before any machine exists) and
// again once the first dump is out: each request is one dump, and the run goes on to
// its end with status 0.
TEST_F(Services, SigusrOneAsksForADumpAndNeverEndsTheRun) {
  // The log goes to standard error: merged, so the test can wait for it.
  const std::string command = "cd '" + dir.path().string() + "' && exec -a tvl '" TVL_PROGRAM "' 2>&1";
  psx::platform::test::Child child({"/bin/bash", "-c", command}, {{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                                                   {"VARNELT_DISC", TVL_DEMO_DISC},
                                                                   {"VARNELT_TVL_DISC", kUnset},
                                                                   {"VARNELT_SHOW_WINDOW", kUnset},
                                                                   {"VARNELT_DEBUG_SERVER", kUnset},
                                                                   {"VARNELT_REPL", kUnset},
                                                                   {"VARNELT_SETTINGS", kUnset},
                                                                   {"VARNELT_LOAD_STATE", kUnset},
                                                                   {"VARNELT_PAD_RECORD", "0"},
                                                                   {"VARNELT_NOPACE", "1"},
                                                                   {"VARNELT_NATIVE_FRAMES", "400"}});
  ASSERT_TRUE(child.waitForOutput("["));
  child.signal(SIGUSR1);
  ASSERT_TRUE(child.waitForOutput("guest RAM -> scratch/raw/snap_"));
  child.signal(SIGUSR1);
  const psx::platform::test::ChildResult result = child.finish();
  const std::string log = result.out + result.err;
  ASSERT_TRUE(result.exited) << "signal " << result.status << "\n" << log;
  EXPECT_EQ(result.status, 0) << log;
  EXPECT_TRUE(log.find("run complete: product_steps=400") != std::string::npos) << log;
  const std::regex dump(R"(guest RAM -> scratch/raw/snap_(\d+)\.bin)");
  std::vector<int> steps;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), dump); it != std::sregex_iterator(); ++it) {
    steps.push_back(std::stoi((*it)[1]));
  }
  ASSERT_EQ(steps.size(), 2u) << log;
  // The first request waits for the first step's end.
  EXPECT_EQ(steps[0], 1) << log;
  EXPECT_GT(steps[1], steps[0]);
  for (const int step : steps) expectRamImage(dir.file("scratch/raw/snap_" + std::to_string(step) + ".bin"));
}

// "cvar VARNELT_SNAP_EVERY 2" typed at the console after step 4 dumps steps 6 and 8;
// clearing it again stops the dumps.
TEST_F(Services, ASnapshotPeriodSetAtRunTimeTakesEffect) {
  const fs::path script = dir.file("script.txt");
  std::ofstream(script) << "step 4\ncvar VARNELT_SNAP_EVERY 2\nstep 4\ncvar VARNELT_SNAP_EVERY\nstep 4\n";
  const std::string command =
      "cd '" + dir.path().string() + "' && exec -a tvl '" TVL_PROGRAM "' < '" + script.string() + "'";
  Outcome r;
  r.result = psx::platform::test::runChild({"/bin/bash", "-c", command},
                                           {{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                            {"VARNELT_DISC", TVL_DEMO_DISC},
                                            {"VARNELT_TVL_DISC", kUnset},
                                            {"VARNELT_NATIVE_FRAMES", kUnset},
                                            {"VARNELT_SHOW_WINDOW", kUnset},
                                            {"VARNELT_DEBUG_SERVER", kUnset},
                                            {"VARNELT_SETTINGS", kUnset},
                                            {"VARNELT_LOAD_STATE", kUnset},
                                            {"VARNELT_PAD_RECORD", "0"},
                                            {"VARNELT_REPL", "1"},
                                            {"VARNELT_NOPACE", "1"}});
  r.log = r.result.out + r.result.err;
  ASSERT_TRUE(r.result.exited) << r.log;
  EXPECT_EQ(r.result.status, 0) << r.log;
  EXPECT_TRUE(r.says("cvar VARNELT_SNAP_EVERY = 2 -> ok")) << r.log;
  for (const int step : {6, 8}) expectRamImage(dir.file("scratch/raw/snap_" + std::to_string(step) + ".bin"));
  for (const int step : {2, 4, 10, 12}) {
    EXPECT_FALSE(fs::exists(dir.file("scratch/raw/snap_" + std::to_string(step) + ".bin"))) << step;
  }
}

// With the "perf" channel on, the session brackets every step as a logic frame and
// the frame driver opens its phases, the in-between replay (fps60 on) its own inside
// the guest's frame: the report counts the frames and every span has work in it.
TEST_F(Services, TheFrameCostMetersCountEveryStepAndItsPhases) {
  const Outcome r = run({{"VARNELT_NATIVE_FRAMES", "40"}, {"VARNELT_DEBUG", "perf"}, {"VARNELT_FPS60", "1"}});
  ASSERT_TRUE(r.result.exited) << r.log;
  EXPECT_EQ(r.result.status, 0) << r.log;
  EXPECT_TRUE(r.says("cpu run-end: 40 logic frames metered in ")) << r.log;
  for (const std::string span : {"pre", "padfence", "audio", "game-logic", "present", "replay", "other", "frame"}) {
    const std::regex line("cpu " + span + R"(: p50 [0-9.]+ p99 [0-9.]+ max ([0-9.]+) \S+/frame, total ([0-9.]+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.log, m, line)) << span << "\n" << r.log;
    EXPECT_GT(std::stod(m[1]), 0.0) << span << "\n" << r.log;
  }
  // And the render state meters the GPU work of the record presents.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.log, m, std::regex(R"(gpu run-end: (\d+) record presents metered)"))) << r.log;
  EXPECT_GT(std::stoi(m[1]), 0);
  ASSERT_TRUE(std::regex_search(r.log, m, std::regex(R"(gpu draws: p50 [0-9.]+ p99 [0-9.]+ max ([0-9.]+))")));
  EXPECT_GT(std::stod(m[1]), 0.0) << r.log;
}

// A resume loaded from a recording of 240 pad frames: while it drives, the pacer
// never takes a deadline or sleeps (each paced show logs its interval), so the run
// goes as fast as the host steps it, and no sound is queued; once the recording runs
// out the run is paced and heard again, and control is handed over at the next pad
// frame. (Wall time is not compared: on a loaded host the steps alone can take
// longer than the console would.)
TEST_F(Services, AResumeRunsAheadOfTheWallClockUntilItHandsOver) {
  const Outcome recorded = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC},
                                       {"VARNELT_NATIVE_FRAMES", "240"},
                                       {"VARNELT_PAD_RECORD", "rec.pad"}});
  ASSERT_EQ(recorded.result.status, 0) << recorded.log;
  ASSERT_TRUE(fs::is_regular_file(dir.file("rec.pad")));

  const Outcome fast = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC},
                                   {"VARNELT_NOPACE", kUnset},
                                   {"VARNELT_NATIVE_FRAMES", "180"},
                                   {"VARNELT_PAD_RECORD", "0"},
                                   {"VARNELT_PAD_RESUME", "rec.pad"},
                                   {"VARNELT_DEBUG", "pacer"}});
  ASSERT_EQ(fast.result.status, 0) << fast.log;
  EXPECT_TRUE(fast.says("RESUMING from")) << fast.log;
  EXPECT_FALSE(fast.says("RESUME handed over")) << fast.log;
  EXPECT_EQ(count(fast.log, "[pacer] interval="), 0u) << fast.log;

  // Shown (without a display the device runs headless) with SDL's dummy audio device,
  // so the host stream is open and every queued field is logged.
  const Outcome handed = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC},
                                     {"VARNELT_NOPACE", kUnset},
                                     {"VARNELT_SHOW_WINDOW", "1"},
                                     {"DISPLAY", kUnset},
                                     {"WAYLAND_DISPLAY", kUnset},
                                     {"SDL_AUDIODRIVER", "dummy"},
                                     {"VARNELT_NATIVE_FRAMES", "270"},
                                     {"VARNELT_PAD_RECORD", "0"},
                                     {"VARNELT_PAD_RESUME", "rec.pad"},
                                     {"VARNELT_DEBUG", "pacer,audio"}});
  ASSERT_EQ(handed.result.status, 0) << handed.log;
  ASSERT_TRUE(handed.says("Hz stream on a")) << handed.log;
  const std::vector<long> at = inOrder(handed.log, {"replay COMPLETE", "[pacer] interval=",
                                                    "RESUME handed over at pad frame 240", "frames, queued="});
  for (const long a : at) EXPECT_GE(a, 0) << handed.log;
  EXPECT_EQ(handed.log.find("[pacer] interval="), static_cast<std::size_t>(at[1])) << "paced while the replay drove";
  EXPECT_GT(handed.log.find("frames, queued="), static_cast<std::size_t>(at[0]))
      << "sound queued while the replay drove";
}

// At Auto aspect (3) the title's widescreen owner plans for the output surface: a
// 1920x1080 one widens the 320 columns to 3 x 320 x 1920 / (4 x 1080) = 426.7, taken
// up to the even 428; a 4:3 one leaves them as they are.
TEST_F(Services, TheTitlesWidescreenPlanFollowsTheOutputSurfaceAtAuto) {
  struct Case {
    std::string sink;
    std::string plan;
    std::string verdict;
  };
  for (const Case& c : {Case{"1920x1080", "native presentation 320x240 -> presentation 428x240 (margin 54px)",
                             "This plan WIDENS the projection."},
                        Case{"1280x960", "native presentation 320x240 -> presentation 320x240 (margin 0px)",
                             "This plan does NOT widen."}}) {
    SCOPED_TRACE(c.sink);
    const Outcome r =
        run({{"VARNELT_NATIVE_FRAMES", "30"}, {"VARNELT_ASPECT", "3"}, {"VARNELT_PRESENT_SINK", c.sink}});
    ASSERT_EQ(r.result.status, 0) << r.log;
    EXPECT_TRUE(r.says("aspect=match-sink " + c.plan)) << r.log;
    EXPECT_TRUE(r.says(c.verdict)) << r.log;
  }
}

}  // namespace
