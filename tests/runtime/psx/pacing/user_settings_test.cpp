// The player's settings: what the fields read for each saved value, grid snapping of
// a title's own settings, in-between frames only for a title that interpolates.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/psx/config/settings.h"
#include "runtime/psx/pacing/user_settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_settings.h"
#include "tests/support/temp_dir.h"

namespace {

using ostrel::cvar::Layer;

// Every variable the tests touch, cleared from all three layers before and after each test so no
// value leaks between tests.
constexpr const char* kNames[] = {"aspect", "widescreen", "ires", "fps60", "depth",
                                  "picker_selected_share", "picker_slant", "picker_width_response"};

class ModsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Turning on all log channels lets the warnings reach the log capture.
    ostrel::enable_channels("all");
    clearAll();
  }
  void TearDown() override {
    clearAll();
    ostrel::enable_channels("");
  }
  static void clearAll() {
    for (const char* name : kNames) {
      ostrel::cvar::VarBase* var = ostrel::cvar::find(name);
      ASSERT_NE(var, nullptr) << name;
      var->clear(Layer::settings);
      var->clear(Layer::environment);
      var->clear(Layer::runtime);
    }
  }
  // Values go to the settings layer unless a test names another.
  static void put(const char* name, const char* value, Layer layer = Layer::settings) {
    ASSERT_TRUE(ostrel::cvar::find(name)->apply(value, layer)) << name << "=" << value;
  }
  // An empty string means nothing was written to the settings layer.
  static std::string saved(const char* name) { return ostrel::cvar::find(name)->layer_string(Layer::settings); }
  int countLogged(std::string_view text) const {
    int n = 0;
    for (const auto& e : log.entries()) n += e.text.find(text) != std::string::npos;
    return n;
  }
  psx::test::LogCapture log;
};

TEST_F(ModsTest, DefaultsBeforeAndAfterReading) {
  Mods mods;
  // Before init, depth is 0 and ires 1; init turns depth on.
  EXPECT_EQ(mods.depth, 0u) << "depth is off until the settings are read";
  EXPECT_EQ(mods.ires, 1u);
  mods.init(false);
  EXPECT_EQ(mods.aspect, 0u);
  EXPECT_EQ(mods.widescreen, 0u);
  EXPECT_EQ(mods.ires, 1u);
  EXPECT_EQ(mods.fps60, 0u);
  EXPECT_EQ(mods.depth, 1u);
  EXPECT_FLOAT_EQ(mods.pickerSelectedShare, 0.6f);
  EXPECT_FLOAT_EQ(mods.pickerSlant, 0.1f);
  EXPECT_FLOAT_EQ(mods.pickerWidthResponse, 0.25f);
}

TEST_F(ModsTest, OutOfRangeValuesAreClamped) {
  struct Case {
    const char* name;
    const char* value;
    std::uint32_t Mods::*field;
    std::uint32_t want;
  };
  // ires is clamped into 0..4, while an aspect or widescreen value out of its range falls back to
  // 0 rather than to the nearest bound.
  const Case cases[] = {
      {"ires", "7", &Mods::ires, 4},       {"ires", "5", &Mods::ires, 4},
      {"ires", "4", &Mods::ires, 4},       {"ires", "0", &Mods::ires, 0},
      {"ires", "-1", &Mods::ires, 0},      {"aspect", "5", &Mods::aspect, 0},
      {"aspect", "3", &Mods::aspect, 3},   {"aspect", "-1", &Mods::aspect, 0},
      {"widescreen", "2", &Mods::widescreen, 0}, {"widescreen", "1", &Mods::widescreen, 1},
      {"widescreen", "-1", &Mods::widescreen, 0}, {"depth", "false", &Mods::depth, 0},
  };
  Mods mods;
  for (const Case& c : cases) {
    put(c.name, c.value);
    mods.reload();
    EXPECT_EQ(mods.*c.field, c.want) << c.name << "=" << c.value;
    // Each case clears its value so the next reload starts from the default.
    ostrel::cvar::find(c.name)->clear(Layer::settings);
  }
}

TEST_F(ModsTest, InBetweenFramesOnlyForATitleThatInterpolates) {
  put("fps60", "true");
  Mods plain;
  // init(false) declares a title without interpolation, so the saved fps60 is refused with a
  // warning naming the source.
  plain.init(false);
  EXPECT_EQ(plain.fps60, 0u);
  EXPECT_EQ(countLogged("[fps60:warn] interpolated 60fps refused: this title declares no temporal interpolation "
                        "(source: settings)"),
            1);
  plain.fps60 = 1;
  // Even with fps60 forced to 1, save writes nothing for this title.
  plain.save();
  ostrel::cvar::find("fps60")->clear(Layer::settings);
  plain.save();
  EXPECT_EQ(saved("fps60"), "") << "never written for a title that does not interpolate";

  put("fps60", "true", Layer::environment);
  Mods smooth;
  // With interpolation and the environment layer as source, fps60 turns on and the log names the
  // environment variable.
  smooth.init(true);
  EXPECT_EQ(smooth.fps60, 1u);
  EXPECT_EQ(countLogged("[fps60] per-object interpolated 60fps on (source: VARNELT_FPS60)"), 1);
  smooth.fps60 = 0;
  // Saving 0 over the loaded 1 writes "false" to the settings layer.
  smooth.save();
  EXPECT_EQ(saved("fps60"), "false");
}

TEST_F(ModsTest, SaveWritesOnlyChangedFields) {
  Mods mods;
  mods.init(false);
  mods.aspect = 2;
  mods.ires = 3;
  mods.pickerSlant = 0.5f;
  // Only the three fields changed since init are written.
  mods.save();
  EXPECT_EQ(saved("aspect"), "2");
  EXPECT_EQ(saved("ires"), "3");
  EXPECT_EQ(std::stod(saved("picker_slant")), 0.5);
  for (const char* unchanged : {"widescreen", "depth", "picker_selected_share", "picker_width_response"}) {
    EXPECT_EQ(saved(unchanged), "") << unchanged;
  }
}

// The program reads the settings file once, before any Game: init reads only the
// settings layer, so a skipped file or a bad line is not warned about a second time.
TEST_F(ModsTest, InitLeavesTheSettingsFileToTheProgramsOneRead) {
  psx::test::TempDir dir("mods-settings");
  const std::filesystem::path path = dir.file("settings.ini");
  // One valid line and one without '=', so both a value and a warning can be counted.
  std::ofstream(path) << "ires = 2\nno equals sign\n";
  psx::test::ScopedSetting settings("VARNELT_SETTINGS", path.string());
  ASSERT_TRUE(settings.ok());
  Mods mods;
  mods.init(false);
  EXPECT_EQ(mods.ires, 1u) << "init does not read the file";
  EXPECT_EQ(countLogged("[cfg] settings:"), 0);
  EXPECT_EQ(countLogged("ignoring line without '='"), 0);

  // load_settings reads the file once and logs its messages; a later init then sees ires 2 from
  // the settings layer.
  ASSERT_TRUE(psx::config::load_settings());  // as the program does at start
  Mods next;
  next.init(false);
  EXPECT_EQ(next.ires, 2u);
  put("ires", "3");
  // A second init on the same object changes nothing, so the 3 put since is not picked up.
  next.init(false);
  EXPECT_EQ(next.ires, 2u) << "the second init does nothing";
  EXPECT_EQ(countLogged("[cfg] settings:"), 1);
  EXPECT_EQ(countLogged("ignoring line without '='"), 1);
}

TEST(ModsGrid, TitleSettingsSnapToTheirGrid) {
  struct Case {
    std::int64_t v, min, max, step, want;
  };
  // Values snap to min plus a multiple of step, rounded to nearest with a tie going up: 5 on
  // 0,3,6,9 gives 6, and 2 on 0,4,8 gives 4. The result never passes the highest grid point within
  // max, so 10 gives 9 and 9 with step 6 gives 6. A step of zero or below, or max below min, gives
  // min.
  const Case cases[] = {
      {5, 0, 10, 3, 6},   {11, 0, 10, 3, 9}, {-2, 0, 10, 3, 0}, {10, 0, 10, 3, 9}, {7, 0, 10, 3, 6},
      {8, 0, 10, 3, 9},   {9, 0, 10, 3, 9},  {4, 0, 10, 0, 0},  {4, 0, 10, -2, 0}, {4, 5, 5, 1, 5},
      {4, 7, 3, 1, 7},    {2, 0, 10, 4, 4},  {1, 0, 10, 4, 0},  {9, 0, 10, 6, 6},  {-2, -5, 5, 5, 0},
      {-3, -5, 5, 5, -5}, {0, 0, 10, 3, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Mods::snapToGrid(c.v, c.min, c.max, c.step), c.want)
        << c.v << " on " << c.min << ".." << c.max << " step " << c.step;
  }
}

TEST_F(ModsTest, InitSnapsTitleSettingsFromTheSettingsFile) {
  ostrel::cvar::Var<long> level("test_level", 0);
  ostrel::cvar::Var<long> speed("test_speed", 0);
  level.set(Layer::settings, 5);
  speed.set(Layer::environment, 5);
  const psx::game::TitleIntSetting settings[] = {{&level, 0, 10, 3}, {&speed, 0, 10, 3}};
  Mods mods;
  // The title setting is snapped on its own grid of 0..10 in steps of 3.
  mods.titleIntSettings = settings;
  mods.init(false);
  // The settings-layer 5 becomes 6 and stays in the settings layer.
  EXPECT_EQ(level.value(Layer::settings), 6);
  EXPECT_FALSE(speed.has(Layer::settings)) << "only values from the settings file are snapped";
  EXPECT_EQ(speed.value(), 5);
}

}  // namespace
