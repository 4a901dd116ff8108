/*
 * Tests the classification of a picture's widening outcome, and the announcer that logs the
 * picture only when its facts change. classifyWide picks a WideOutcome from the aspect, crop,
 * projection, record path, native width and render width, and wideOutcomeReason gives each
 * outcome's explanation. PictureAnnounce.announceOnChange logs a "native picture:" line and
 * returns true only on a change. It adds a "REQUESTED" warning when a requested aspect is not met.
 */
#include "runtime/psx/present/picture_announce.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace psx::picture {
namespace {

TEST(PictureAnnounce, ClassifiesEveryOutcome) {
  struct Case {
    std::uint32_t aspect;
    bool crop, projection, record;
    std::int32_t native, render;
    WideOutcome outcome;
  };
  // Row 2 shows that a render wider than native counts as widened even at aspect 0 with no
  // projection or record path. With equal widths, crop, aspect 0, a missing projection, the device
  // path and aspect 3 each pick their own outcome. A render of 300 against a native 320 is not
  // wider.
  const Case cases[] = {
      {1, false, true, true, 320, 428, WideOutcome::widened},
      {0, false, false, false, 320, 428, WideOutcome::widened},
      {1, true, true, true, 320, 320, WideOutcome::cropped},
      {0, false, true, true, 320, 320, WideOutcome::notRequested},
      {1, false, false, true, 320, 320, WideOutcome::noProjection},
      {2, false, true, false, 320, 320, WideOutcome::devicePath},
      {3, false, true, true, 320, 320, WideOutcome::noWideSink},
      {2, false, true, true, 320, 320, WideOutcome::notWider},
      {1, false, true, true, 320, 300, WideOutcome::notWider},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyWide(c.aspect, c.crop, c.projection, c.record, c.native, c.render), c.outcome)
        << c.aspect << " " << c.native << "->" << c.render;
  }
  // The widened outcome has an empty reason. Other outcomes carry a sentence for the log.
  EXPECT_EQ(wideOutcomeReason(WideOutcome::widened), "");
  EXPECT_EQ(wideOutcomeReason(WideOutcome::noProjection), "this title declares no guest widescreen projection");
  EXPECT_EQ(wideOutcomeReason(WideOutcome::devicePath), "RenderPath::Device presents the GPU device's own 4:3 picture");
}

struct Announced {
  int lines = 0;
  int warnings = 0;
  std::string last;
};

// Counts the "native picture:" lines in the capture and keeps the last one. It also counts the
// warn-level lines that contain "REQUESTED". The capture accumulates over the whole test, so
// counts are totals.
Announced count(const psx::test::LogCapture& log) {
  Announced a;
  for (const auto& e : log.entries()) {
    if (e.text.find("native picture:") != std::string::npos) {
      ++a.lines;
      a.last = e.text;
    }
    if (e.level == ostrel::Level::warn && e.text.find("REQUESTED") != std::string::npos) ++a.warnings;
  }
  return a;
}

TEST(PictureAnnounce, LogsOnlyWhenThePictureChanges) {
  psx::test::LogCapture log;
  PictureAnnounce announce;
  PictureFacts facts{.aspect = 0, .nativeWidth = 320, .renderWidth = 320, .hasProjection = true, .recordPath = true};

  // The first call logs and returns true. Repeating the same facts returns false and logs nothing.
  EXPECT_TRUE(announce.announceOnChange(facts));
  EXPECT_FALSE(announce.announceOnChange(facts));
  EXPECT_FALSE(announce.announceOnChange(facts));
  Announced a = count(log);
  EXPECT_EQ(a.lines, 1);
  EXPECT_EQ(a.warnings, 0) << "aspect 0 never warns";
  EXPECT_NE(a.last.find("native picture: aspect=0 native_width=320 render_width=320"), std::string::npos);

  // The menu switches to 21:9 but the picture is not wider: a new line and the reason.
  facts.aspect = 2;
  EXPECT_TRUE(announce.announceOnChange(facts));
  a = count(log);
  EXPECT_EQ(a.lines, 2);
  EXPECT_EQ(a.warnings, 1);

  // The latched plan widens: the render width is the plan's, no warning.
  facts.widePresentation = true;
  facts.wideWidth = 560;
  EXPECT_TRUE(announce.announceOnChange(facts));
  a = count(log);
  EXPECT_NE(a.last.find("aspect=2 native_width=320 render_width=560"), std::string::npos);
  EXPECT_EQ(a.warnings, 1);

  // Cropped pictures are not widened and need no explanation.
  PictureAnnounce cropped;
  EXPECT_TRUE(cropped.announceOnChange({.aspect = 1, .nativeWidth = 320, .renderWidth = 320, .crop = true,
                                        .hasProjection = true, .recordPath = true}));
  EXPECT_EQ(count(log).warnings, 1);
}

}  // namespace
}  // namespace psx::picture
