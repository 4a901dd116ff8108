/*
 * Tests the registry of program settings in psx::config. It checks that every declared setting is
 * registered with its environment name, run-only flag and default, and that the typed accessors
 * read, range-check and fall back as expected. A value's layer decides which value wins, from
 * default up through the settings file and environment to runtime; set_runtime and clear_runtime
 * work on the top layer. The file tests cover loading and saving the settings file, and the cases
 * where the file or its folder cannot be read or written: the change still holds for the run and
 * the player gets a notice. The registry is process-wide, so each test clears the layers it set.
 */
#include "runtime/psx/config/settings.h"
#include "runtime/psx/config/settings_notice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "ostrel/cvar/cvar.h"
#include "ostrel/platform.h"
#include "runtime/psx/config/registration.h"
#include "runtime/psx/config/title_options.h"
#include "tests/runtime/psx/config/test_support.h"

namespace psx::config {
namespace {

using ostrel::cvar::Layer;
using testing::CurrentDir;
using testing::LogCapture;
using testing::ScopedSetting;
using testing::ScopedEnv;
using testing::TempDir;

// Every declared setting: registry name, environment name, run-only, default text.
struct Declared {
  const char* name;
  const char* env;
  bool run_only;
  const char* default_text;
};

// Each row matches one registered setting. Where the registry name differs from the environment
// name, as for fullscreen or aspect, the row's run_only flag is false.
const Declared kDeclared[] = {
    {"VARNELT_NOAUDIO", "VARNELT_NOAUDIO", true, "false"},
    {"VARNELT_DEBUG_SERVER", "VARNELT_DEBUG_SERVER", true, "0"},
    {"VARNELT_STORE_OBSERVE", "VARNELT_STORE_OBSERVE", true, ""},
    {"VARNELT_RAMDUMP", "VARNELT_RAMDUMP", true, ""},
    {"VARNELT_LOAD_STATE", "VARNELT_LOAD_STATE", true, ""},
    {"VARNELT_BUG_REPORT_DIR", "VARNELT_BUG_REPORT_DIR", true, ""},
    {"VARNELT_PAD_RECORD", "VARNELT_PAD_RECORD", true, ""},
    {"VARNELT_PAD_REPLAY", "VARNELT_PAD_REPLAY", true, ""},
    {"VARNELT_PAD_RESUME", "VARNELT_PAD_RESUME", true, ""},
    {"VARNELT_WATCHDOG", "VARNELT_WATCHDOG", true, "3"},
    {"VARNELT_SPIN_TICKS", "VARNELT_SPIN_TICKS", true, "8000000"},
    {"VARNELT_SPIN_RUNS", "VARNELT_SPIN_RUNS", true, "48"},
    {"VARNELT_WATCHDOG_BOOT", "VARNELT_WATCHDOG_BOOT", true, "-1"},
    {"VARNELT_NATIVE_FRAMES", "VARNELT_NATIVE_FRAMES", true, "0"},
    {"VARNELT_ASSET_DIR", "VARNELT_ASSET_DIR", true, ""},
    {"VARNELT_SHOW_WINDOW", "VARNELT_SHOW_WINDOW", true, "false"},
    {"VARNELT_SETTINGS", "VARNELT_SETTINGS", true, ""},
    {"VARNELT_RENDER_PATH", "VARNELT_RENDER_PATH", false, "record"},
    {"VARNELT_DYNAREC_FALLBACK_BLOCK_LIMIT", "VARNELT_DYNAREC_FALLBACK_BLOCK_LIMIT", true, "1"},
    {"VARNELT_OVERRIDE_DIFF", "VARNELT_OVERRIDE_DIFF", true, ""},
    {"VARNELT_OVERRIDE_DIFF_FIRST", "VARNELT_OVERRIDE_DIFF_FIRST", true, "16"},
    {"VARNELT_OVERRIDE_DIFF_EVERY", "VARNELT_OVERRIDE_DIFF_EVERY", true, "64"},
    {"VARNELT_OVERRIDE_DIFF_DEAD_STACK", "VARNELT_OVERRIDE_DIFF_DEAD_STACK", true, "8192"},
    {"VARNELT_OVERRIDE_DIFF_REPORT", "VARNELT_OVERRIDE_DIFF_REPORT", true, "scratch/override_differential.json"},
    {"VARNELT_REACH_REPORT", "VARNELT_REACH_REPORT", true, ""},
    {"VARNELT_OWNERS_DIR", "VARNELT_OWNERS_DIR", true, "scratch/owners"},
    {"VARNELT_CARD", "VARNELT_CARD", true, ""},
    {"VARNELT_BUG_REPORT_CLIP", "VARNELT_BUG_REPORT_CLIP", false, "true"},
    {"fullscreen", "VARNELT_FULLSCREEN", false, "false"},
    {"VARNELT_PICKER_TITLES", "VARNELT_PICKER_TITLES", true, ""},
    {"VARNELT_NOPACE", "VARNELT_NOPACE", true, "false"},
    {"VARNELT_REPL", "VARNELT_REPL", true, "false"},
    {"VARNELT_DEBUG", "VARNELT_DEBUG", true, ""},
    {"VARNELT_LOG_FILE", "VARNELT_LOG_FILE", true, ""},
    {"aspect", "VARNELT_ASPECT", false, "0"},
    {"widescreen", "VARNELT_WIDESCREEN", false, "0"},
    {"ires", "VARNELT_IRES", false, "1"},
    {"fps60", "VARNELT_FPS60", false, "false"},
    {"depth", "VARNELT_DEPTH", false, "true"},
    {"picker_selected_share", "VARNELT_PICKER_SELECTED_SHARE", false, "0.6"},
    {"picker_slant", "VARNELT_PICKER_SLANT", false, "0.1"},
    {"picker_width_response", "VARNELT_PICKER_WIDTH_RESPONSE", false, "0.25"},
    {"VARNELT_CW", "VARNELT_CW", true, ""},
    {"VARNELT_CW_MAX", "VARNELT_CW_MAX", true, "64"},
    {"VARNELT_CW_GPR", "VARNELT_CW_GPR", true, "false"},
    {"VARNELT_CW_BT", "VARNELT_CW_BT", true, "false"},
    {"VARNELT_SNAP_AT", "VARNELT_SNAP_AT", true, ""},
    {"VARNELT_SNAP_EVERY", "VARNELT_SNAP_EVERY", true, "0"},
    {"VARNELT_SNAP_MAX", "VARNELT_SNAP_MAX", true, "8"},
    {"VARNELT_FPS60_DUMP_FROM", "VARNELT_FPS60_DUMP_FROM", true, "0"},
    {"VARNELT_PRESENT_SHOT_AT", "VARNELT_PRESENT_SHOT_AT", true, ""},
    {"VARNELT_GPU_DUMP", "VARNELT_GPU_DUMP", true, ""},
    {"VARNELT_SHOT_AT", "VARNELT_SHOT_AT", true, ""},
    {"VARNELT_SCENEDUMP", "VARNELT_SCENEDUMP", true, "-1"},
    {"VARNELT_GPU_DEBUG", "VARNELT_GPU_DEBUG", true, "false"},
    {"VARNELT_PRESENT_SINK", "VARNELT_PRESENT_SINK", true, ""},
    {"VARNELT_FMV_FPS", "VARNELT_FMV_FPS", true, ""},
    {"VARNELT_FMV_MAXFRAMES", "VARNELT_FMV_MAXFRAMES", true, "0"},
    {"VARNELT_FMV_DCONLY", "VARNELT_FMV_DCONLY", true, "false"},
    {"VARNELT_FMV_DUMPCODES", "VARNELT_FMV_DUMPCODES", true, "false"},
    {"VARNELT_WAV", "VARNELT_WAV", true, ""},
    {"VARNELT_SPUBT", "VARNELT_SPUBT", true, ""},
    {"VARNELT_GUEST_POKE", "VARNELT_GUEST_POKE", true, ""},
    {"VARNELT_FORCE_BUTTONS", "VARNELT_FORCE_BUTTONS", true, ""},
    {"VARNELT_FORCE_HOLD", "VARNELT_FORCE_HOLD", true, ""},
    {"VARNELT_FORCE_HOLD_AT", "VARNELT_FORCE_HOLD_AT", true, "0"},
    {"VARNELT_FORCE_STOP_AT", "VARNELT_FORCE_STOP_AT", true, "-1"},
    {"VARNELT_PAD_SHOT_AT", "VARNELT_PAD_SHOT_AT", true, ""},
    {"VARNELT_PAD_DUMP_AT", "VARNELT_PAD_DUMP_AT", true, ""},
    {"VARNELT_PAD_NOPAD", "VARNELT_PAD_NOPAD", true, "false"},
    {"VARNELT_MEMCENSUS", "VARNELT_MEMCENSUS", true, "false"},
    {"VARNELT_MEMCENSUS_OUT", "VARNELT_MEMCENSUS_OUT", true, ""},
};

TEST(ProgramSettings, EveryDeclaredSettingIsRegistered) {
  // The registrations are linked in before counting, so a new setting fails this test until it
  // gets a row here.
  detail::link_all_settings();
  std::size_t registered = 0;
  ostrel::cvar::enumerate([&](ostrel::cvar::VarBase&) { ++registered; });
  EXPECT_EQ(registered, 72u);
  EXPECT_EQ(std::size(kDeclared), 72u);
  for (const Declared& d : kDeclared) {
    ostrel::cvar::VarBase* var = ostrel::cvar::find(d.name);
    ASSERT_NE(var, nullptr) << d.name;
    EXPECT_EQ(var->env_name(), d.env) << d.name;
    EXPECT_EQ(var->run_only(), d.run_only) << d.name;
    // The default is compared as the registry's text, so booleans read false or true and an empty
    // default is the empty string.
    EXPECT_EQ(var->layer_string(Layer::default_), d.default_text) << d.name;
  }
}

TEST(ProgramSettings, LayerNames) {
  EXPECT_EQ(layer_name(Layer::default_), "default");
  EXPECT_EQ(layer_name(Layer::settings), "settings");
  EXPECT_EQ(layer_name(Layer::environment), "env");
  EXPECT_EQ(layer_name(Layer::runtime), "runtime");
  // A value outside the enum gives ?.
  EXPECT_EQ(layer_name(static_cast<Layer>(9)), "?");
}

TEST(ProgramSettings, DebugServerPort) {
  EXPECT_EQ(debug_server_port(), 0);
  // 1 selects port 5959, and other values within 0..65535 are the port itself. Anything outside
  // that range is refused, which leaves 0.
  const std::pair<const char*, std::uint16_t> cases[] = {{"1", 5959}, {"2", 2},  {"6000", 6000}, {"65535", 65535},
                                                         {"0", 0},    {"-1", 0}, {"70000", 0},   {"65536", 0}};
  for (const auto& [text, port] : cases) {
    ScopedSetting value("VARNELT_DEBUG_SERVER", text);
    EXPECT_EQ(debug_server_port(), port) << text;
  }
}

TEST(ProgramSettings, RenderPath) {
  using present::RenderPath;
  // When the setting is unset, its own default of record wins over the argument.
  EXPECT_EQ(render_path(RenderPath::device), RenderPath::record);
  {
    ScopedSetting path("VARNELT_RENDER_PATH", "DEVICE");
    // Matching ignores case.
    EXPECT_EQ(render_path(RenderPath::record), RenderPath::device);
  }
  {
    // Empty or unknown text falls back to the argument, and a warning names the valid paths.
    ScopedSetting path("VARNELT_RENDER_PATH", "");
    LogCapture log;
    EXPECT_EQ(render_path(RenderPath::record), RenderPath::record);
    EXPECT_TRUE(log.contains(
        "[cfg:warn] VARNELT_RENDER_PATH='' matched no render path, using 'record'. Valid: record | device."));
  }
  ScopedSetting path("VARNELT_RENDER_PATH", "vulkan");
  LogCapture log;
  EXPECT_EQ(render_path(RenderPath::device), RenderPath::device);
  EXPECT_TRUE(log.contains("VARNELT_RENDER_PATH='vulkan' matched no render path, using 'device'."));
}

TEST(ProgramSettings, FallbackPolicy) {
  cpu::FallbackPolicy policy = dynarec_fallback_policy();
  EXPECT_TRUE(policy.valid);
  EXPECT_EQ(policy.blocks, 1u);
  // Below the setting's range: refused with the settings' warning, the lower layer kept.
  LogCapture log;
  // ok() reports whether the value was taken. -1 is refused when set, so the earlier layer still
  // gives 1.
  ScopedSetting limit("VARNELT_DYNAREC_FALLBACK_BLOCK_LIMIT", "-1");
  EXPECT_FALSE(limit.ok());
  EXPECT_TRUE(log.contains(
      "runtime: \"-1\" is not a valid value for VARNELT_DYNAREC_FALLBACK_BLOCK_LIMIT (allowed 0 or more); ignored"));
  policy = dynarec_fallback_policy();
  EXPECT_TRUE(policy.valid);
  EXPECT_EQ(policy.blocks, 1u);
  // 0 is inside the range and turns the fallback block count to 0.
  ScopedSetting zero("VARNELT_DYNAREC_FALLBACK_BLOCK_LIMIT", "0");
  EXPECT_TRUE(zero.ok());
  EXPECT_EQ(dynarec_fallback_policy().blocks, 0u);
}

// A long setting's range bounds every layer; the port setting takes 0..65535.
TEST(ProgramSettings, RangedSettingsRefuseValuesOutsideTheirRange) {
  struct Row {
    const char* value;
    bool taken;
    std::uint16_t port;
  };
  // As in the test above, 1 maps to 5959, and a refused value leaves the default 0.
  const Row rows[] = {{"0", true, 0}, {"1", true, 5959}, {"65535", true, 65535}, {"65536", false, 0}, {"-2", false, 0}};
  for (const Row& row : rows) {
    LogCapture log;
    ScopedSetting port("VARNELT_DEBUG_SERVER", row.value);
    EXPECT_EQ(port.ok(), row.taken) << row.value;
    EXPECT_EQ(debug_server_port(), row.port) << row.value;
    if (!row.taken) {
      EXPECT_TRUE(log.contains(fmt::format("\"{}\" is not a valid value for VARNELT_DEBUG_SERVER (allowed 0..65535)",
                                           row.value)))
          << row.value;
    }
  }
}

TEST(ProgramSettings, OverrideDifferentialSettings) {
  ScopedSetting selectors("VARNELT_OVERRIDE_DIFF", "0x80012345 VSync");
  ScopedSetting every("VARNELT_OVERRIDE_DIFF_EVERY", "0");
  // The selector text is kept whole and every accepts 0, while the other three keep their
  // defaults.
  const OverrideDifferentialSettings s = override_differential_config();
  EXPECT_EQ(s.selectors, "0x80012345 VSync");
  EXPECT_EQ(s.first, 16);
  EXPECT_EQ(s.every, 0);
  EXPECT_EQ(s.dead_stack, 8192);
  EXPECT_EQ(s.report_path, "scratch/override_differential.json");
}

TEST(ProgramSettings, StoreObservePcs) {
  EXPECT_EQ(store_observe_pcs(), std::vector<std::uint32_t>{});
  {
    // Addresses are hex with or without 0x, split by commas and spaces.
    ScopedSetting pcs("VARNELT_STORE_OBSERVE", "80010000, 0x8001abcd");
    EXPECT_EQ(store_observe_pcs(), std::vector<std::uint32_t>({0x80010000, 0x8001ABCD}));
  }
  ScopedSetting pcs("VARNELT_STORE_OBSERVE", "80010000,pc");
  // One bad item fails the whole list. That is not the same as an unset value, which gives an
  // empty list.
  EXPECT_EQ(store_observe_pcs(), std::nullopt);
}

TEST(ProgramSettings, SetAndClearRuntime) {
  LogCapture log;
  EXPECT_EQ(watchdog_seconds(), 3);
  EXPECT_TRUE(set_runtime("VARNELT_WATCHDOG", "9"));
  EXPECT_EQ(watchdog_seconds(), 9);
  EXPECT_TRUE(log.contains("[cfg] runtime: VARNELT_WATCHDOG = 9 (this run only)"));

  // A refused value leaves the earlier runtime value 9 in force.
  EXPECT_FALSE(set_runtime("VARNELT_WATCHDOG", "soon"));
  EXPECT_EQ(watchdog_seconds(), 9);
  EXPECT_TRUE(log.contains("[cfg:warn] runtime: \"soon\" is not a valid value for VARNELT_WATCHDOG; ignored"));

  // Clearing falls back to the next layer down and logs the value with its layer.
  EXPECT_TRUE(clear_runtime("VARNELT_WATCHDOG"));
  EXPECT_EQ(watchdog_seconds(), 3);
  EXPECT_TRUE(log.contains("[cfg] runtime: VARNELT_WATCHDOG cleared -> 3 [default]"));

  // Clearing a setting that holds no run-time value still reports where it stands.
  EXPECT_TRUE(clear_runtime("VARNELT_SPIN_RUNS"));
  EXPECT_TRUE(log.contains("runtime: VARNELT_SPIN_RUNS cleared -> 48 [default]"));

  // VARNELT_DEBUG and VARNELT_LOG_FILE are registered but cannot be set here. VARNELT_FULLSCREEN
  // is only the environment name; the registry knows the setting as fullscreen.
  for (const char* name : {"VARNELT_DEBUG", "VARNELT_LOG_FILE", "VARNELT_NOPE", "VARNELT_FULLSCREEN"}) {
    EXPECT_FALSE(set_runtime(name, "1")) << name;
    EXPECT_TRUE(
        log.contains(fmt::format("[cfg:warn] runtime: {} is not a knob this registry resolves; ignored", name)));
  }
  EXPECT_FALSE(clear_runtime("VARNELT_NOPE"));
  EXPECT_TRUE(log.contains("[cfg:warn] runtime: VARNELT_NOPE is not a knob; ignored"));
}

TEST(ProgramSettings, RuntimeDebugChannelsShowInTheReportOnly) {
  // The channel text goes into the runtime layer of VARNELT_DEBUG, which set_runtime refuses, and
  // clear_runtime still removes it.
  note_runtime_debug_channels("cd, hle");
  ostrel::cvar::VarBase* var = ostrel::cvar::find("VARNELT_DEBUG");
  ASSERT_NE(var, nullptr);
  EXPECT_EQ(var->layer(), Layer::runtime);
  EXPECT_EQ(var->effective_string(), "cd, hle");
  EXPECT_TRUE(clear_runtime("VARNELT_DEBUG"));
}

TEST(ProgramSettings, ConfigFromEnvironment) {
  {
    // A relative APPDIR is ignored, so there is no package.
    ScopedEnv appdir("APPDIR", "relative/dir");
    const Config config = Config::fromEnvironment();
    EXPECT_FALSE(config.package.has_value());
    EXPECT_EQ(config.describe(), "nopace=off repl=off package=none");
  }
  ScopedEnv appdir("APPDIR", "/opt/tvl");
  ScopedSetting nopace("VARNELT_NOPACE", "1");
  const Config config = Config::fromEnvironment();
  ASSERT_TRUE(config.package.has_value());
  EXPECT_EQ(config.package->root, "/opt/tvl");
  // An absolute APPDIR roots the package, with its data under usr/share/varnelt.
  EXPECT_EQ(config.package->data_dir, "/opt/tvl/usr/share/varnelt");
  EXPECT_EQ(config.describe(), "nopace=on repl=off package=/opt/tvl");
}

TEST(ProgramSettings, CardPathIsTrimmed) {
  ostrel::cvar::VarBase* card = ostrel::cvar::find("VARNELT_CARD");
  // The leading spaces and the trailing tab are trimmed.
  ASSERT_TRUE(card->apply("  card.mcd \t", Layer::runtime));
  EXPECT_EQ(card_path(), "card.mcd");
  card->clear(Layer::runtime);
}

TEST(ProgramSettings, HiddenRunHasNoSettingsFile) {
  LogCapture log;
  // With no window shown and no VARNELT_SETTINGS there is no file, so loading and saving both
  // return false.
  EXPECT_EQ(settings_path(), std::nullopt);
  EXPECT_FALSE(load_settings());
  EXPECT_TRUE(log.contains("[cfg] settings: none; a hidden run without VARNELT_SETTINGS keeps its settings in memory"));
  EXPECT_FALSE(save_settings());
  EXPECT_TRUE(log.contains("[cfg] settings not saved: this run has no settings file"));
}

TEST(ProgramSettings, FullscreenToggleIsSavedButTheEnvironmentStillWinsNextRun) {
  TempDir dir;
  const auto path = dir.file("settings.ini");
  ScopedSetting settings("VARNELT_SETTINGS", path.string());
  ScopedEnv env("VARNELT_FULLSCREEN", "0");
  ostrel::cvar::VarBase* var = ostrel::cvar::find("fullscreen");
  ASSERT_NE(var, nullptr);
  // register_var applies the environment layer, so fullscreen reads the environment's 0.
  ostrel::cvar::register_var(*var);  // as at start-up: the environment value lands
  EXPECT_FALSE(fullscreen());
  EXPECT_EQ(var->layer(), Layer::environment);

  LogCapture log;
  // The toggle takes effect at once and is written to the file under the registry name.
  ASSERT_TRUE(setFullscreen(true));
  EXPECT_TRUE(fullscreen());
  EXPECT_NE(testing::read_file(path).find("\nfullscreen = true\n"), std::string::npos);

  // The next run: registration applies the environment again, then the file is read.
  var->clear(Layer::settings);
  ostrel::cvar::register_var(*var);
  EXPECT_TRUE(load_settings());
  EXPECT_TRUE(log.contains("[cfg] settings: " + path.string()));
  // The saved true sits in the settings layer below the environment's 0, so the environment wins.
  EXPECT_FALSE(fullscreen());
  EXPECT_EQ(var->layer(), Layer::environment);
  EXPECT_EQ(var->layer_string(Layer::settings), "true");

  // Both layers are cleared for the tests that follow.
  var->clear(Layer::environment);
  var->clear(Layer::settings);
}

// A settings file that is there but cannot be read (not a regular file, too large, a
// link loop) is skipped with a warning naming why, without blocking or reading it; a
// menu change then does not replace it with only this run's values.
TEST(ProgramSettings, AnUnreadableSettingsFileIsSkippedAndNeverOverwritten) {
  TempDir dir;
  const auto fifo = dir.file("fifo.ini");
  // Four unreadable cases: a FIFO, a directory, a link to itself and a file one byte over the size
  // limit.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir.file("directory.ini"));
  std::filesystem::create_symlink(dir.file("loop.ini"), dir.file("loop.ini"));
  testing::write_file(dir.file("huge.ini"), "fullscreen = true\n");
  std::filesystem::resize_file(dir.file("huge.ini"), ostrel::cvar::kMaxSettingsFileBytes + 1);
  struct Case {
    std::filesystem::path path;
    std::string why;
  };
  const Case cases[] = {
      {fifo, "'" + fifo.string() + "' is not a regular file"},
      {dir.file("directory.ini"), "'" + dir.file("directory.ini").string() + "' is a directory"},
      {dir.file("loop.ini"),
       "cannot open '" + dir.file("loop.ini").string() + "' for reading: Too many levels of symbolic links"},
      {dir.file("huge.ini"), "'" + dir.file("huge.ini").string() + "' is 1048577 bytes, more than the limit of 1048576"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    ScopedSetting settings("VARNELT_SETTINGS", c.path.string());
    const auto before = std::filesystem::symlink_status(c.path).type();
    LogCapture log;
    // load_settings still returns true, so the run goes on without the file.
    EXPECT_TRUE(load_settings());
    EXPECT_TRUE(log.contains("[cvar:warn] settings file skipped: " + c.why +
                             "; this run's setting changes will not be saved to it"))
        << log.all();
    // The save after a change fails, and the path's type is unchanged afterwards.
    EXPECT_FALSE(setFullscreen(true));
    EXPECT_TRUE(log.contains("[cvar:error] " + c.path.string() + " is not rewritten: it could not be read at start (" +
                             c.why + ")"))
        << log.all();
    EXPECT_EQ(std::filesystem::symlink_status(c.path).type(), before);
    // The fullscreen change is cleared so that each case starts from the same state.
    ostrel::cvar::find("fullscreen")->clear(Layer::settings);
  }
  // The oversized file is neither truncated nor rewritten.
  EXPECT_EQ(std::filesystem::file_size(dir.file("huge.ini")), ostrel::cvar::kMaxSettingsFileBytes + 1);
  // /dev/zero is refused before a byte of it is read (it is never a target to save to).
  ScopedSetting settings("VARNELT_SETTINGS", "/dev/zero");
  LogCapture log;
  EXPECT_TRUE(load_settings());
  EXPECT_TRUE(log.contains("[cvar:warn] settings file skipped: '/dev/zero' is not a regular file"));
}

TEST(ProgramSettings, DefaultLocationInAShownRun) {
  TempDir dir;
  const auto data = dir.path() / "tvl";
  // A shown run without VARNELT_SETTINGS uses settings.ini in the user data directory.
  ASSERT_TRUE(ostrel::platform::set_user_data_directory(data));
  ScopedSetting shown("VARNELT_SHOW_WINDOW", "1");
  EXPECT_EQ(settings_path(), data / "settings.ini");
  ASSERT_TRUE(save_settings());
  struct stat st {};
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  // The directory made for it is private to its owner, mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(data / "settings.ini"));

  // A parent that is a regular file cannot hold the settings directory.
  testing::write_file(dir.file("plain"), "x");
  // A path under a regular file cannot be created, so the save fails and the log names the
  // directory.
  ASSERT_TRUE(ostrel::platform::set_user_data_directory(dir.file("plain") / "tvl"));
  LogCapture log;
  EXPECT_FALSE(save_settings());
  EXPECT_TRUE(
      log.contains("[cfg:error] could not make the settings directory " + (dir.file("plain") / "tvl").string()));
  // Resets the user data directory for the tests that follow.
  ostrel::platform::set_user_data_directory({});
}

// The notices earlier cases left for the overlay.
void drainNotices() {
  // Pops notices until none is left, so a test sees only its own.
  while (take_settings_notice()) {
  }
}

// A settings file without write permission for its user is not replaced: the change
// holds for this run, the player is told once (however many changes follow), and the
// file keeps its bytes and its mode.
TEST(ProgramSettings, AReadOnlySettingsFileKeepsTheChangeForThisRunAndThePlayerIsToldOnce) {
  namespace fs = std::filesystem;
  TempDir dir;
  const auto path = dir.file("settings.ini");
  // CRLF line ends, a comment line and a trailing comment, all of which must survive byte for
  // byte.
  const std::string before = "# keep me\r\nfullscreen = false # windowed\r\n";
  testing::write_file(path, before);
  // 0444: readable by everyone, writable by no one.
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ScopedSetting settings("VARNELT_SETTINGS", path.string());
  drainNotices();
  ASSERT_TRUE(load_settings());
  EXPECT_FALSE(fullscreen());

  LogCapture log;
  // Each change returns false because nothing is saved, yet the value still changes for this run.
  EXPECT_FALSE(setFullscreen(true));
  EXPECT_TRUE(fullscreen());
  EXPECT_FALSE(setFullscreen(false));
  EXPECT_FALSE(fullscreen());
  EXPECT_FALSE(setFullscreen(true));
  EXPECT_TRUE(fullscreen());

  const std::string told = "Settings file " + path.string() + " is read-only; changes last for this run only.";
  // Three failed saves give the full notice once, at warn level, and the shorter kept-in-memory
  // line for the other two.
  EXPECT_EQ(log.count(told), 1) << log.all();
  EXPECT_TRUE(log.contains(ostrel::Level::warn, told)) << log.all();
  EXPECT_EQ(log.count("[cfg] settings kept in memory: Settings file " + path.string() + " is read-only"), 2)
      << log.all();
  // The overlay queue holds the notice only once.
  EXPECT_EQ(take_settings_notice(), told);
  EXPECT_EQ(take_settings_notice(), std::nullopt);
  EXPECT_EQ(testing::read_file(path), before);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Only settings.ini remains in the directory, so no temporary or replacement file was left
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  ostrel::cvar::find("fullscreen")->clear(Layer::settings);
}

// The settings folder in the user-data directory that the user cannot write (made
// read-only, or left owned by root by a run under sudo) is neither made private (a
// chmod would undo the user's choice) nor written; the player is told why.
TEST(ProgramSettings, ASettingsFolderThatCannotBeWrittenIsNeitherChangedNorWritten) {
  namespace fs = std::filesystem;
  TempDir dir;
  // The temporary directory is made readable and searchable by every user, which the unprivileged
  // child process below needs.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::perms kOpen = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
  // kOpen is 0755 and kReadOnly is 0555.
  const fs::perms kReadOnly = kOpen & ~fs::perms::owner_write;
  const auto data = dir.path() / "tvl";
  fs::create_directories(data);
  fs::permissions(data, kReadOnly);
  ASSERT_TRUE(ostrel::platform::set_user_data_directory(data));
  ScopedSetting shown("VARNELT_SHOW_WINDOW", "1");
  drainNotices();
  LogCapture log;
  // The change holds in memory, the folder keeps its mode and nothing is written into it.
  EXPECT_FALSE(setFullscreen(true));
  EXPECT_TRUE(fullscreen());
  EXPECT_EQ(take_settings_notice(),
            "Settings folder " + data.string() + " is read-only; changes last for this run only.");
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, kReadOnly);
  EXPECT_TRUE(fs::is_empty(data));
  fs::permissions(data, kOpen);

  // Another user's folder (root's, after a run under sudo), seen by a user who is not root.
  if (::geteuid() == 0) {
    // This part runs only as root: root makes the folders and opens them to 0755.
    const auto owned = dir.path() / "owned" / "tvl";
    fs::create_directories(owned);
    fs::permissions(dir.path() / "owned", kOpen);
    fs::permissions(owned, kOpen);
    ASSERT_TRUE(ostrel::platform::set_user_data_directory(owned));
    // The child drops to uid and gid 65534 and reports by exit code. It exits with 90 if it cannot
    // drop, 1 if the save succeeded or the change did not hold, and 2 if the notice is wrong.
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(90);
      drainNotices();
      if (setFullscreen(false) || fullscreen()) ::_exit(1);
      const auto told = take_settings_notice();
      if (told != "Settings folder " + owned.string() +
                      " cannot be written: it belongs to root; changes last for this run only.")
        ::_exit(2);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The root-owned folder keeps its mode and stays empty.
    EXPECT_EQ(fs::status(owned).permissions() & fs::perms::all, kOpen);
    EXPECT_TRUE(fs::is_empty(owned));
  }
  // Resets the data directory and the fullscreen change for later tests.
  ostrel::platform::set_user_data_directory({});
  ostrel::cvar::find("fullscreen")->clear(Layer::settings);
}

TEST(ProgramSettings, UnwritableExplicitFileIsReported) {
  TempDir dir;
  const auto path = dir.path() / "missing" / "settings.ini";
  ScopedSetting settings("VARNELT_SETTINGS", path.string());
  LogCapture log;
  EXPECT_FALSE(save_settings());  // an explicit path gets no directory made
  EXPECT_TRUE(log.contains("[cfg:error] could not write settings file " + path.string()));
}

TEST(ProgramSettings, PackagedDefaults) {
  // The packaged defaults go into the default layer: a shown window, fullscreen, and the asset
  // directory.
  applyPackagedDefaults("/opt/tvl/usr/share/varnelt");
  EXPECT_TRUE(show_window());
  EXPECT_TRUE(fullscreen());
  EXPECT_EQ(asset_dir(), "/opt/tvl/usr/share/varnelt");
  {
    ScopedSetting shown("VARNELT_SHOW_WINDOW", "0");  // a higher layer still overrides
    EXPECT_FALSE(show_window());
  }
  // The original defaults are restored by applying them to the default layer again.
  ASSERT_TRUE(ostrel::cvar::find("VARNELT_SHOW_WINDOW")->apply("false", Layer::default_));
  ASSERT_TRUE(ostrel::cvar::find("fullscreen")->apply("false", Layer::default_));
  ASSERT_TRUE(ostrel::cvar::find("VARNELT_ASSET_DIR")->apply("", Layer::default_));
}

TEST(ProgramSettings, TitleOptionsStoreOnlyWhatChanged) {
  TitleOptions options = title_options();
  EXPECT_EQ(options.ires, 1);
  EXPECT_TRUE(options.depth);
  EXPECT_DOUBLE_EQ(options.picker_selected_share, 0.6);
  // Storing unchanged options writes nothing and returns 0.
  EXPECT_EQ(store_title_options(options), 0);
  options.ires = 3;
  options.fps60 = true;
  // Two fields changed, so two are stored, each in the settings layer; untouched fields such as
  // aspect stay at their default layer.
  EXPECT_EQ(store_title_options(options), 2);
  EXPECT_EQ(title_options().ires, 3);
  EXPECT_TRUE(title_options().fps60);
  EXPECT_EQ(ostrel::cvar::find("ires")->layer(), Layer::settings);
  EXPECT_EQ(ostrel::cvar::find("aspect")->layer(), Layer::default_);
  // Clears the two stored fields so later tests see the defaults.
  ostrel::cvar::find("ires")->clear(Layer::settings);
  ostrel::cvar::find("fps60")->clear(Layer::settings);
}

}  // namespace
}  // namespace psx::config
