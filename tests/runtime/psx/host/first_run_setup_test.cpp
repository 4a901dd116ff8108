// First-run setup on temporary files: images made with chdman, a fake file dialog on
// PATH, and SDL's dummy video driver with pushed events standing in for the player.
#include <gtest/gtest.h>

#include <SDL.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "runtime/psx/host/file_dialog.h"
#include "runtime/psx/host/first_run_setup.h"
#include "tests/chd/chd_fixtures.h"
#include "tests/runtime/psx/cd/iso_builder.h"
#include "tests/runtime/psx/host/titles.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_settings.h"

namespace psx::host::test {
namespace {

namespace fs = std::filesystem;
using psx::test::ScopedEnv;
using Outcome = FirstRunSetup::Outcome;

// Reads the whole file into a string; a file that cannot be opened gives an empty string.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Builds an ISO track from the given files and writes a cue with one MODE2/2352 track. chdman then
// turns the cue into a CHD image, and any chdman error is thrown so the fixture fails loudly.
std::string makeDisc(const chdtest::TempDir& dir, const std::string& name, const std::vector<disctest::IsoFile>& files) {
  chdtest::writeFile(dir.file(name + ".bin"), disctest::buildIsoTrack(files, 64));
  chdtest::writeCue(dir.file(name + ".cue"), {{name + ".bin", "MODE2/2352", 0}});
  const std::string error = chdtest::createCd(dir.file(name + ".cue"), dir.file(name + ".chd"), "cdzl");
  if (!error.empty()) throw std::runtime_error("chdman: " + error);
  return dir.file(name + ".chd").string();
}

// A title with no disc variable of its own. Its hint names VARNELT_DISC twice, as the second case
// of the window test shows.
constexpr TitleIdentity kNoVariable{.title = "Bare Test", .serial = "TEST_003.03", .shortId = "bare",
                                    .discVariable = nullptr};

class FirstRunSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_TIMER), 0) << SDL_GetError();
    // A setup that misses its cue would wait for the player for ever: leave after a while.
    timer = SDL_AddTimer(20000, [](Uint32, void*) -> Uint32 {
      push(SDL_QUIT);
      return 1000;
    }, nullptr);
    // The good disc holds kFirst's executable under its serial. The other disc holds only
    // OTHER.TXT, and junk.chd is plain text with a .chd name.
    good = makeDisc(dir, "good", {{"TEST_001.01;1", plainExe()}});
    other = makeDisc(dir, "other", {{"OTHER.TXT;1", disctest::Bytes(100, 1)}});
    std::ofstream(at("junk.chd")) << "not a disc";
    fs::create_directories(bin);
    // The fake dialog notes its arguments, then answers from the environment.
    std::ofstream(bin / "zenity") << "#!/bin/sh\n"
                                     "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FAKE_DIALOG_ARGS\"\n"
                                     "[ -n \"$FAKE_DIALOG_PATH\" ] && printf '%s\\n' \"$FAKE_DIALOG_PATH\"\n"
                                     "exit \"${FAKE_DIALOG_STATUS:-0}\"\n";
    // Owner permissions include execute, so the script can be run when it is found through PATH.
    // It writes each argument on its own line to FAKE_DIALOG_ARGS, prints FAKE_DIALOG_PATH when it
    // is set, and exits with FAKE_DIALOG_STATUS, which defaults to 0.
    fs::permissions(bin / "zenity", fs::perms::owner_all);
  }
  void TearDown() override {
    // The timer is removed before the timer subsystem it runs on is shut down.
    SDL_RemoveTimer(timer);
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_TIMER);
    // The captured log is printed only for a failing test, to show what the setup said.
    if (HasFailure()) {
      for (const auto& e : log.entries()) std::fprintf(stderr, "log: %s", e.text.c_str());
    }
  }
  bool logged(std::string_view text) const {
    for (const auto& e : log.entries()) {
      if (e.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  static void push(Uint32 type, SDL_Keycode key = 0) {
    SDL_Event e{};
    e.type = type;
    e.key.keysym.sym = key;
    SDL_PushEvent(&e);
  }
  static void drop(const std::string& path) {
    SDL_Event e{};
    e.type = SDL_DROPFILE;
    // SDL expects a drop event's file name to be heap memory that the receiver frees with
    // SDL_free, hence SDL_strdup.
    e.drop.file = SDL_strdup(path.c_str());
    SDL_PushEvent(&e);
  }
  std::string at(const std::string& name) const { return dir.file(name).string(); }
  // The disc choice is saved under the config folder that XDG_CONFIG_HOME points at below.
  fs::path saved() const { return dir.path() / "config" / "first" / "disc-path"; }

  SDL_TimerID timer = 0;
  chdtest::TempDir dir;
  fs::path bin = dir.path() / "bin";
  std::string good, other;
  // These ScopedEnv members are built after dir and bin, so they can use the temporary paths. They
  // are destroyed before dir, which puts the environment back while the folder still exists.
  ScopedEnv driver{"SDL_VIDEODRIVER", "dummy"};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
  // Were the dialog started through a shell, this home folder would make a file.
  ScopedEnv home{"HOME", (dir.path() / "home $(touch made-by-a-shell) ;x").c_str()};
  // bin comes first in PATH, so the fake zenity is found before any real one.
  ScopedEnv path{"PATH", (bin.string() + ":/usr/bin:/bin").c_str()};
  ScopedEnv args{"FAKE_DIALOG_ARGS", at("dialog-args").c_str()};
  // Both disc variables are set to null, so neither can come from the outer environment and skip
  // the setup.
  ScopedEnv noDisc{"VARNELT_DISC", nullptr};
  ScopedEnv noTitleDisc{"VARNELT_FIRST_DISC", nullptr};
  psx::test::LogCapture log;
};

TEST_F(FirstRunSetupTest, JudgesImagesAsTheTitlesDisc) {
  const FirstRunSetup setup(kFirst);
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {good, ""},
      {at("junk.chd"), "junk.chd is not a disc image (not a CHD file)"},
      {at("missing.chd"), "missing.chd does not exist"},
      {other, "other.chd is not First Test (TEST_001.01): cannot read 'TEST_001.01' from the disc"},
  };
  // judge gives an empty string for a usable image and otherwise the reason it cannot be used.
  for (const Case& c : cases) EXPECT_EQ(setup.judge(c.path), c.want) << c.path;
}

TEST_F(FirstRunSetupTest, WithoutAWindowItNamesTheDiscVariables) {
  struct Case {
    const TitleIdentity& title;
    std::string want;
  };
  const Case cases[] = {
      {kFirst, "First Test has no disc: set VARNELT_FIRST_DISC or VARNELT_DISC, or set VARNELT_SHOW_WINDOW=1 to choose one"},
      {kNoVariable, "Bare Test has no disc: set VARNELT_DISC or VARNELT_DISC, or set VARNELT_SHOW_WINDOW=1 to choose one"},
  };
  for (const Case& c : cases) {
    // Run with no window, the setup fails and logs how to name a disc; nothing is saved.
    EXPECT_EQ(FirstRunSetup(c.title).run(false), Outcome::failed);
    EXPECT_TRUE(logged(c.want)) << c.want;
  }
  EXPECT_FALSE(fs::exists(saved()));
}

TEST_F(FirstRunSetupTest, AChosenDiscIsRememberedAndTheDialogGetsPlainArguments) {
  ScopedEnv answer{"FAKE_DIALOG_PATH", good.c_str()};
  // The Return key press is queued before run starts, so it is waiting in the queue when the setup
  // reads events.
  push(SDL_KEYDOWN, SDLK_RETURN);
  EXPECT_EQ(FirstRunSetup(kFirst).run(true), Outcome::chosen);
  EXPECT_EQ(readText(saved()), good + "\n");
  // No .pending file is left next to the saved choice.
  EXPECT_FALSE(fs::exists(saved().string() + ".pending"));
  // Each argument arrives on its own line, and the HOME path keeps its $(...) and ; characters as
  // they are.
  EXPECT_EQ(readText(at("dialog-args")), "--file-selection\n"
                                               "--title=Choose disc image\n"
                                               "--filename=" + (dir.path() / "home $(touch made-by-a-shell) ;x").string() + "/\n"
                                               "--file-filter=Disc image (CHD) | *.chd\n"
                                               "--file-filter=All files | *\n");
  // Neither the working folder nor the temporary folder holds the file that the $(touch ...) in
  // HOME would make if a shell had run it.
  EXPECT_FALSE(fs::exists("made-by-a-shell"));
  EXPECT_FALSE(fs::exists(dir.path() / "made-by-a-shell"));
}

TEST_F(FirstRunSetupTest, ClosingAfterAnyUnusableAnswerSavesNothing) {
  struct Case {
    const char* path;  // what the dialog prints
    const char* status;
    std::string logged;  // a warning due, or empty
  };
  const std::string missing = at("missing.chd");
  const Case cases[] = {
      {other.c_str(), "0", ""},           // another title's disc: refused on the screen
      {missing.c_str(), "0", ""},         // a file that is not there
      {"", "1", ""},                      // cancelled
      {"", "3", "the file picker failed: the file dialog ended with status 3"},
  };
  for (const Case& c : cases) {
    ScopedEnv answer{"FAKE_DIALOG_PATH", c.path};
    ScopedEnv status{"FAKE_DIALOG_STATUS", c.status};
    // Space and then Quit are queued for each case, so every run ends closed whatever the dialog
    // answered.
    push(SDL_KEYDOWN, SDLK_SPACE);
    push(SDL_QUIT);
    EXPECT_EQ(FirstRunSetup(kFirst).run(true), Outcome::closed) << c.path << " " << c.status;
    EXPECT_FALSE(fs::exists(saved()));
    EXPECT_TRUE(logged("First Test setup was closed without a disc"));
    if (!c.logged.empty()) { EXPECT_TRUE(logged(c.logged)) << c.logged; }
  }
  // Only the status 3 case may log a file picker message.
  for (const auto& e : log.entries()) {
    if (e.text.find("file picker") != std::string::npos) { EXPECT_NE(e.text.find("status 3"), std::string::npos) << e.text; }
  }
}

TEST_F(FirstRunSetupTest, WithoutADialogADroppedImageIsTaken) {
  // With PATH pointing at a folder that does not exist, no dialog program is found. The queued
  // drops offer the other disc first, which is refused, and then the good one, which is taken.
  ScopedEnv noDialog{"PATH", "/nonexistent"};
  EXPECT_FALSE(FileDialog::find());
  drop(other);
  drop(good);
  EXPECT_EQ(FirstRunSetup(kFirst).run(true), Outcome::chosen);
  EXPECT_EQ(readText(saved()), good + "\n");
}

TEST_F(FirstRunSetupTest, ADiscVariableNamingAnotherImageIsReportedNotAskedAround) {
  struct Case {
    const char* variable;
    std::string image, want;
  };
  const Case cases[] = {
      {"VARNELT_FIRST_DISC", other,
       "VARNELT_FIRST_DISC names " + other +
           ", which First Test cannot use: other.chd is not First Test (TEST_001.01): cannot read 'TEST_001.01' from "
           "the disc"},
      {"VARNELT_DISC", at("junk.chd"),
       "VARNELT_DISC names " + at("junk.chd") + ", which First Test cannot use: junk.chd is not a disc image (not a CHD file)"},
  };
  for (const Case& c : cases) {
    ScopedEnv named{c.variable, c.image.c_str()};
    push(SDL_KEYDOWN, SDLK_RETURN);
    EXPECT_EQ(FirstRunSetup(kFirst).run(true), Outcome::failed);
    EXPECT_TRUE(logged(c.want)) << c.want;
    // The dialog-args file is absent, so the fake dialog never ran.
    EXPECT_FALSE(fs::exists(at("dialog-args"))) << "no dialog was shown";
    // Events left over from this case are flushed so they cannot reach the next one.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  }
  EXPECT_FALSE(fs::exists(saved()));
}

TEST_F(FirstRunSetupTest, ADiscVariableInTheLaunchFileIsNamedAsSuch) {
  const fs::path before = fs::current_path();
  // namedDisc reads ./.env from the working folder. The folder is changed back before any ASSERT
  // can return early and leave it changed.
  fs::current_path(dir.path());
  std::ofstream(".env") << "VARNELT_DISC=" << at("junk.chd") << "\n";
  const std::optional<NamedDisc> named = namedDisc(kFirst);
  fs::current_path(before);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->variable, "VARNELT_DISC in ./.env");
  EXPECT_EQ(named->path, at("junk.chd"));
}

}  // namespace
}  // namespace psx::host::test
