// The replay frame over a scripted draw section: which intervals are replayed and
// at which positions, how sets move through the ring at each seal, and how an
// in-between record is assembled from the shown record and a captured chain, or
// held with its warning.
#include "runtime/psx/present/replay_frame.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "runtime/psx/present/guest_redraw.h"
#include "runtime/psx/present/widescreen.h"
#include "tests/runtime/psx/core/fixture.h"

namespace psx::present {
namespace {

constexpr std::uint32_t kHead = 0x80100000;
constexpr std::uint32_t kSecond = 0x80100040;

// Draws one flat red quad at x = 10 * (draws so far) in a two-node chain from kHead
// (an empty first node, then the quad), or refuses when told to.
class ScriptedSection final : public ReplaySection {
 public:
  std::optional<std::uint32_t> draw(Core& /*core*/, GuestRedraw& redraw) const override {
    draws += 1;
    if (refuseAt == draws) return std::nullopt;
    const std::int32_t x = 10 * draws;
    redraw.writeWord(kHead, (kSecond & 0xFFFFFF));
    const std::uint32_t end = cycle ? kHead & 0xFFFFFF : 0xFFFFFF;
    const std::uint32_t quad[6] = {(5u << 24) | end, 0x280000FF, xy(x, 0), xy(x + 8, 0), xy(x, 8), xy(x + 8, 8)};
    for (std::uint32_t i = 0; i < 6; ++i) redraw.writeWord(kSecond + 4 * i, quad[i]);
    return kHead;
  }
  bool linked(std::uint32_t head) const override { return head == kHead || head == alsoLinked; }
  static std::uint32_t xy(std::int32_t x, std::int32_t y) {
    return (static_cast<std::uint32_t>(y) << 16) | (static_cast<std::uint32_t>(x) & 0xFFFF);
  }

  mutable std::int32_t draws = 0;
  std::int32_t refuseAt = -1;
  bool cycle = false;
  std::uint32_t alsoLinked = 0xFFFFFFFF;
};

class FakeHost final : public psx::frame::PresentHost {
 public:
  bool inBetweenFrames() override { return on; }
  const GuestProjectionPlan& projectionPlan() override { return plan; }
  PictureLimits pictureLimits(Core&) override { return {}; }
  const CropUiLayers* cropUiLayers(Core&) override { return crop; }
  void recordSealed(Core&, FrameRecord&) override {}
  std::optional<double> presentDeadline(Core&, psx::frame::FieldCadence) override { return std::nullopt; }
  psx::frame::InBetweenSource* inBetweens(Core&) override { return nullptr; }

  bool on = true;
  GuestProjectionPlan plan;
  const CropUiLayers* crop = nullptr;
};

// The crop keeps the packet at kSecond visible as UI.
class SecondIsUi final : public CropUiLayers {
 public:
  bool showsUi(std::uint32_t key) const override { return key == kSecond; }
};

class ReplayFrameTest : public psx::test::CoreFixture {
 protected:
  void fields(std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) ASSERT_TRUE(owner->timing.advanceDisplayFields({1, 1}, 59940));
  }
  // beforeDraw after n more fields; the number of draws it ran.
  std::int32_t drawAfter(std::uint32_t n) {
    fields(n);
    const std::int32_t before = section.draws;
    frame.beforeDraw(*core, host);
    return section.draws - before;
  }
  // A shown record whose only chain run is the section's, holding one quad.
  static FrameRecord shownRecord(std::uint64_t number, std::uint32_t head = kHead) {
    FrameRecord r;
    r.reset(number, true);
    DrawPrimitive p;
    p.vertexCount = 4;
    r.append(p);
    r.chainRuns.push_back({head, 0, 1, {}});
    return r;
  }
  std::span<const std::uint16_t> vram() { return vram_; }

  ScriptedSection section;
  FakeHost host;
  ReplayFrame frame{section, {}, {}, nullptr};
  std::vector<std::uint16_t> vram_ = std::vector<std::uint16_t>(1024 * 512);
};

// Each row: the fields before each beforeDraw (the first only starts the count),
// with a forget or in-betweens off before the marked call, and the draws each ran.
TEST_F(ReplayFrameTest, IntervalsOfTwoToFourFieldsAreReplayedAtEachPosition) {
  struct Row {
    const char* what;
    std::vector<std::uint32_t> gaps;
    std::vector<std::int32_t> draws;
    std::int32_t forgetBefore = -1;
    std::int32_t offAt = -1;
  };
  const std::vector<Row> rows = {
      {"every field", {1, 1, 1}, {0, 0, 0}},
      {"two fields", {2, 2, 2}, {0, 1, 1}},
      {"three and four fields", {1, 3, 4}, {0, 2, 3}},
      {"five fields", {2, 5, 2}, {0, 0, 1}},
      {"a forget drops the snapshots", {2, 2, 2, 2}, {0, 1, 0, 1}, 2},
      {"in-betweens off", {2, 2, 2, 2}, {0, 1, 0, 0}, -1, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScriptedSection fresh;
    ReplayFrame replay{fresh, {}, {}, nullptr};
    for (std::size_t i = 0; i < row.gaps.size(); ++i) {
      if (static_cast<std::int32_t>(i) == row.forgetBefore) replay.forget();
      host.on = static_cast<std::int32_t>(i) != row.offAt;
      fields(row.gaps[i]);
      const std::int32_t before = fresh.draws;
      replay.beforeDraw(*core, host);
      EXPECT_EQ(fresh.draws - before, row.draws[i]) << "call " << i;
    }
  }
  host.on = true;
}

TEST_F(ReplayFrameTest, AFieldCounterGoingBackwardsReplaysNothing) {
  EXPECT_EQ(drawAfter(4), 0);
  EXPECT_EQ(drawAfter(2), 1);
  // Another clock, behind the last draw's field.
  psx::frame::Timing earlier;
  owner->bindClock(&earlier);
  EXPECT_EQ(drawAfter(0), 0);
  owner->bindClock(&owner->timing);
}

TEST_F(ReplayFrameTest, ARefusedPositionRefusesTheIntervalWithItsWarning) {
  drawAfter(2);
  section.refuseAt = section.draws + 2;  // position 2 of 4
  EXPECT_EQ(drawAfter(4), 2);
  EXPECT_TRUE(logged("the draw section's replay at 2/4 refused; the interval is shown as drawn"));
  EXPECT_EQ(frame.counters()[ReplayFrame::intervalsRefused], 1u);
  EXPECT_FALSE(frame.current().complete);
  frame.sealed(*core, 7, true);
  EXPECT_EQ(frame.setFor(7)->count, 0u);
  EXPECT_FALSE(frame.setFor(7)->from.has_value());
  const FrameRecord shown = shownRecord(7), previous = shownRecord(6);
  EXPECT_EQ(frame.at(shown, previous, 1, vram()), nullptr) << "the interval is shown as drawn";
}

TEST_F(ReplayFrameTest, AChainThatReturnsToItselfRefusesWithoutTheRenderersFault) {
  drawAfter(2);
  section.cycle = true;
  EXPECT_EQ(drawAfter(2), 1);
  EXPECT_TRUE(logged("returns to it after"));
  EXPECT_TRUE(logged("the draw section's replay at 1/2 refused"));
  EXPECT_TRUE(owner->drawListCycles.empty()) << "a speculative walk latches nothing";
}

TEST_F(ReplayFrameTest, SealsMoveTheRunIntoTheRingAndAtAssemblesEachPositionOnce) {
  frame.sealed(*core, 4, true);
  drawAfter(2);
  frame.sealed(*core, 5, true);
  EXPECT_EQ(drawAfter(2), 1);
  frame.sealed(*core, 6, false);
  EXPECT_EQ(frame.setFor(6), nullptr) << "a record without drawing does not enter the ring";
  frame.sealed(*core, 7, true);
  const ReplayFrame::Set* set = frame.setFor(7);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->from, 5u);
  EXPECT_EQ(set->count, 2u);
  EXPECT_TRUE(frame.replays(7));
  EXPECT_TRUE(frame.covers(7, 5, 2));
  EXPECT_FALSE(frame.covers(7, 5, 3));
  EXPECT_FALSE(frame.covers(7, 6, 2));

  const FrameRecord shown = shownRecord(7), previous = shownRecord(5);
  const FrameRecord* between = frame.at(shown, previous, 1, vram());
  ASSERT_NE(between, nullptr) << log->all();
  ASSERT_EQ(between->entries.size(), 1u);
  const auto& quad = std::get<DrawPrimitive>(between->entries[0]);
  // The section's first draw was the replay: x = 10.
  EXPECT_EQ(quad.vertices[0].x, 10);
  EXPECT_EQ(quad.vertices[3].x, 18);
  EXPECT_EQ(quad.vertices[3].y, 8);
  EXPECT_EQ(quad.packetAddress, kSecond);
  EXPECT_EQ(frame.at(shown, previous, 1, vram()), between);
  EXPECT_EQ(frame.counters()[ReplayFrame::inBetweensShown], 1u) << "assembled once";
  EXPECT_EQ(frame.at(shown, previous, 2, vram()), nullptr);
  EXPECT_EQ(frame.at(shown, previous, 0, vram()), nullptr);
}

// Each row: a shown record that cannot take the capture, and the warning.
TEST_F(ReplayFrameTest, AnAssemblyThatCannotSpliceIsHeldWithItsWarning) {
  struct Row {
    const char* what;
    std::function<void(FrameRecord&)> spoil;
    const char* warning;
  };
  const std::vector<Row> rows = {
      {"no chain of the section", [](FrameRecord& r) { r.chainRuns[0].head = 0x80100800; },
       "walked 1 chains, not exactly one of them the section's"},
      {"two chains of the section", [](FrameRecord& r) { r.chainRuns.push_back({kHead, 1, 1, {}}); },
       "walked 2 chains, not exactly one of them the section's"},
      {"an upload in the chain", [](FrameRecord& r) { r.entries[0] = VramUpload{}; },
       "'s chain 0x80100000 bakes an upload the replay cannot redraw"},
  };
  frame.sealed(*core, 1, true);
  drawAfter(2);
  std::uint64_t number = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(drawAfter(2), 1);
    frame.sealed(*core, ++number, true);
    FrameRecord shown = shownRecord(number);
    row.spoil(shown);
    EXPECT_EQ(frame.at(shown, shownRecord(number - 1), 1, vram()), nullptr);
    EXPECT_TRUE(logged(row.warning)) << log->all();
  }
  EXPECT_EQ(frame.counters()[ReplayFrame::inBetweensHeld], rows.size());
}

// The title has no outline fonts (the null runtime): the crop still tags its packets.
TEST_F(ReplayFrameTest, CapturedPacketsAreTaggedForTheCropWithoutOutlineFonts) {
  const SecondIsUi crop;
  host.crop = &crop;
  frame.sealed(*core, 1, true);
  drawAfter(2);
  frame.sealed(*core, 2, true);
  ASSERT_EQ(drawAfter(2), 1);
  frame.sealed(*core, 3, true);
  const FrameRecord* between = frame.at(shownRecord(3), shownRecord(2), 1, vram());
  ASSERT_NE(between, nullptr);
  EXPECT_TRUE(std::get<DrawPrimitive>(between->entries[0]).uiLayer);
  host.crop = nullptr;
}

TEST_F(ReplayFrameTest, RelinkOutsideAReplayIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ostrel::set_sink([](ostrel::Level, std::string_view text) {
          std::fwrite(text.data(), 1, text.size(), stderr);
          std::fputc('\n', stderr);
        });
        frame.relink(0x80100000);
      },
      "chain 0x80100000 relinked outside a replay");
}

}  // namespace
}  // namespace psx::present
