// The user-setting toggles and the grid of a title's integer settings: what a row
// shows and what one step stores.
#include <cstdint>
#include <limits>

#include "runtime/ui/menu_rows.h"
#include "tests/runtime/ui/ui_support.h"

namespace psx::ui {
namespace {

using namespace testing;
using ostrel::cvar::Layer;

// User settings are cleared before and after each test so that a value one test stores cannot
// reach the next.
class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override { clearUserSettings(); }
  void TearDown() override { clearUserSettings(); }
};

TEST_F(RowsTest, ToggleShowsItsLabelAndStepsToTheNext) {
  struct Case {
    const char* key;
    // A pointer to member lets one table drive the stored value of any Mods field.
    std::uint32_t Mods::*field;
    std::uint32_t stored;
    bool capable;  // the capability flag that gates the key
    const char* shown;
    std::uint32_t after;
  };
  // Without its capability, a gated key's toggle leaves the stored value as it was: depth stays 0,
  // fps60 stays 0, and widescreen stays 1. Widescreen also shows a different label for the same
  // stored 1 depending on the capability. An out-of-table ires 7 shows "Vanilla" and steps to 2,
  // continuing from the fallback.
  const Case cases[] = {
      {"aspect", &Mods::aspect, 0, true, "Vanilla", 1},
      {"aspect", &Mods::aspect, 3, true, "Auto", 0},
      // Outside the table: the fallback label shows and the step goes on from it.
      {"aspect", &Mods::aspect, 0xFFFFFFFFu, true, "Vanilla", 1},
      {"ires", &Mods::ires, 7, true, "Vanilla", 2},
      {"ires", &Mods::ires, 4, true, "X4", 0},
      {"ires", &Mods::ires, 0, true, "Auto", 1},
      {"depth", &Mods::depth, 5, true, "On", 0},
      {"depth", &Mods::depth, 0, false, "Off", 0},
      {"widescreen", &Mods::widescreen, 1, false, "Extend", 1},
      {"widescreen", &Mods::widescreen, 1, true, "Crop", 0},
      {"fps60", &Mods::fps60, 0, false, "Off", 0},
      {"fps60", &Mods::fps60, 0, true, "Off", 1},
  };
  for (const Case& c : cases) {
    Mods mods;
    mods.*(c.field) = c.stored;
    // One flag sets all three capability fields, so each case opens or closes every gate at once.
    mods.widescreenAvailable = mods.interpolates = mods.depthAvailable = c.capable;
    std::string text;
    // value_text returns true for a known key and writes that key's label into text.
    ASSERT_TRUE(ModRowModel::value_text(mods, c.key, text)) << c.key;
    EXPECT_EQ(text, c.shown) << c.key << " stored " << c.stored;
    ModRowModel::toggle(mods, c.key);
    EXPECT_EQ(mods.*(c.field), c.after) << c.key << " stored " << c.stored;
  }
}

TEST_F(RowsTest, KeysAndTheirGates) {
  Mods mods;
  EXPECT_TRUE(ModRowModel::knows("fullscreen"));
  EXPECT_TRUE(ModRowModel::knows("aspect"));
  // Key lookup is case-sensitive.
  EXPECT_FALSE(ModRowModel::knows("Aspect"));
  EXPECT_FALSE(ModRowModel::knows("volume"));
  // aspect has no gate. A default Mods has every capability off, so the gated keys are
  // unavailable.
  EXPECT_TRUE(ModRowModel::available(mods, "aspect"));
  EXPECT_FALSE(ModRowModel::available(mods, "fps60"));
  EXPECT_FALSE(ModRowModel::available(mods, "depth"));
  EXPECT_FALSE(ModRowModel::available(mods, "widescreen"));
  std::string text = "kept";
  // An unknown key gives false from value_text.
  EXPECT_FALSE(ModRowModel::value_text(mods, "volume", text));
  // Toggling an unknown key leaves aspect, the field checked, at its default.
  ModRowModel::toggle(mods, "volume");
  EXPECT_EQ(mods.aspect, 0u);
}

TEST_F(RowsTest, FullscreenFlipsTheSavedSettingAndWritesTheFile) {
  TempDir dir("menu-settings");
  const std::string path = dir.file("settings.ini").string();
  // The settings file for this test is the temporary path given through this variable.
  ScopedSetting settings("VARNELT_SETTINGS", path);
  ASSERT_TRUE(settings.ok());
  Mods mods;
  std::string text;
  ASSERT_TRUE(ModRowModel::value_text(mods, "fullscreen", text));
  EXPECT_EQ(text, "Off");
  ModRowModel::toggle(mods, "fullscreen");
  ASSERT_TRUE(ModRowModel::value_text(mods, "fullscreen", text));
  EXPECT_EQ(text, "On");
  // The toggle itself writes the settings file; nothing else here saves it.
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(RowsTest, AToggleSavesTheSettingsFile) {
  TempDir dir("menu-settings");
  const std::filesystem::path path = dir.file("settings.ini");
  ScopedSetting settings("VARNELT_SETTINGS", path.string());
  ASSERT_TRUE(settings.ok());
  Mods mods;
  mods.aspect = 1;
  ModRowModel::toggle(mods, "aspect");
  // The step goes from 1 to the next value, 2.
  EXPECT_EQ(mods.aspect, 2u);
  // The new value lands in the settings layer as the string "2".
  EXPECT_EQ(ostrel::cvar::find("aspect")->layer_string(Layer::settings), "2");
  ASSERT_TRUE(std::filesystem::exists(path));
}

// One setting, one value: a toggle after the console set the setting for the run
// (or the environment did) is the run's value, and the file's.
TEST_F(RowsTest, AToggleHoldsOverARunTimeOrEnvironmentValue) {
  TempDir dir("menu-settings");
  ScopedSetting settings("VARNELT_SETTINGS", dir.file("settings.ini").string());
  ASSERT_TRUE(settings.ok());
  for (const Layer layer : {Layer::runtime, Layer::environment}) {
    // Clearing at the top of each pass keeps the previous layer's value from carrying into the
    // next.
    clearUserSettings();
    ostrel::cvar::VarBase* fps60 = ostrel::cvar::find("fps60");
    // Setting fps60 at the runtime or environment layer, not the settings layer, is the case this
    // test checks.
    ASSERT_TRUE(fps60->apply("true", layer));
    Mods mods;
    // init(true) reads fps60 from the settings, so it starts at 1 from the layer just set.
    mods.init(true);
    ASSERT_EQ(mods.fps60, 1u);
    ModRowModel::toggle(mods, "fps60");
    EXPECT_EQ(mods.fps60, 0u);
    // The effective value is false, so the toggle overrides the runtime or environment value, not
    // just the file.
    EXPECT_EQ(fps60->effective_string(), "false") << "the setting agrees with the Game";
    EXPECT_EQ(fps60->layer_string(Layer::settings), "false") << "and the file keeps it";
    mods.reload();
    EXPECT_EQ(mods.fps60, 0u) << "a reload reads the menu's value back";
    std::string text;
    ASSERT_TRUE(ModRowModel::value_text(mods, "fps60", text));
    EXPECT_EQ(text, "Off");
  }
}

// The key, label and unit are fixed. The unit " px" is appended to numeric texts, as the expected
// strings show.
psx::game::TitleIntSetting grid(ostrel::cvar::Var<long>* var, std::int64_t lo, std::int64_t hi, std::int64_t step) {
  psx::game::TitleIntSetting s;
  s.setting = var;
  s.min = lo;
  s.max = hi;
  s.step = step;
  s.key = "test";
  s.label = "Test";
  s.unit = " px";
  return s;
}

TEST_F(RowsTest, TitleSettingTextSnapsToTheGrid) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const char* const names[] = {"Low", "Mid", "High"};
  struct Case {
    std::int64_t lo, hi, step, stored;
    bool named;
    const char* shown;
  };
  // With 0..10 step 3 the grid is 0, 3, 6, 9. Stored 10 shows 9, the top grid point not above hi.
  // 4 shows 3 and 5 shows 6, the nearest point. -5 clamps to 0. Stored 1 on step 2 is equally near
  // 0 and 2 and shows 2. Names are picked by grid position: 3 is position 1 ("Mid"), and 9 is
  // position 3, past the 3 names, so it shows as a number. Step 0 and an empty range both show lo.
  const Case cases[] = {
      {0, 10, 3, 10, false, "9 px"},  {0, 10, 3, 4, false, "3 px"},  {0, 10, 3, 5, false, "6 px"},
      {0, 10, 3, 9, false, "9 px"},   {0, 10, 3, -5, false, "0 px"}, {0, 10, 2, 1, false, "2 px"},
      {0, 10, 3, 3, true, "Mid"},     {0, 10, 3, 0, true, "Low"},    {0, 10, 3, 9, true, "9 px"},
      {0, 10, 0, 7, false, "0 px"},   {5, 5, 1, 9, false, "5 px"},
      // The whole 64-bit range on a grid of 2^63 - 1: the top grid point is 2^63 - 2.
      {kMin, kMax, kMax, kMax, false, "9223372036854775806 px"},
  };
  for (const Case& c : cases) {
    ostrel::cvar::Var<long> var("menu_test_grid", 0);
    var.set(Layer::settings, static_cast<long>(c.stored));
    psx::game::TitleIntSetting s = grid(&var, c.lo, c.hi, c.step);
    // Without names, every case shows the snapped number and unit.
    if (c.named) {
      s.names = names;
      s.nameCount = 3;
    }
    EXPECT_EQ(title_setting_text(s), c.shown) << c.stored << " on " << c.lo << ".." << c.hi << " step " << c.step;
  }
}

TEST_F(RowsTest, TitleSettingStepStoresTheNextGridPoint) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t lo, hi, step, stored;
    int direction;
    std::int64_t stored_after;
  };
  // A step moves from the snapped value to the neighbouring grid point and does not wrap. 4 snaps
  // to 3, so up gives 6 and down gives 0. At the top, 9 and 10 stay at 9. On the full range with
  // step kMax the points are kMin, -1 and kMax - 1, so down from kMax - 1 gives -1 and kMin stays
  // put.
  const Case cases[] = {
      {0, 10, 3, 9, +1, 9},  {0, 10, 3, 10, +1, 9}, {0, 10, 3, 4, +1, 6},  {0, 10, 3, 4, -1, 0},
      {0, 10, 3, 6, -1, 3},  {5, 5, 1, 5, +1, 5},   {0, 10, 0, 4, +1, 0},
      {kMin, kMax, kMax, kMax - 1, +1, kMax - 1},  {kMin, kMax, kMax, kMax - 1, -1, -1},
      {kMin, kMax, kMax, kMin, -1, kMin},
  };
  for (const Case& c : cases) {
    ostrel::cvar::Var<long> var("menu_test_grid", 0);
    var.set(Layer::settings, static_cast<long>(c.stored));
    const psx::game::TitleIntSetting s = grid(&var, c.lo, c.hi, c.step);
    title_setting_step(s, c.direction, nullptr);
    EXPECT_EQ(var.value(Layer::settings), c.stored_after)
        << c.stored << (c.direction > 0 ? " up" : " down") << " on " << c.lo << ".." << c.hi << " step " << c.step;
  }
}

TEST_F(RowsTest, TitleSettingStepLeavesTheEnvironmentLayerAlone) {
  ostrel::cvar::Var<long> var("menu_test_grid", 0);
  // The environment layer holds 0 while the settings layer starts empty.
  var.set(Layer::environment, 0);
  const psx::game::TitleIntSetting s = grid(&var, 0, 10, 3);
  title_setting_step(s, +1, nullptr);
  // The step starts from the value the text shows, 0, and writes 3 into the settings layer only.
  EXPECT_EQ(var.value(Layer::settings), 3);
  EXPECT_TRUE(var.has(Layer::settings));
  EXPECT_EQ(var.value(Layer::environment), 0);
  // The text still shows the environment's 0 over the settings layer's 3.
  EXPECT_EQ(title_setting_text(s), "0 px") << "the environment's value still shows";
}

}  // namespace
}  // namespace psx::ui
