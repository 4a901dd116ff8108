// The program tvl as a user runs it: in a working directory of its own, with a
// disc named by the environment, ./.env or a drop-in, without a window. Each case
// runs the real binary and reads its exit status and log.
#include <gtest/gtest.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/game/program_launch.h"
#include "tests/support/x_display.h"

namespace {

namespace fs = std::filesystem;
using psx::platform::test::kUnset;
using tvl::test::inOrder;
using tvl::test::Outcome;
using tvl::test::Program;

TEST_F(Program, RunsTheDemoDiscHeadlessForItsBudgetAndReports) {
  const Outcome r = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC}});
  ASSERT_TRUE(r.result.exited) << "signal " << r.result.status << "\n" << r.log;
  EXPECT_EQ(r.result.status, 0) << r.log;
  const std::vector<std::string> order = {
      "[provision] extracted QVXD_517.08 from TVL: Tarvolo's disc to scratch/raw/tvl/QVXD_517.08",
      "[run] run budget: 120 fence step(s)",
      "[boot] admitted scratch/raw/tvl/QVXD_517.08: entry 0x8007793C load 0x80010000 text 0x7D800 sp 0x801FFFF0",
      "[session] TVL: Tarvolo (QVXD_517.08) booted",
      "[session] TVL: Tarvolo reached its run budget of 120 step(s)",
      // The run-end report, in its order.
      "[runtime] run complete: product_steps=120 presentation_fences=120",
      "[guest] run-end: guest: calls=",
      "[guest-call] run-end (product loop ended)",
      "[playcheck] presents:",
      "[playcheck] audio: reprimes=",
      // Then the Game goes.
      "[disc] disc hunk cache at shutdown",
      "[card] BIOS card syscalls (at shutdown)",
  };
  const std::vector<long> at = inOrder(r.log, order);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_GE(at[i], 0) << order[i] << "\n" << r.log;
  EXPECT_TRUE(fs::is_regular_file(dir.file("scratch/raw/tvl/QVXD_517.08")));
  // The disc variable is the title's launch key, known to the start-up audit.
  EXPECT_FALSE(r.says("UNKNOWN VARNELT_DISC")) << r.log;
}

// The log's lines without their stamps.
std::vector<std::string> logLines(const std::string& log) {
  std::vector<std::string> lines;
  for (std::size_t from = 0; from < log.size();) {
    const std::size_t end = std::min(log.find('\n', from), log.size());
    const std::string line = log.substr(from, end - from);
    lines.push_back(line.starts_with("[") && line.size() > 27 && line[26] == ' ' ? line.substr(27) : line);
    from = end + 1;
  }
  return lines;
}

// Started by hand at a desktop, tvl runs hidden: how to show its window is the last line
// before the run starts, below the start-up report, and is said again after the run-end
// report, where a player who wondered where the game was looks.
TEST_F(Program, AHiddenRunSaysHowToShowItsWindowLastBeforeTheRunAndAgainAtItsEnd) {
  const psx::test::XDisplay display{"640x480x24"};
  ASSERT_FALSE(display.name().empty()) << "no X server could be started";
  const Outcome r = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC},
                                {"VARNELT_NATIVE_FRAMES", "30"},
                                {"DISPLAY", display.name()},
                                {"WAYLAND_DISPLAY", kUnset},
                                {"SDL_VIDEODRIVER", "x11"}});
  ASSERT_TRUE(r.result.exited) << "signal " << r.result.status << "\n" << r.log;
  EXPECT_EQ(r.result.status, 0) << r.log;
  const std::string hint =
      "[host:warn] TVL: Tarvolo runs hidden, with no window and stops after 30 step(s): to play it in a window, set "
      "VARNELT_SHOW_WINDOW=1 or start it with scripts/run";
  const std::vector<std::string> lines = logLines(r.log);
  std::vector<std::size_t> said;
  std::size_t lastCfg = 0, booted = 0, reported = 0, gone = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == hint) said.push_back(i);
    if (lines[i].starts_with("[cfg") && !lines[i].starts_with("[cfg] at exit")) lastCfg = i;
    if (lines[i] == "[session] TVL: Tarvolo (QVXD_517.08) booted") booted = i;
    if (lines[i].starts_with("[runtime] run complete: product_steps=30 ")) reported = i;
    if (lines[i].starts_with("[card] BIOS card syscalls (at shutdown)")) gone = i;
  }
  ASSERT_EQ(said.size(), 2u) << r.log;
  ASSERT_GT(booted, 0u) << r.log;
  EXPECT_GT(said[0], lastCfg) << "below the start-up report\n" << r.log;
  EXPECT_EQ(said[0], booted + 1) << "the line after the boot's last\n" << r.log;
  ASSERT_GT(reported, said[0]) << r.log;
  EXPECT_GT(said[1], reported) << "after the run-end report\n" << r.log;
  EXPECT_GT(said[1], gone) << "after the machine's closing lines\n" << r.log;
}

// The start-up report shows the values in force once the settings file is read.
TEST_F(Program, TheConfigurationReportShowsTheSettingsFilesValues) {
  std::ofstream(dir.file("settings.ini")) << "aspect = 1\nires = 3\n";
  const Outcome r = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC},
                                {"VARNELT_NATIVE_FRAMES", "1"},
                                {"VARNELT_SETTINGS", dir.file("settings.ini").string()}});
  ASSERT_EQ(r.result.status, 0) << r.log;
  const std::vector<long> at = inOrder(r.log, {"[cfg] aspect = 1 [settings]", "[cfg] ires = 3 [settings]", "booted"});
  for (const long a : at) EXPECT_GE(a, 0) << r.log;
}

TEST_F(Program, NativeFramesSetsTheNumberOfSteps) {
  for (const int n : {1, 7}) {
    const Outcome r = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC}, {"VARNELT_NATIVE_FRAMES", std::to_string(n)}});
    ASSERT_TRUE(r.result.exited) << r.log;
    EXPECT_EQ(r.result.status, 0) << r.log;
    EXPECT_TRUE(r.says("run budget: " + std::to_string(n) + " fence step(s)")) << r.log;
    EXPECT_TRUE(r.says("run complete: product_steps=" + std::to_string(n) +
                       " presentation_fences=" + std::to_string(n)))
        << r.log;
  }
}

// Start held on pad 1 plays the demo's movie through the MDEC; the frame limit stops
// it after two frames and the run goes on to its budget.
TEST_F(Program, TheMovieFrameLimitStopsTheDemosMovie) {
  const Outcome r = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC},
                                {"VARNELT_NATIVE_FRAMES", "60"},
                                {"VARNELT_FORCE_HOLD", "FFF7"},
                                {"VARNELT_FMV_MAXFRAMES", "2"},
                                {"VARNELT_FMV_DUMPCODES", "1"}});
  ASSERT_TRUE(r.result.exited) << r.log;
  EXPECT_EQ(r.result.status, 0) << r.log;
  const std::vector<std::string> order = {
      "[fmv] movie started: 4 field(s) a frame, at most 2 frame(s)",
      "[fmv] frame 1 codes     0:",
      "[fmv] frame 2 codes     0:",
      "[fmv] movie stopped after 2 frame(s) (VARNELT_FMV_MAXFRAMES=2)",
      "[session] TVL: Tarvolo reached its run budget of 60 step(s)",
  };
  const std::vector<long> at = inOrder(r.log, order);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_GE(at[i], 0) << order[i] << "\n" << r.log;
  EXPECT_FALSE(r.says("[fmv] frame 3 codes")) << r.log;
}

// A setting value outside its range is refused at start with the settings' warning;
// the default stays in effect and the run goes on to its normal end.
TEST_F(Program, ANegativeFallbackBlockLimitIsRefusedAndTheDefaultUsed) {
  const Outcome r = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC},
                                {"VARNELT_NATIVE_FRAMES", "10"},
                                {"VARNELT_DYNAREC_FALLBACK_BLOCK_LIMIT", "-1"}});
  ASSERT_TRUE(r.result.exited) << "signal " << r.result.status << "\n" << r.log;
  EXPECT_EQ(r.result.status, 0) << r.log;
  const std::vector<std::string> order = {
      "[cvar:warn] VARNELT_DYNAREC_FALLBACK_BLOCK_LIMIT: \"-1\" is not a valid value for "
      "VARNELT_DYNAREC_FALLBACK_BLOCK_LIMIT (allowed 0 or more); ignored",
      "[cfg] VARNELT_DYNAREC_FALLBACK_BLOCK_LIMIT = 1 [default]",
      "run complete: product_steps=10 presentation_fences=10",
      "[guest] run-end: fallback: max_blocks_per_execution=1 ",
  };
  const std::vector<long> at = inOrder(r.log, order);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_GE(at[i], 0) << order[i] << "\n" << r.log;
}

TEST_F(Program, ArgumentsAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Usage: tvl [executable]\n"},
      {{"-h"}, 0, "\nOptions: -h, --help  Show this help and exit.\n"},
      {{"-x"}, 2, "[cli:error] unexpected arguments; see tvl --help"},
      {{"a", "b"}, 2, "[cli:error] unexpected arguments; see tvl --help"},
      {{"--help", "x"}, 2, "[cli:error] unexpected arguments; see tvl --help"},
      // An empty argument is a path, refused by the executable check.
      {{""}, 2, "[boot:error]"},
      {{"nowhere/QVXD_517.08"}, 2, "[boot:error] cannot read nowhere/QVXD_517.08"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "'" + a + "' ";
    const Outcome r = launch(c.args);
    ASSERT_TRUE(r.result.exited) << shown << r.log;
    EXPECT_EQ(r.result.status, c.status) << shown << r.log;
    EXPECT_TRUE(r.says(c.says)) << shown << "\n" << r.log;
    EXPECT_FALSE(r.says("booted")) << shown;
  }
}

// Help is for reading: plain lines on standard output, nothing on standard error, and
// it names the setting without which a run on a desktop shows no window.
TEST_F(Program, HelpIsPlainTextOnStandardOutputAndNamesTheWindowSetting) {
  for (const char* flag : {"--help", "-h"}) {
    const Outcome r = launch({flag});
    ASSERT_TRUE(r.result.exited) << r.log;
    EXPECT_EQ(r.result.status, 0) << r.log;
    EXPECT_TRUE(r.result.out.starts_with("Usage: tvl [executable]\n")) << r.result.out;
    EXPECT_NE(r.result.out.find("\nThe window: VARNELT_SHOW_WINDOW=1 opens it"), std::string::npos) << r.result.out;
    EXPECT_EQ(r.result.out.find("[cli"), std::string::npos) << r.result.out;
    EXPECT_EQ(r.result.out.find("Z] "), std::string::npos) << "no log timestamps\n" << r.result.out;
    EXPECT_EQ(r.result.err.find("Usage"), std::string::npos) << r.result.err;
  }
}

// Ctrl+C (SIGINT) or SIGTERM while the game runs is a request to stop: the run ends at
// its next field with its run-end report and status 130, and no backtrace is printed.
TEST_F(Program, AnInterruptEndsTheRunCleanlyWithItsReportAnd130) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    const std::string command =
        "cd '" + dir.path().string() + "' && exec -a tvl '" TVL_PROGRAM "' < /dev/null 2>&1";
    psx::platform::test::Child tvl({"/bin/bash", "-c", command},
                                   {{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                    {"VARNELT_DISC", TVL_DEMO_DISC},
                                    {"VARNELT_TVL_DISC", kUnset},
                                    {"VARNELT_NATIVE_FRAMES", "1000000"},
                                    {"VARNELT_SHOW_WINDOW", kUnset},
                                    {"VARNELT_DEBUG_SERVER", kUnset},
                                    {"VARNELT_REPL", kUnset},
                                    {"VARNELT_LOG_FILE", kUnset},
                                    {"VARNELT_NOPACE", kUnset}});
    ASSERT_TRUE(tvl.waitForOutput("(QVXD_517.08) booted"));
    tvl.signal(signal);
    const psx::platform::test::ChildResult r = tvl.finish();
    const std::string log = r.out + r.err;
    ASSERT_TRUE(r.exited) << "killed by signal " << r.status << "\n" << log;
    EXPECT_EQ(r.status, 130) << log;
    const std::vector<std::string> order = {std::string("[session] TVL: Tarvolo was interrupted (") +
                                                (signal == SIGINT ? "SIGINT" : "SIGTERM") + ") after ",
                                            "[runtime] run complete: product_steps="};
    const std::vector<long> at = inOrder(log, order);
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_GE(at[i], 0) << order[i] << "\n" << log;
    EXPECT_EQ(log.find("[watchdog] INTERRUPT"), std::string::npos) << log;
    EXPECT_EQ(log.find("backtrace"), std::string::npos) << log;
  }
}

TEST_F(Program, ARefusedExecutableExitsTwo) {
  // The right name and size with another entry point; a file of another serial.
  std::vector<char> exe(516'096, 0);
  const char magic[] = "PS-X EXE";
  std::copy(magic, magic + 8, exe.begin());
  const std::uint32_t words[] = {0x80010000, 0, 0x80010000, 0x7D800};  // entry, gp, text, size
  for (int i = 0; i < 4; ++i) {
    for (int b = 0; b < 4; ++b) exe[0x10 + 4 * i + b] = static_cast<char>(words[i] >> (8 * b));
  }
  writeFile(dir.file("wrong/QVXD_517.08"), exe);
  writeFile(dir.file("other/SLUS_000.01"), exe);
  struct Case {
    std::string path;
    std::string says;
  };
  const Case cases[] = {
      {"wrong/QVXD_517.08", "[boot:error] QVXD_517.08 identity mismatch: entry expected 0x8007793C, got 0x80010000"},
      {"other/SLUS_000.01", "[boot:error] unsupported executable serial SLUS_000.01"},
  };
  for (const Case& c : cases) {
    const Outcome r = launch({c.path});
    ASSERT_TRUE(r.result.exited) << r.log;
    EXPECT_EQ(r.result.status, 2) << r.log;
    EXPECT_TRUE(r.says(c.says)) << c.path << "\n" << r.log;
    EXPECT_FALSE(r.says("booted")) << c.path;
  }
}

// A broken image never crashes the program. One that does not open is refused: the
// executable is not provisioned and the run ends with status 2 naming the image. One
// with damaged hunks runs until a read meets one, which ends the run with status 4,
// saying where. The damage spans the hunks after those read at the start (the
// directories, up to byte 1,500 or so) through the movie's, which are not read
// without Start, into the first of the music's, which the stream reads once playing.
TEST_F(Program, ACorruptOrTruncatedDiscEndsWithAClearMessage) {
  const std::vector<char> demo = demoBytes();
  ASSERT_GT(demo.size(), 30'000u);
  std::vector<char> flipped = demo;
  for (std::size_t i = 1'500; i < 9'500; ++i) flipped[i] = static_cast<char>(~flipped[i]);
  struct Case {
    std::string what;
    std::vector<char> bytes;
    int status;
    std::string says;
  };
  const fs::path image = dir.file("broken.chd");
  const std::string refused = "[disc:error] cannot start TVL: Tarvolo: " + image.string() + " ";
  const Case cases[] = {
      {"empty", {}, 2, refused},
      {"header only", std::vector<char>(demo.begin(), demo.begin() + 124), 2, refused},
      {"half", std::vector<char>(demo.begin(), demo.begin() + static_cast<long>(demo.size() / 2)), 2, refused},
      {"not a disc image", std::vector<char>(100'000, 'x'), 2, refused},
      {"bytes flipped inside a hunk", flipped, 4, "the disc has a damaged sector at "},
  };
  for (const Case& c : cases) {
    writeFile(image, c.bytes);
    fs::remove_all(dir.file("scratch"));
    const Outcome r = launch({}, {{"VARNELT_DISC", image.string()}, {"VARNELT_NATIVE_FRAMES", "30"}});
    ASSERT_TRUE(r.result.exited) << c.what << ": signal " << r.result.status << "\n" << r.log;
    EXPECT_EQ(r.result.status, c.status) << c.what << "\n" << r.log;
    EXPECT_TRUE(r.says(c.says)) << c.what << "\n" << r.log;
    EXPECT_EQ(fs::exists(dir.file("scratch/raw/tvl/QVXD_517.08")), c.status != 2) << c.what;
  }
}

// A disc that cannot be played ends the start with status 2 and says why, naming the
// path as given, before any guest code runs, even with an executable from an earlier
// run in ./scratch.
TEST_F(Program, AMissingOrWrongDiscEndsTheStartWithItsReason) {
  const Outcome first = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC}, {"VARNELT_NATIVE_FRAMES", "1"}});
  ASSERT_EQ(first.result.status, 0) << first.log;
  ASSERT_TRUE(fs::is_regular_file(dir.file("scratch/raw/tvl/QVXD_517.08")));
  std::ofstream(dir.file("notes.txt")) << "not a disc\n";
  writeFile(dir.file("noise.chd"), std::vector<char>(4096, '\x5a'));
  fs::create_directories(dir.file("folder.chd"));
  struct Case {
    std::string given;
    std::string why;
  };
  const Case cases[] = {
      {"nope.chd", "does not exist"},
      {dir.file("missing/nope.chd").string(), "does not exist"},
      {"noise.chd", "is not a disc image (not a CHD file)"},
      {"notes.txt", "is not a disc image (not a CHD file)"},
      {"folder.chd", "is a directory, not a disc image"},
  };
  for (const Case& c : cases) {
    for (const bool dotEnv : {false, true}) {
      fs::remove(dir.file(".env"));
      std::map<std::string, std::string> env;
      if (dotEnv) {
        std::ofstream(dir.file(".env")) << "VARNELT_TVL_DISC=" << c.given << "\n";
      } else {
        env["VARNELT_DISC"] = c.given;
      }
      const Outcome r = launch({}, env);
      ASSERT_TRUE(r.result.exited) << c.given << ": signal " << r.result.status << "\n" << r.log;
      EXPECT_EQ(r.result.status, 2) << c.given << "\n" << r.log;
      const std::string from = dotEnv ? " (from ./.env) " : " ";
      EXPECT_TRUE(r.says("[disc:error] cannot start TVL: Tarvolo: " + c.given + from + c.why))
          << c.given << "\n" << r.log;
      EXPECT_FALSE(r.says("VARNELT_DISC names")) << r.log;
      EXPECT_FALSE(r.says("[boot] admitted")) << c.given;
      EXPECT_FALSE(r.says("booted")) << c.given;
    }
  }
  fs::remove(dir.file(".env"));
}

// An executable left by another disc is not run against this one: the disc's own
// executable replaces it before the boot.
TEST_F(Program, AnExecutableFromAnotherDiscIsReplacedByThisDiscs) {
  const std::vector<char> other(516'096, '\x11');
  writeFile(dir.file("scratch/raw/tvl/QVXD_517.08"), other);
  const Outcome r = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC}, {"VARNELT_NATIVE_FRAMES", "1"}});
  ASSERT_TRUE(r.result.exited) << r.log;
  EXPECT_EQ(r.result.status, 0) << r.log;
  const std::vector<long> at = inOrder(r.log, {"[provision] scratch/raw/tvl/QVXD_517.08 came from another disc",
                                              "[provision] extracted QVXD_517.08", "[boot] admitted"});
  for (const long a : at) EXPECT_GE(a, 0) << r.log;
  std::ifstream in(dir.file("scratch/raw/tvl/QVXD_517.08"), std::ios::binary);
  const std::vector<char> now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(now.size(), other.size());
  EXPECT_NE(now, other);
}

// Where the disc comes from: the environment, ./.env, or a drop-in *.chd in the
// working directory. The first run extracts the executable, the next finds it.
TEST_F(Program, TheDiscIsFoundWhereTheUserPutIt) {
  const std::vector<char> demo = demoBytes();
  struct Case {
    std::string what;
    std::map<std::string, std::string> env;
    std::string dotEnv;
    bool dropIn;
  };
  const Case cases[] = {
      {"VARNELT_DISC", {{"VARNELT_DISC", TVL_DEMO_DISC}}, "", false},
      {"VARNELT_TVL_DISC", {{"VARNELT_TVL_DISC", TVL_DEMO_DISC}}, "", false},
      {".env", {}, "# the disc\n  VARNELT_DISC=" TVL_DEMO_DISC "\n", false},
      {"drop-in", {}, "", true},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir.file("scratch"));
    fs::remove(dir.file(".env"));
    fs::remove(dir.file("mine.chd"));
    if (!c.dotEnv.empty()) std::ofstream(dir.file(".env")) << c.dotEnv;
    if (c.dropIn) writeFile(dir.file("mine.chd"), demo);
    std::map<std::string, std::string> env = c.env;
    env["VARNELT_NATIVE_FRAMES"] = "1";
    for (const bool first : {true, false}) {
      const Outcome r = launch({}, env);
      ASSERT_TRUE(r.result.exited) << c.what << "\n" << r.log;
      EXPECT_EQ(r.result.status, 0) << c.what << "\n" << r.log;
      EXPECT_EQ(r.says("[provision] extracted QVXD_517.08"), first) << c.what << "\n" << r.log;
      EXPECT_TRUE(r.says("run complete: product_steps=1 presentation_fences=1")) << c.what << "\n" << r.log;
    }
  }
}

// With no disc anywhere and no window to ask with, the run fails naming the variables.
TEST_F(Program, NoDiscAndNoWindowEndsWithStatusTwo) {
  const Outcome r = launch({});
  ASSERT_TRUE(r.result.exited) << r.log;
  EXPECT_EQ(r.result.status, 2) << r.log;
  EXPECT_TRUE(r.says("[setup:error] TVL: Tarvolo has no disc: set VARNELT_TVL_DISC or VARNELT_DISC, or set "
                     "VARNELT_SHOW_WINDOW=1 to choose one"))
      << r.log;
  EXPECT_FALSE(r.says("booted"));
}

// A configured save state that cannot be applied ends the process with status 1.
TEST_F(Program, ASaveStateThatIsNotAppliedExitsOne) {
  const Outcome r = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC}, {"VARNELT_LOAD_STATE", "states/one.state"}});
  ASSERT_TRUE(r.result.exited) << r.log;
  EXPECT_EQ(r.result.status, 1) << r.log;
  EXPECT_TRUE(r.says("[boot:error] VARNELT_LOAD_STATE=states/one.state: cannot open 'states/one.state' for reading"))
      << r.log;
  EXPECT_FALSE(r.says("run complete"));
}

// A packaged run keeps its data in the user-data directory named after the program
// and works there; one that cannot make that directory exits 2.
TEST_F(Program, APackagedRunWorksInItsUserDataDirectory) {
  fs::create_directories(dir.file("app"));
  {
    const Outcome r = launch({}, {{"APPDIR", dir.file("app").string()},
                                  {"VARNELT_DISC", TVL_DEMO_DISC},
                                  {"VARNELT_NATIVE_FRAMES", "2"}});
    ASSERT_TRUE(r.result.exited) << r.log;
    EXPECT_EQ(r.result.status, 0) << r.log;
    EXPECT_TRUE(r.says("[host] packaged run from " + dir.file("app").string() + "; data in " +
                       (dir.path() / "config" / "tvl").string()))
        << r.log;
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "config/tvl/scratch/raw/tvl/QVXD_517.08"));
    EXPECT_FALSE(fs::exists(dir.file("scratch/raw/tvl/QVXD_517.08")));
  }
  {
    std::ofstream(dir.file("not-a-directory")) << "x";
    const Outcome r = launch({}, {{"APPDIR", dir.file("app").string()},
                                  {"VARNELT_DISC", TVL_DEMO_DISC},
                                  {"XDG_CONFIG_HOME", dir.file("not-a-directory").string()}});
    ASSERT_TRUE(r.result.exited) << r.log;
    EXPECT_EQ(r.result.status, 2) << r.log;
    EXPECT_TRUE(r.says("[host:error] TVL: Tarvolo cannot keep its data: ")) << r.log;
    EXPECT_FALSE(r.says("booted"));
  }
}

}  // namespace
