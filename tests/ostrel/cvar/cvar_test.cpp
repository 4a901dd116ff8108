/*
 * Tests ostrel::cvar, a registry of named, typed settings (Var<T>) whose value comes from the
 * highest set of four layers: default_, settings, environment and runtime. detail::parse and
 * detail::format turn text into each type and back. register_var adds a Var to the registry, fixes
 * its environment name, and applies the environment and any value passed earlier to set_arg.
 * load_file fills the settings layer from a settings file, and save_file or rewrite_file write
 * that layer back into the same file, keeping the user's other lines, comments and line ends. The
 * flat ostrel_cvar_* functions read registered values by name. Registrations, the prefix and file
 * lines kept for unknown names are global, so CvarTest resets them around each test.
 */
#include "ostrel/cvar/cvar.h"
#include "ostrel/cvar/settings_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/config.h"
#include "ostrel/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_settings.h"
#include "tests/support/temp_dir.h"

namespace {

using ostrel::cvar::Layer;
using ostrel::cvar::Options;
using ostrel::cvar::Var;

// A true first field marks a setting run-only: the file never sets or saves it. The empty second
// field means no alias, so the environment name is taken from the setting name.
constexpr Options kRun{true, {}};

using psx::test::LogCapture;

using psx::test::ScopedEnv;

using psx::test::TempDir;

// A missing file yields an empty string, since the stream just reads nothing.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the exact bytes given, so tests can put "\r\n" line ends into a file.
void write_file(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

class CvarTest : public ::testing::Test {
 protected:
  // Resetting on both sides keeps a failed test's registrations, prefix or kept file lines out of
  // the next test.
  void SetUp() override { ostrel::cvar::reset_for_test(); }
  void TearDown() override { ostrel::cvar::reset_for_test(); }
};

// save_file puts this line at the top of a file it makes, and the tests compare whole files, so it
// must match byte for byte.
const std::string kHeader =
    "# ostrel::cvar runtime configuration. Layers: default < this file < environment < --set.\n";

// ---- parsing and formatting ----

TEST(CvarParse, BoolTable) {
  struct Case {
    const char* text;
    std::optional<bool> want;
  };
  // Yes/on/1/true and no/off/0 are read in any letter case with blanks around them ignored; empty
  // or blank-only text means false, and any other text, even "yes!", is refused.
  const Case cases[] = {{"Yes", true},
                        {"  ON  ", true},
                        {"1", true},
                        {"TRUE", true},
                        {"", false},
                        {"0", false},
                        {"No", false},
                        {"off", false},
                        {" \t", false},
                        {"2", std::nullopt},
                        {"enable", std::nullopt},
                        {"yes!", std::nullopt}};
  for (const auto& c : cases) {
    // The start value is the opposite of the expected result, so a passing case proves parse wrote
    // the variable.
    bool value = !c.want.value_or(false);
    const bool ok = ostrel::cvar::detail::parse(c.text, value);
    EXPECT_EQ(ok, c.want.has_value()) << '"' << c.text << '"';
    if (c.want) {
      EXPECT_EQ(value, *c.want) << '"' << c.text << '"';
    }
  }
}

TEST(CvarParse, LongTable) {
  struct Case {
    const char* text;
    std::optional<long> want;
  };
  // Unlike config::number, the whole trimmed text must be a number: "12abc" is refused here,
  // though config::number gives 12 for it.
  const Case cases[] = {{"0x10", 16},
                        {"010", 8},
                        {"-5", -5},
                        {" 42 ", 42},
                        {"+7", 7},
                        {"12abc", std::nullopt},
                        {"", std::nullopt},
                        {" ", std::nullopt},
                        {"0x", std::nullopt},
                        {"1.5", std::nullopt},
                        // beyond a long: refused, never saturated
                        {"99999999999999999999", std::nullopt},
                        {"-99999999999999999999", std::nullopt}};
  for (const auto& c : cases) {
    // The sentinel shows that a refused parse leaves the variable untouched.
    long value = 12345;
    const bool ok = ostrel::cvar::detail::parse(c.text, value);
    EXPECT_EQ(ok, c.want.has_value()) << '"' << c.text << '"';
    EXPECT_EQ(value, c.want.value_or(12345)) << '"' << c.text << '"';
  }
}

TEST(CvarParse, DoubleTable) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // A result that is not a finite number is refused: "inf", "nan", and "1e999", which overflows a
  // double.
  const Case cases[] = {{"0.6", 0.6},          {"1e-3", 0.001},       {" -2.5 ", -2.5},
                        {"", std::nullopt},    {"abc", std::nullopt}, {"1.5x", std::nullopt},
                        {"inf", std::nullopt}, {"nan", std::nullopt}, {"1e999", std::nullopt}};
  for (const auto& c : cases) {
    double value = 7.0;
    const bool ok = ostrel::cvar::detail::parse(c.text, value);
    EXPECT_EQ(ok, c.want.has_value()) << '"' << c.text << '"';
    EXPECT_DOUBLE_EQ(value, c.want.value_or(7.0)) << '"' << c.text << '"';
  }
}

TEST(CvarParse, TextIsTrimmedAndAlwaysAccepted) {
  std::string value = "x";
  // Blanks, tabs and newlines are trimmed from both ends while the inner space stays; empty text
  // is accepted and gives an empty string.
  EXPECT_TRUE(ostrel::cvar::detail::parse("  a b\t\n", value));
  EXPECT_EQ(value, "a b");
  EXPECT_TRUE(ostrel::cvar::detail::parse("", value));
  EXPECT_EQ(value, "");
}

TEST(CvarFormat, Values) {
  using ostrel::cvar::detail::format;
  EXPECT_EQ(format(true), "true");
  EXPECT_EQ(format(false), "false");
  EXPECT_EQ(format(-42L), "-42");
  EXPECT_EQ(format(0.25), "0.25");
  EXPECT_EQ(format(1.0), "1");
  EXPECT_EQ(format(0.6), "0.6");
  EXPECT_EQ(format(0.001), "0.001");
  // A value this small comes out as "0", so it does not survive a format-then-parse round trip.
  EXPECT_EQ(format(0.0000001), "0");
  EXPECT_EQ(format(10.0), "10");
  EXPECT_EQ(format(std::string("a b")), "a b");
}

// ---- layers ----

TEST_F(CvarTest, HighestLayerWinsAndClearingRevealsTheLowerOne) {
  Var<long> v("knob", 3, kRun);
  EXPECT_EQ(v.layer(), Layer::default_);
  EXPECT_EQ(v.value(), 3);
  // Layers can be filled in any order; the value comes from the highest one that is set.
  ASSERT_TRUE(v.apply("5", Layer::settings));
  ASSERT_TRUE(v.apply("7", Layer::environment));
  EXPECT_EQ(v.value(), 7);
  EXPECT_EQ(v.layer(), Layer::environment);
  ASSERT_TRUE(v.apply("9", Layer::runtime));
  EXPECT_EQ(v.effective_string(), "9");
  // Clearing the two upper layers reveals settings' 5, and a cleared layer's layer_string is
  // empty.
  v.clear(Layer::runtime);
  v.clear(Layer::environment);
  EXPECT_EQ(v.value(), 5);
  EXPECT_EQ(v.layer_string(Layer::environment), "");
  EXPECT_EQ(v.layer_string(Layer::settings), "5");
  v.clear(Layer::settings);
  v.clear(Layer::default_);  // does nothing: a setting always has a value
  EXPECT_EQ(v.layer(), Layer::default_);
  EXPECT_EQ(v.effective_string(), "3");
}

TEST_F(CvarTest, RefusedApplyChangesNothing) {
  Var<long> v("knob", 3, kRun);
  ASSERT_TRUE(v.apply("4", Layer::settings));
  // The refused text leaves the settings layer at 4, and the refused empty text leaves environment
  // unset, so settings stays the winning layer.
  EXPECT_FALSE(v.apply("4x", Layer::settings));
  EXPECT_FALSE(v.apply("", Layer::environment));
  EXPECT_EQ(v.layer(), Layer::settings);
  EXPECT_EQ(v.value(), 4);
}

// ---- registration ----

TEST_F(CvarTest, EnvironmentNameIsDerivedOrAliased) {
  Var<bool> derived("my-knob.x", false, kRun);
  Var<bool> aliased("fullscreen", false, Options{false, "VARNELT_FULLSCREEN"});
  ostrel::cvar::register_var(derived);
  ostrel::cvar::register_var(aliased);
  // The name is uppercased with "-" and "." turned into "_": "my-knob.x" becomes MY_KNOB_X, while
  // an alias is used exactly as given.
  EXPECT_EQ(derived.env_name(), "MY_KNOB_X");
  EXPECT_EQ(aliased.env_name(), "VARNELT_FULLSCREEN");
  EXPECT_TRUE(derived.registered());

  // The prefix goes in front of names derived afterwards: "depth" becomes APP_DEPTH.
  ostrel::cvar::set_prefix("APP_");
  Var<bool> prefixed("depth", false, kRun);
  ostrel::cvar::register_var(prefixed);
  EXPECT_EQ(prefixed.env_name(), "APP_DEPTH");
}

TEST_F(CvarTest, RegistrationAppliesTheEnvironment) {
  ScopedEnv env("CVTEST_KNOB", "0x20");
  Var<long> v("CVTEST_KNOB", 1, kRun);
  ostrel::cvar::register_var(v);
  EXPECT_EQ(v.layer(), Layer::environment);
  // The environment text "0x20" is read as hex, 32, and lands in the environment layer above the
  // default 1.
  EXPECT_EQ(v.value(), 32);
  EXPECT_EQ(ostrel::cvar::find("CVTEST_KNOB"), &v);
  // find matches the setting name exactly, letter case included.
  EXPECT_EQ(ostrel::cvar::find("cvtest_knob"), nullptr);
}

TEST_F(CvarTest, RefusedEnvironmentValueWarnsAndKeepsTheLowerLayer) {
  ScopedEnv env("CVTEST_FLAG", "enable");
  LogCapture log;
  Var<bool> v("CVTEST_FLAG", true, kRun);
  // "enable" is not a bool to parse, so the environment layer stays empty, the default true
  // remains, and one warning names the text and the variable.
  ostrel::cvar::register_var(v);
  EXPECT_EQ(v.layer(), Layer::default_);
  EXPECT_TRUE(v.value());
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_NE(log.entries()[0].text.find("[cvar:warn] CVTEST_FLAG: \"enable\" is not a valid value for CVTEST_FLAG; ignored"),
            std::string::npos)
      << log.entries()[0].text;
}

// The same empty text is accepted by bool (false) and string (empty) but refused by long and
// double, so two settings take the environment layer and two warnings are logged.
TEST_F(CvarTest, EmptyEnvironmentValuePerType) {
  ScopedEnv a("CVTEST_B", ""), b("CVTEST_S", ""), c("CVTEST_L", ""), d("CVTEST_D", "");
  LogCapture log;
  Var<bool> vb("CVTEST_B", true, kRun);
  Var<std::string> vs("CVTEST_S", "x", kRun);
  Var<long> vl("CVTEST_L", 4, kRun);
  Var<double> vd("CVTEST_D", 0.5, kRun);
  for (ostrel::cvar::VarBase* v : std::initializer_list<ostrel::cvar::VarBase*>{&vb, &vs, &vl, &vd}) {
    ostrel::cvar::register_var(*v);
  }
  EXPECT_EQ(vb.layer(), Layer::environment);
  EXPECT_FALSE(vb.value());
  EXPECT_EQ(vs.layer(), Layer::environment);
  EXPECT_EQ(vs.value(), "");
  EXPECT_EQ(vl.layer(), Layer::default_);
  EXPECT_EQ(vd.layer(), Layer::default_);
  EXPECT_EQ(log.entries().size(), 2u);
}

TEST_F(CvarTest, SetArgWinsOverTheEnvironmentAndWaitsForRegistration) {
  ScopedEnv env("CVTEST_N", "1");
  // Given before the setting exists, the value waits and is applied at registration, winning over
  // the environment's "1" while the reported layer is environment; once registered, set_arg takes
  // effect at once.
  ostrel::cvar::set_arg("CVTEST_N", "2");
  Var<long> v("CVTEST_N", 0, kRun);
  ostrel::cvar::register_var(v);
  EXPECT_EQ(v.value(), 2);
  EXPECT_EQ(v.layer(), Layer::environment);
  ostrel::cvar::set_arg("CVTEST_N", "3");
  EXPECT_EQ(v.value(), 3);
}

TEST_F(CvarTest, RegisteringTheSameObjectTwiceRepeatsTheSteps) {
  Var<long> v("CVTEST_TWICE", 0, kRun);
  ostrel::cvar::register_var(v);
  {
    ScopedEnv env("CVTEST_TWICE", "6");
    // The second registration reads the environment again and picks up the 6 set since the first.
    ostrel::cvar::register_var(v);
  }
  EXPECT_EQ(v.value(), 6);
}

TEST_F(CvarTest, TwoSettingsWithOneNameAbort) {
  // The names clash even though the two types differ, and the second registration aborts the
  // process.
  EXPECT_DEATH(
      {
        Var<long> a("dup", 0, kRun);
        Var<bool> b("dup", false, kRun);
        ostrel::cvar::register_var(a);
        ostrel::cvar::register_var(b);
      },
      "two CVars are both named 'dup'");
}

TEST_F(CvarTest, UnregisterKeepsTheSettingsValueForTheNextRegistration) {
  // The optional lets the Var be destroyed in the middle of the test; the settings value 42 is
  // remembered by name and handed to the next Var registered as "knob".
  std::optional<Var<long>> first(std::in_place, "knob", 1, Options{});
  ostrel::cvar::register_var(*first);
  first->set(Layer::settings, 42);
  first.reset();  // leaving the registry on destruction
  EXPECT_EQ(ostrel::cvar::find("knob"), nullptr);
  Var<long> second("knob", 1, Options{});
  ostrel::cvar::register_var(second);
  EXPECT_EQ(second.layer(), Layer::settings);
  EXPECT_EQ(second.value(), 42);
}

TEST_F(CvarTest, EffectiveStringIsOverwrittenByTheNextCall) {
  Var<long> v("knob", 1, kRun);
  // effective_string returns a reference to text that its next call rewrites, so a caller who
  // needs the old text must copy it.
  const std::string& first = v.effective_string();
  v.set(Layer::runtime, 2);
  v.effective_string();
  EXPECT_EQ(first, "2");
}

// ---- flat entries ----

TEST_F(CvarTest, FlatEntriesReadTheEffectiveValue) {
  Var<bool> flag("flag", false, kRun);
  Var<long> number("number", 5, kRun);
  Var<std::string> text("text", "record", kRun);
  for (ostrel::cvar::VarBase* v : std::initializer_list<ostrel::cvar::VarBase*>{&flag, &number, &text}) {
    ostrel::cvar::register_var(*v);
  }
  flag.set(Layer::runtime, true);
  // The flat entries read the effective value, here the runtime true over the default false.
  EXPECT_TRUE(ostrel_cvar_flag("flag", false));
  EXPECT_EQ(ostrel_cvar_number("number", 0), 5);
  EXPECT_STREQ(ostrel_cvar_text("text"), "record");
  // When the stored text does not parse as the asked type, the given fallback is returned:
  // "record" is no number and "5" is no bool.
  EXPECT_EQ(ostrel_cvar_number("text", -1), -1);  // does not parse: the fallback
  EXPECT_TRUE(ostrel_cvar_flag("number", true));  // "5" is no bool
}

TEST_F(CvarTest, FlatEntryOnAnUnknownNameAborts) {
  // The null name shows as "(null)"; the parentheses are escaped because the expected death
  // message is a regular expression.
  EXPECT_DEATH(ostrel_cvar_flag("nothing", false), "'nothing' is not a registered CVar");
  EXPECT_DEATH(ostrel_cvar_text(nullptr), "'\\(null\\)' is not a registered CVar");
}

// ---- settings file ----

TEST_F(CvarTest, SettingsFileRoundTrip) {
  TempDir dir;
  const auto path = dir.file("settings.ini");
  write_file(path,
             "# comment\n"
             "\n"
             "render=device\n"  // no blanks around "="
             "  share =  0.6  \n"
             "share = bad\n"  // refused; the earlier value stays
             "clip = yes\n"
             "clip = no\n"                // repeated: the last valid wins
             "watchdog = 9\n"             // run-only: warned, ignored
             "VARNELT_FULLSCREEN = 1\n"   // an alias is not a name: kept
             "  future.knob  =  a=b  \n"  // unknown: kept with everything after the first "="
             "no equals here\n"
             " = orphan\n");
  Var<std::string> render("render", "record", Options{});
  Var<double> share("share", 0.5, Options{});
  Var<bool> clip("clip", true, Options{});
  Var<long> watchdog("watchdog", 3, kRun);
  Var<bool> fullscreen("fullscreen", false, Options{false, "VARNELT_FULLSCREEN"});
  // The settings are registered before the load so that each file line finds its setting; lines
  // for unknown names are kept rather than applied.
  for (ostrel::cvar::VarBase* v :
       std::initializer_list<ostrel::cvar::VarBase*>{&render, &share, &clip, &watchdog, &fullscreen}) {
    ostrel::cvar::register_var(*v);
  }

  LogCapture log;
  ostrel::cvar::load_file(path);
  EXPECT_EQ(render.value(), "device");
  EXPECT_DOUBLE_EQ(share.value(), 0.6);
  EXPECT_FALSE(clip.value());
  EXPECT_EQ(watchdog.layer(), Layer::default_);
  // File keys match setting names only, so the alias line leaves fullscreen at its default.
  EXPECT_FALSE(fullscreen.value());
  EXPECT_TRUE(log.contains(path.string() + ": \"bad\" is not a valid value for share; ignored"));
  EXPECT_TRUE(log.contains(path.string() + ": watchdog is run-only; ignored"));
  EXPECT_TRUE(log.contains(path.string() + ": ignoring line without '=': no equals here"));
  // Exactly three warnings: the bad share value, the run-only watchdog and the line without "=".
  // The unknown key and the line with an empty name log nothing.
  EXPECT_EQ(log.entries().size(), 3u);

  watchdog.set(Layer::runtime, 1);      // run-only: never written
  render.set(Layer::environment, "x");  // only the settings layer is written
  // Nothing changed in the settings layer: the file is written back as the user wrote it.
  const std::string original = read_file(path);
  // No settings-layer value changed, so the saved file equals the original byte for byte, refused
  // and orphan lines included.
  ASSERT_TRUE(ostrel::cvar::save_file(path));
  EXPECT_EQ(read_file(path), original);

  // Changed values rewrite the line that wins at load (the last of its name); a new
  // setting is appended; every other line stays where it was.
  clip.set(Layer::settings, true);
  share.set(Layer::settings, 0.25);
  Var<long> fresh("fresh", 0, Options{});
  ostrel::cvar::register_var(fresh);
  fresh.set(Layer::settings, 7);
  ASSERT_TRUE(ostrel::cvar::save_file(path));
  // Only the last line of each changed name is replaced, as "name = value": "share = bad" becomes
  // "share = 0.25" while the earlier "  share =  0.6  " stays, and the new setting is appended.
  EXPECT_EQ(read_file(path),
            "# comment\n"
            "\n"
            "render=device\n"
            "  share =  0.6  \n"
            "share = 0.25\n"
            "clip = yes\n"
            "clip = true\n"
            "watchdog = 9\n"
            "VARNELT_FULLSCREEN = 1\n"
            "  future.knob  =  a=b  \n"
            "no equals here\n"
            " = orphan\n"
            "fresh = 7\n");
  // After clearing, the reload takes the last line of each name again: the rewritten clip = true
  // and share = 0.25.
  clip.clear(Layer::settings);
  share.clear(Layer::settings);
  ostrel::cvar::load_file(path);
  EXPECT_TRUE(clip.value());
  EXPECT_DOUBLE_EQ(share.value(), 0.25);
}

// A settings file kept in a dotfiles folder and linked into place: a save replaces the
// link's target in the target's folder and the link stays. A link whose target is not
// there yet gets it made; a loop of links is refused and nothing is written.
TEST_F(CvarTest, ALinkedSettingsFileIsWrittenThroughToItsTarget) {
  TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir.path() / "dotfiles");
  fs::create_directories(dir.path() / "config");
  const fs::path target = dir.path() / "dotfiles" / "tvl.ini";
  const fs::path link = dir.path() / "config" / "settings.ini";
  write_file(target, "# mine\nknob = 1\nother.tool = keep\n");
  // The link is relative, so it is resolved against the config folder, the folder that holds it.
  fs::create_symlink("../dotfiles/tvl.ini", link);  // relative, as dotfiles managers make them
  Var<long> knob("knob", 0, Options{});
  ostrel::cvar::register_var(knob);
  ostrel::cvar::load_file(link);
  EXPECT_EQ(knob.value(), 1);
  knob.set(Layer::settings, 2);
  ASSERT_TRUE(ostrel::cvar::save_file(link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "../dotfiles/tvl.ini");
  EXPECT_EQ(read_file(target), "# mine\nknob = 2\nother.tool = keep\n");
  // One entry in each folder: the link was not replaced by a regular file and no temporary file is
  // left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "config"), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "dotfiles"), fs::directory_iterator()), 1);

  // Dangling: the target is made where the link points.
  const fs::path dangling = dir.path() / "config" / "new.ini";
  // The target of this absolute link does not exist yet; the save makes it with the header, knob,
  // and the other.tool line kept from the earlier load.
  fs::create_symlink(dir.path() / "dotfiles" / "new.ini", dangling);
  ASSERT_TRUE(ostrel::cvar::save_file(dangling));
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(read_file(dir.path() / "dotfiles" / "new.ini"), kHeader + "knob = 2\nother.tool = keep\n");

  // A loop.
  const fs::path a = dir.path() / "config" / "a.ini";
  const fs::path b = dir.path() / "config" / "b.ini";
  // Two links pointing at each other never reach a file; the save returns false and logs that the
  // chain passes 40 links.
  fs::create_symlink(b, a);
  fs::create_symlink(a, b);
  LogCapture log;
  EXPECT_FALSE(ostrel::cvar::save_file(a));
  EXPECT_TRUE(log.contains(a.string() + " is not rewritten: " + a.string() + " is a chain of more than 40 links"));
  EXPECT_TRUE(fs::is_symlink(a) && fs::is_symlink(b));
}

// An edit the user makes while the program runs survives a save of another setting.
TEST_F(CvarTest, AnEditMadeWhileRunningSurvivesASaveOfAnotherSetting) {
  TempDir dir;
  const auto path = dir.file("settings.ini");
  write_file(path, "a = 1\nb = yes\n");
  Var<long> a("a", 0, Options{});
  Var<bool> b("b", false, Options{});
  ostrel::cvar::register_var(a);
  ostrel::cvar::register_var(b);
  ostrel::cvar::load_file(path);
  // The file is changed behind the program's back. a's value in memory has not changed since the
  // load, so its hand-edited line is kept; only b's line is replaced, and the new lines stay.
  write_file(path, "# added by hand\na = 5\nb = yes\nnew.key = 3\n");
  b.set(Layer::settings, false);
  ASSERT_TRUE(ostrel::cvar::save_file(path));
  EXPECT_EQ(read_file(path), "# added by hand\na = 5\nb = false\nnew.key = 3\n");
}

TEST_F(CvarTest, KeptLineIsAdoptedByALaterRegistration) {
  TempDir dir;
  const auto path = dir.file("settings.ini");
  write_file(path, "later = 12\nlater_run = 4\n");
  // Loaded before any setting exists, the values wait by name; a later registration takes 12,
  // while the run-only setting drops its 4.
  ostrel::cvar::load_file(path);
  Var<long> later("later", 0, Options{});
  Var<long> later_run("later_run", 0, kRun);
  ostrel::cvar::register_var(later);
  ostrel::cvar::register_var(later_run);
  EXPECT_EQ(later.layer(), Layer::settings);
  EXPECT_EQ(later.value(), 12);
  EXPECT_EQ(later_run.layer(), Layer::default_);  // run-only: the pending value is dropped
  ASSERT_TRUE(ostrel::cvar::save_file(path));
  // The save keeps both lines as found, including the run-only one, which stays the user's.
  EXPECT_EQ(read_file(path), "later = 12\nlater_run = 4\n");  // the run-only line is the user's
}

TEST_F(CvarTest, EnvironmentHidesTheSettingsFileUntilCleared) {
  TempDir dir;
  const auto path = dir.file("settings.ini");
  write_file(path, "CVTEST_PATH = device\n");
  ScopedEnv env("CVTEST_PATH", "record");
  Var<std::string> v("CVTEST_PATH", "none", Options{});
  ostrel::cvar::register_var(v);
  // The environment layer sits above settings, so "record" wins until that layer is cleared and
  // "device" from the file shows through.
  ostrel::cvar::load_file(path);
  EXPECT_EQ(v.value(), "record");
  v.clear(Layer::environment);
  EXPECT_EQ(v.value(), "device");
}

TEST_F(CvarTest, SavingNothingWritesOnlyTheHeaderAndAMissingFileLoadsNothing) {
  TempDir dir;
  Var<long> v("knob", 1, Options{});
  ostrel::cvar::register_var(v);
  LogCapture log;
  // A missing file loads silently: no warning is logged.
  ostrel::cvar::load_file(dir.file("missing.ini"));
  EXPECT_TRUE(log.entries().empty());
  ASSERT_TRUE(ostrel::cvar::save_file(dir.file("out.ini")));
  // Nothing is in the settings layer, so the new file holds only the header.
  EXPECT_EQ(read_file(dir.file("out.ini")), kHeader);
}

// A "#" after a blank in a value starts a comment; a "#" inside a word, or one that
// begins the value, is part of the value, as it always read.
TEST_F(CvarTest, ACommentAfterAValueStartsAtAHashAfterABlank) {
  TempDir dir;
  const auto path = dir.file("settings.ini");
  Var<bool> flag("flag", false, Options{});
  Var<long> number("number", 0, Options{});
  Var<std::string> text("text", "", Options{});
  for (ostrel::cvar::VarBase* v : std::initializer_list<ostrel::cvar::VarBase*>{&flag, &number, &text}) {
    ostrel::cvar::register_var(*v);
  }
  // A "#" begins a comment only after a space or tab, and not at the start of the value. The
  // comment and the blanks before it are dropped, so "colour #00ff00 # and a comment" gives
  // "colour", and a lone trailing "#" after blanks gives an empty comment.
  const struct {
    const char* line;
    ostrel::cvar::VarBase* var;
    const char* value;  // the settings-layer value read, formatted
  } cases[] = {
      {"flag = true # mine", &flag, "true"},
      {"flag = yes\t# a tab before the hash", &flag, "true"},
      {"flag = on   #", &flag, "true"},
      {"number = 0x10 # hex", &number, "16"},
      {"number=5 #no blank after the hash", &number, "5"},
      {"text = /home/me/#saves/a#b", &text, "/home/me/#saves/a#b"},
      {"text = # not a comment", &text, "# not a comment"},
      {"text = colour #00ff00 # and a comment", &text, "colour"},
      {"text = a=b # note", &text, "a=b"},
      {"text = ends with a hash#", &text, "ends with a hash#"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case clears the layer first, so the value checked is the one read from this case's
    // line.
    c.var->clear(Layer::settings);
    write_file(path, std::string(c.line) + "\n");
    LogCapture log;
    ostrel::cvar::load_file(path);
    EXPECT_TRUE(log.entries().empty()) << log.all();
    EXPECT_EQ(c.var->layer_string(Layer::settings), c.value);
  }
}

// A CRLF file stays CRLF: a rewritten line keeps its "\r" and its comment, an added
// line ends as the file's lines do, and every other line is kept byte for byte.
TEST_F(CvarTest, ARewrittenLineKeepsItsCrlfEndAndItsComment) {
  TempDir dir;
  const auto path = dir.file("settings.ini");
  write_file(path,
             "# mine\r\n"
             "fps60 = true # smooth, please\r\n"
             "ires = 2\t# sharp\r\n"
             "other.tool = x # theirs\r\n");
  Var<bool> fps60("fps60", false, Options{});
  Var<long> ires("ires", 1, Options{});
  Var<long> fresh("fresh", 0, Options{});
  for (ostrel::cvar::VarBase* v : std::initializer_list<ostrel::cvar::VarBase*>{&fps60, &ires, &fresh}) {
    ostrel::cvar::register_var(*v);
  }
  LogCapture log;
  ostrel::cvar::load_file(path);
  EXPECT_TRUE(log.entries().empty()) << log.all();
  EXPECT_TRUE(fps60.value());
  EXPECT_EQ(ires.value(), 2);

  fps60.set(Layer::settings, false);
  fresh.set(Layer::settings, 7);
  ASSERT_TRUE(ostrel::cvar::save_file(path));
  // The changed fps60 line keeps its comment and "\r"; unchanged lines are kept as they were, and
  // the appended fresh line ends in "\r\n" like the rest of the file.
  EXPECT_EQ(read_file(path),
            "# mine\r\n"
            "fps60 = false # smooth, please\r\n"
            "ires = 2\t# sharp\r\n"
            "other.tool = x # theirs\r\n"
            "fresh = 7\r\n");

  // A file of plain "\n" lines gets plain lines; a CRLF line in it keeps its own end.
  write_file(path, "ires = 2\r\nfps60 = false\n");
  ostrel::cvar::load_file(path);
  ires.set(Layer::settings, 3);
  fps60.set(Layer::settings, true);
  fresh.set(Layer::settings, 8);
  ASSERT_TRUE(ostrel::cvar::save_file(path));
  // (the other tool's name, kept from the first file, comes back as an added line)
  EXPECT_EQ(read_file(path), "ires = 3\r\nfps60 = true\nfresh = 8\nother.tool = x\n");
}

// A settings file its owner made read-only, or one in a folder that cannot be written,
// is not replaced (a rename would ignore the file's mode): the save says so in plain
// words, logs nothing itself, and the value stays in memory. Root is held to the
// owner's write bit, so this holds when the tests run as root.
TEST_F(CvarTest, AWriteProtectedFileOrFolderIsNotRewrittenAndTheValueStaysInMemory) {
  TempDir dir;
  namespace fs = std::filesystem;
  Var<long> knob("knob", 0, Options{});
  ostrel::cvar::register_var(knob);
  const std::string kept = "# mine\nknob = 1\n";
  // The folder keeps its execute bits so its files can still be reached and read while nothing can
  // be made or renamed in it.
  const fs::perms kReadOnlyFile = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  const fs::perms kReadOnlyFolder = kReadOnlyFile | fs::perms::owner_exec | fs::perms::group_exec |
                                    fs::perms::others_exec;

  fs::create_directories(dir.path() / "file");
  const fs::path read_only = dir.path() / "file" / "settings.ini";
  write_file(read_only, kept);
  fs::permissions(read_only, kReadOnlyFile);
  fs::create_directories(dir.path() / "dotfiles");
  const fs::path target = dir.path() / "dotfiles" / "tvl.ini";
  write_file(target, kept);
  fs::permissions(target, kReadOnlyFile);
  const fs::path link = dir.path() / "file" / "linked.ini";
  fs::create_symlink(target, link);
  const fs::path folder = dir.path() / "folder";
  fs::create_directories(folder);
  // The file itself is writable, but the read-only folder stops the save from putting a new file
  // in its place.
  write_file(folder / "settings.ini", kept);  // writable, but it cannot be replaced there
  fs::permissions(folder, kReadOnlyFolder);

  const struct {
    fs::path path;
    fs::path unchanged;  // the file that must stay as it was, or none
    std::string reason;
  } cases[] = {
      {read_only, read_only, "Settings file " + read_only.string() + " is read-only"},
      {link, target, "Settings file " + target.string() + " is read-only"},
      {folder / "settings.ini", folder / "settings.ini", "Settings folder " + folder.string() + " is read-only"},
      {folder / "new.ini", {}, "Settings folder " + folder.string() + " is read-only"},
  };
  // Each case loads the file, changes knob in memory, and tries to save. rewrite_file must return
  // a failed SaveResult marked write_protected, with the same plain reason that write_protection
  // gives for the path without writing. It must log nothing, keep 2 in memory, and leave the old
  // file, or the absence of a new one, as it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    knob.clear(Layer::settings);
    ostrel::cvar::load_file(c.path);
    knob.set(Layer::settings, 2);
    LogCapture log;
    const ostrel::cvar::SaveResult result = ostrel::cvar::rewrite_file(c.path);
    EXPECT_FALSE(result);
    EXPECT_FALSE(result.saved);
    EXPECT_TRUE(result.write_protected);
    EXPECT_EQ(result.reason, c.reason);
    // For the link, the reason names the target, since that is the file that would be replaced.
    EXPECT_EQ(ostrel::cvar::write_protection(c.path), c.reason);
    EXPECT_TRUE(log.entries().empty()) << log.all();
    EXPECT_EQ(knob.value(), 2);
    if (!c.unchanged.empty()) {
      EXPECT_EQ(read_file(c.unchanged), kept);
    } else {
      EXPECT_FALSE(fs::exists(symlink_status(c.path)));
    }
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::status(read_only).permissions(), kReadOnlyFile);
  EXPECT_EQ(fs::status(target).permissions(), kReadOnlyFile);
  // Nothing left beside the files.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "file"), fs::directory_iterator()), 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "dotfiles"), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // Write permission given back: the same save goes through.
  fs::permissions(read_only, fs::perms::owner_write, std::filesystem::perm_options::add);
  EXPECT_EQ(ostrel::cvar::write_protection(read_only), "");
  ASSERT_TRUE(ostrel::cvar::save_file(read_only));
  EXPECT_EQ(read_file(read_only), "# mine\nknob = 2\n");
  // Gives the folder its write bit back so the temporary folder can be deleted.
  fs::permissions(folder, fs::perms::owner_all);
}

TEST_F(CvarTest, SaveIntoAMissingDirectoryFails) {
  TempDir dir;
  // The save does not make missing parent folders, so it fails.
  EXPECT_FALSE(ostrel::cvar::save_file(dir.file("no/such/dir/settings.ini")));
}

}  // namespace
