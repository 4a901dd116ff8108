/*
 * Tests the display presenter against a fake stage and a fake clock: every build, show,
 * completion, picture and shot lands as a line in the stage's call log, and the tests compare that
 * log to fix both order and timing. The fixture links the stage to its clock and Core and sets a
 * 320x240 display before any presenter exists; make() replaces the presenter, so a test can change
 * a setting and build again. Due times are milliseconds on the fake clock, which starts at 1000
 * and records each sleep without taking it, so scheduling is checked through the recorded sleeps
 * and the "show @" stamps.
 */
#include "runtime/psx/present/display_presenter.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/psx/config/settings.h"
#include "runtime/psx/core/gpu_ports.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/present/gpu_perf.h"
#include "tests/runtime/psx/core/fixture.h"
#include "tests/runtime/psx/present/present_doubles.h"
#include "tests/support/scoped_settings.h"
#include "tests/support/temp_dir.h"

namespace psx::test {
namespace {

using namespace psx::present;
using psx::present::test::FakeClock;
using psx::present::test::FakeStage;
namespace fs = std::filesystem;

class DisplayPresenterTest : public CoreFixture {
 protected:
  // The base SetUp runs first because it creates the Core the stage points at; display320x240 sets
  // the picture that presentedRect and the build lines report.
  void SetUp() override {
    CoreFixture::SetUp();
    stage.clock = &clock;
    stage.core = core.get();
    psx::present::test::display320x240(*core);
  }
  void TearDown() override {
    // The presenter holds a reference to the Core, so it goes before the base TearDown destroys
    // the Core.
    presenter.reset();
    CoreFixture::TearDown();
  }
  DisplayPresenter& make() {
    // Each call destroys the previous presenter, so a later make() picks up settings changed in
    // between.
    presenter = std::make_unique<DisplayPresenter>(*core, stage, clock, &perf);
    return *presenter;
  }
  static PresentNote note(std::uint64_t fence) {
    PresentNote n;
    n.fence = fence;
    // Two fields in one part: each note covers two whole display fields.
    n.fields = 2;
    n.parts = 1;
    return n;
  }

  FakeClock clock;
  FakeStage stage;
  GpuPerf perf;
  std::unique_ptr<DisplayPresenter> presenter;
};

TEST_F(DisplayPresenterTest, ShowsHappenWhenDueAndInOrder) {
  DisplayPresenter& p = make();
  EXPECT_EQ(p.presentedRect().width, 320);
  EXPECT_EQ(p.presentedRect().height, 240);

  // Due in the past, or not given: shown inside showAt, without sleeping.
  p.build(PresentCompletion::frame);
  // 990 is before the clock's 1000, so the show happens at once and is stamped 1000.000 rather
  // than 990.
  p.showAt(990.0, note(1));
  p.build(PresentCompletion::frame);
  p.showAt(std::nullopt, note(2));
  EXPECT_FALSE(p.pending());
  EXPECT_TRUE(clock.sleeps.empty());

  // Due later: scheduled; the next build first sleeps until it is due, rounded up to whole nanoseconds.
  p.build(PresentCompletion::frame);
  // 50/3 ms is 16.666... ms; the sleep taken by the next build is 16,666,666.67 ns rounded up to
  // 16,666,667.
  p.showAt(1000.0 + 50.0 / 3.0, note(3));
  ASSERT_TRUE(p.pending());
  p.showIfDue();
  EXPECT_TRUE(p.pending()) << "not due yet";
  // The build first sleeps and shows the pending frame, which is why "show @1016.667" and
  // "complete frame" come before the fourth build line.
  p.build(PresentCompletion::frame);
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0].count(), 16'666'667);
  EXPECT_FALSE(p.pending());

  const std::vector<std::string> expected = {
      "build 320x240 at 0,0 scanout 240/0", "show @1000.000", "complete frame",
      "build 320x240 at 0,0 scanout 240/0", "show @1000.000", "complete frame",
      "build 320x240 at 0,0 scanout 240/0", "show @1016.667", "complete frame",
      "build 320x240 at 0,0 scanout 240/0",
  };
  EXPECT_EQ(stage.calls, expected);
  ASSERT_EQ(stage.notes.size(), 3u);
  EXPECT_EQ(stage.notes[2].fence, 3u);
  EXPECT_EQ(p.builds(), 4);

  // showIfDue shows once the time has come.
  p.showAt(1030.0, note(4));
  // Moving the clock to the due time lets showIfDue show with no sleep.
  clock.now = 1030.0;
  p.showIfDue();
  EXPECT_FALSE(p.pending());
  EXPECT_EQ(stage.notes.back().fence, 4u);
}

TEST_F(DisplayPresenterTest, CompletionIsReportedOnceByItsKind) {
  DisplayPresenter& p = make();
  // A progress completion is reported on the first show only; the second show and the in-between
  // show report none.
  p.build(PresentCompletion::progress);
  p.show();
  p.show();
  p.buildInBetween();
  p.showBuilt();
  p.build(PresentCompletion::frame);
  p.showAt(std::nullopt, note(1));
  const std::vector<std::string> expected = {
      "build 320x240 at 0,0 scanout 240/0", "show @1000.000", "complete progress", "show @1000.000",
      "build 320x240 at 0,0 scanout 240/0", "show @1000.000",
      "build 320x240 at 0,0 scanout 240/0", "show @1000.000", "complete frame",
  };
  EXPECT_EQ(stage.calls, expected);
  // buildInBetween is counted apart from build, so only the two ordinary builds appear in
  // builds().
  EXPECT_EQ(p.builds(), 2);
  EXPECT_EQ(p.inBetweenBuilds(), 1);
  EXPECT_EQ(stage.overlayFrames, 3);
}

TEST_F(DisplayPresenterTest, HostPicturesAndPanesWaitForTheScheduledShow) {
  DisplayPresenter& p = make();
  const std::vector<std::uint8_t> rgba(4 * 4 * 4, 0xFF);
  p.showAt(1010.0, note(1));
  // Each of these calls waits for the pending show first, which is why there are three sleeps and
  // every "show" line precedes its picture.
  p.buildHostPicture(rgba, {4, 4}, 0.5f);
  p.showAt(1020.0, note(2));
  const psx::render::Pane panes[2];
  p.buildPanes(panes);
  p.showAt(1030.0, note(3));
  p.repaint();
  const std::vector<std::string> expected = {"show @1010.000", "image 4x4 fade 0.5", "show @1020.000", "panes 2",
                                             "show @1030.000", "repaint"};
  EXPECT_EQ(stage.calls, expected);
  EXPECT_EQ(stage.overlayFrames, 2) << "panes and repaints carry the current menu";
  EXPECT_EQ(clock.sleeps.size(), 3u);
}

TEST_F(DisplayPresenterTest, DueTimesBeyondADayAreRefused) {
  DisplayPresenter& p = make();
  for (double due : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                     1000.0 + DisplayPresenter::kLongestWaitMs + 1.0}) {
    // Infinity, NaN and anything more than kLongestWaitMs ahead are shown immediately and logged,
    // never scheduled.
    p.showAt(due, note(1));
    EXPECT_FALSE(p.pending()) << due;
  }
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_EQ(countLogged("is not within a day; shown now"), 3u);
  // A day ahead exactly is still waited for.
  p.showAt(1000.0 + DisplayPresenter::kLongestWaitMs, note(2));
  EXPECT_TRUE(p.pending());
}

TEST_F(DisplayPresenterTest, ThePresentSequenceLine) {
  DisplayPresenter& p = make();
  PresentNote n = note(3);
  n.shown = 7;
  n.logic = 5;
  // from, t and n are left at their defaults, which the sequence line prints as -1, 1 and 0.
  p.showAt(1000.0 + 50.0 / 3.0, n);
  // finishShow sleeps to the due time, so at= and due= agree at 1016.667.
  p.finishShow();
  EXPECT_TRUE(logged("at=1016.667ms fence=3 shown=7 from=-1 t=1 n=0 fields=2/1 composed=false cut=false logic=5 "
                     "due=1016.667ms"));
}

TEST_F(DisplayPresenterTest, TheNativePictureIsAnnouncedOnce) {
  DisplayPresenter& p = make();
  for (int i = 0; i < 4; ++i) {
    p.build(PresentCompletion::frame);
    p.showAt(std::nullopt, note(i));
  }
  // Four builds with the same picture log the announcement only once.
  EXPECT_EQ(countLogged("native picture: aspect=0 native_width=320 render_width=320"), 1u);
  // A changed aspect is announced again, along with the wide-picture line.
  stage.aspect = 1;
  p.build(PresentCompletion::frame);
  EXPECT_EQ(countLogged("native picture: aspect=1"), 1u);
  EXPECT_EQ(countLogged("a wide picture was REQUESTED"), 1u);
}

TEST_F(DisplayPresenterTest, DumpSettingParse) {
  struct Case {
    const char* text;
    const char* dir;
    std::int32_t every;
  };
  // Only a decimal count after the last colon that is 1 to 2147483647 is taken; otherwise the
  // whole text is the directory and every is 1, as with "dumps:", ":3" or "dumps:0".
  const Case cases[] = {
      {"dumps:3", "dumps", 3},     {"dumps", "dumps", 1},          {"dumps:", "dumps:", 1},
      {"dumps:x3", "dumps:x3", 1}, {":3", ":3", 1},                {"dumps:0", "dumps:0", 1},
      {"a:b:12", "a:b", 12},       {"c:\\x:4", "c:\\x", 4},        {"d:99999999999", "d:99999999999", 1},
      {"d:2147483647", "d", 2147483647}, {"", "", 1},
  };
  for (const Case& c : cases) {
    const DumpSetting s = parseDumpSetting(c.text);
    EXPECT_EQ(s.dir, c.dir) << c.text;
    EXPECT_EQ(s.every, c.every) << c.text;
  }
  EXPECT_EQ(countLogged("dump count 99999999999 is beyond 2147483647"), 1u);
}

TEST_F(DisplayPresenterTest, EveryThirdBuildIsDumped) {
  const TempDir temp("gpudump");
  const fs::path dir = temp.file("dumps");
  std::optional<ScopedSetting> dump;
  // optional lets the setting be replaced below, restoring nothing in between.
  dump.emplace("VARNELT_GPU_DUMP", dir.string() + ":3");
  DisplayPresenter& p = make();
  // Seven builds numbered 0 to 6 with every 3 write builds 0, 3 and 6.
  for (int i = 0; i < 7; ++i) p.build(PresentCompletion::frame);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"f00000.ppm", "f00003.ppm", "f00006.ppm"}));
  // A binary PPM: the text header followed by three bytes per pixel of the 320x240 picture.
  EXPECT_EQ(fs::file_size(dir / "f00003.ppm"), std::string("P6\n320 240\n255\n").size() + 320 * 240 * 3);

  // A path past the limit is refused whole, not cut.
  dump.emplace("VARNELT_GPU_DUMP", std::string(600, 'd'));
  DisplayPresenter& q = make();
  q.build(PresentCompletion::frame);
  EXPECT_EQ(countLogged("f0 dump path of 611 bytes is beyond 511; nothing written"), 1u);
}

TEST_F(DisplayPresenterTest, ScreenshotsAreArmedByBuildNumber) {
  const ScopedSetting shotAt("VARNELT_SHOT_AT", "2,1");
  const ScopedSetting presentShotAt("VARNELT_PRESENT_SHOT_AT", "2");
  DisplayPresenter& p = make();
  // Before any build no number is armed, so this capture takes no shot.
  p.captureFrame();
  p.build(PresentCompletion::frame);
  p.captureFrame();
  p.captureFrame();  // a step that built nothing arms the same number again
  p.build(PresentCompletion::frame);
  p.captureFrame();
  std::vector<std::string> shots;
  for (const std::string& c : stage.calls) {
    if (c.find("shot") != std::string::npos) shots.push_back(c);
  }
  // Build 2 is in both lists, so it gives a display shot and a present shot.
  EXPECT_EQ(shots, (std::vector<std::string>{"shot scratch/screenshots/shot_1.ppm", "shot scratch/screenshots/shot_1.ppm",
                                             "shot scratch/screenshots/shot_2.ppm",
                                             "present-shot scratch/screenshots/present_2.png"}));
  EXPECT_EQ(countLogged("present 1 -> arming display capture to scratch/screenshots/shot_1.ppm"), 2u);
}

TEST_F(DisplayPresenterTest, VramScanOfABlackVram) {
  DisplayPresenter& p = make();
  p.build(PresentCompletion::frame);
  // With no non-black pixel the bounding box keeps its empty start, minimum at the VRAM size and
  // maximum at -1.
  EXPECT_TRUE(logged("f0 disp@(0,0) 320x240  nonblack=0 bbox=(1024,512)-(-1,-1)"));
}

}  // namespace
}  // namespace psx::test
