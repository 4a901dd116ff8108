/*
 * Drives FramePresenter over a real Core with a fake host, a fake replay and the fake stage,
 * checking how commits seal records, schedule shows and choose in-betweens. Each drawFrame notes
 * the draw entry field and writes GPU commands tagged with one interned guest writer; commit seals
 * the frame record, asks the host for a due time, which also moves the emulated field clock, and
 * passes shows to DisplayPresenter. When the host interpolates, the presenter asks the
 * InBetweenSource whether an interval is covered and for one record per position, and writes
 * journal rows for intervals it holds back. Results are read from stage notes, presentseq log
 * lines, journal rows, counters and the saved state blob.
 */
#include "runtime/psx/present/frame_presenter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "runtime/psx/config/settings.h"

#include "runtime/psx/core/gpu_ports.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/platform/blob_codec.h"
#include "tests/runtime/psx/core/fixture.h"
#include "tests/runtime/psx/present/present_doubles.h"
#include "tests/support/scoped_settings.h"
#include "tests/support/temp_dir.h"

namespace psx::test {
namespace {

using namespace psx::frame;
using namespace psx::present;
using psx::present::test::FakeClock;
using psx::present::test::FakeStage;

// 1,000,000 over a field rate given in millihertz: about 16.718 ms per field at 59.817 Hz.
constexpr double kFieldMs = 1'000'000.0 / 59'817;

// The title's pacing: each show's due time is the emulated display field it ends on.
class FakeHost : public PresentHost {
 public:
  explicit FakeHost(FakeOwner& owner) : owner_(owner) {}
  bool inBetweenFrames() override { return interpolating; }
  const GuestProjectionPlan& projectionPlan() override { return plan; }
  PictureLimits pictureLimits(Core&) override { return {}; }
  const CropUiLayers* cropUiLayers(Core&) override { return nullptr; }
  void recordSealed(Core&, FrameRecord& record) override { sealedNumbers.push_back(record.number); }
  // advanced adds fields/parts, so a {1,2} cadence adds half a field; after two commits of 2
  // fields the due time is 1000 + 4 x 16.718 = 1066.871 ms.
  std::optional<double> presentDeadline(Core&, FieldCadence cadence) override {
    advanced += static_cast<double>(cadence.fields) / cadence.parts;
    // Advances the Core's display field too, so field() and draw entry fields follow the shows.
    owner_.timing.advanceDisplayFields(cadence, psx::frame::kNtscFieldRate.millihertz());
    dues.push_back(1000.0 + advanced * kFieldMs);
    return dues.back();
  }
  InBetweenSource* inBetweens(Core&) override { return source; }

  bool interpolating = false;
  GuestProjectionPlan plan;
  InBetweenSource* source = nullptr;
  std::vector<std::uint64_t> sealedNumbers;
  std::vector<double> dues;
  double advanced = 0;

 private:
  FakeOwner& owner_;
};

// A replay that covers every interval it is asked about and hands out one in-between record per position.
class FakeReplay : public InBetweenSource {
 public:
  void sealed(Core&, std::uint64_t record, bool draws) override { sealedCalls.push_back({record, draws}); }
  bool replays(std::uint64_t) const override { return true; }
  // Each question is logged in asked so tests can check the order the presenter queries in.
  bool covers(std::uint64_t record, std::uint64_t previous, std::uint32_t fields) const override {
    asked.push_back(fmt::format("covers {}<-{} over {}", record, previous, fields));
    return covering;
  }
  const FrameRecord* at(const FrameRecord& shown, const FrameRecord& previous, std::int32_t position,
                        std::span<const std::uint16_t> vram) override {
    EXPECT_EQ(vram.size(), psx::gpu::kVramHalfwords);
    asked.push_back(fmt::format("at {}<-{} p={}", shown.number, previous.number, position));
    // Returning null is how a replay declines a position, which the presenter must answer by
    // showing the drawn record.
    if (refuse) return nullptr;
    // Numbered 1000 + position, so builtFrom records 1001 when position 1 was built.
    between.reset(1000 + static_cast<std::uint64_t>(position), true);
    return &between;
  }
  std::vector<std::pair<std::uint64_t, bool>> sealedCalls;
  mutable std::vector<std::string> asked;
  bool covering = true;
  bool refuse = false;
  FrameRecord between;
};

class FramePresenterTest : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // Every channel the presenters log on, but not the show dumps.
    ostrel::enable_channels("presentseq,playcheck,verdict,owners,wide,presentation");
    wire();
  }
  // Builds the presenters over the current Core.
  void wire() {
    stage.clock = &clock;
    stage.core = core.get();
    psx::present::test::display320x240(*core);
    // The writer id that drawFrame's commands carry; the moving-writer verdict later names its
    // function, 0x80020000.
    sprites = core->ownerLedger.intern({WriterKind::guest, 0x80020010, 0x80020000, 0, {}, 0});
    host = std::make_unique<FakeHost>(*owner);
    display = std::make_unique<DisplayPresenter>(*core, stage, clock, nullptr);
    presenter = std::make_unique<FramePresenter>(*display, *host, journal);
    // Records for every build which record it rendered: an in-between's number, or 0 for the
    // current record.
    stage.onBuild = [this] { builtFrom.push_back(presenter->inBetween() ? presenter->inBetween()->number : 0); };
  }
  void TearDown() override {
    // The frame presenter refers to the display presenter, and both refer to the Core, so they are
    // destroyed in that order before the base TearDown.
    presenter.reset();
    display.reset();
    CoreFixture::TearDown();
  }

  std::uint64_t field() const { return core->clock()->displayField().field; }
  void advanceTo(std::uint64_t target) {
    while (field() < target) owner->timing.advanceDisplayFields({1, 1}, psx::frame::kNtscFieldRate.millihertz());
  }
  static std::uint32_t xy(std::int32_t x, std::int32_t y) {
    // Packs a GP0 coordinate word: y in the high half, x in the low 16 bits, masked so a negative
    // x does not spill into y; xy(16, 16) is 0x00100010.
    return (static_cast<std::uint32_t>(y) << 16) | (static_cast<std::uint32_t>(x) & 0xFFFF);
  }
  void gp0(std::initializer_list<std::uint32_t> words, std::uint32_t writer = 0) {
    // Every word goes through the device's gp0 entry with the given writer tag; 0 is used for
    // fills with no interned writer.
    for (std::uint32_t w : words) core->gpuDevice().gp0(w, {0x80100000, 0, writer, {}});
  }
  // One guest frame: the title draws a 16 x 16 rectangle at x and the frame covers two fields.
  void drawFrame(std::int32_t x) {
    // Marks where this frame's drawing begins, which the interval and fields-since-draw queries
    // measure from.
    core->gpuDevice().noteDrawEntry(field());
    // Drawing area from (0,0) to (319,239), packed 10 bits per axis in E4, and a zero drawing
    // offset, so the rectangle lies inside the 320x240 display.
    gp0({0xE3000000, 0xE4000000 | (239u << 10) | 319u, 0xE5000000}, sprites);
    // A flat rectangle of colour 0x808080 at (x, 100), 16 x 16.
    gp0({0x60808080, xy(x, 100), xy(16, 16)}, sprites);
  }
  std::vector<double> presentSeq(const char* key) const {
    std::vector<double> values;
    // Takes the first key=value match on each presentseq line, keeping a leading minus so values
    // like from=-1 parse.
    const std::regex pattern(std::string(key) + "=(-?[0-9.]+)");
    for (const auto& e : log->entries()) {
      if (e.text.find("presentseq") == std::string::npos) continue;
      std::smatch m;
      if (std::regex_search(e.text, m, pattern)) values.push_back(std::stod(m[1]));
    }
    return values;
  }

  FakeClock clock;
  FakeStage stage;
  OwnerJournal journal;
  std::uint32_t sprites = 0;
  std::unique_ptr<FakeHost> host;
  std::unique_ptr<DisplayPresenter> display;
  std::unique_ptr<FramePresenter> presenter;
  std::vector<std::uint64_t> builtFrom;
};

TEST_F(FramePresenterTest, AMovingSpriteEverySecondFieldCommitsOneRecordPerStep) {
  for (int step = 0; step < 8; ++step) {
    drawFrame(10 + 4 * step);
    // Each commit raises the fence by one, so after step s the fence is s + 1.
    presenter->commit(core.get(), 2);
    EXPECT_EQ(presenter->fence(), static_cast<std::uint64_t>(step + 1));
  }
  // The ninth commit seals a ninth record and finishes the eighth show, giving eight shows for
  // nine sealed records.
  presenter->commit(core.get(), 2);  // the last show happens when the next commit finishes it
  ASSERT_EQ(host->sealedNumbers.size(), 9u);
  for (std::size_t i = 1; i < host->sealedNumbers.size(); ++i) {
    EXPECT_EQ(host->sealedNumbers[i], host->sealedNumbers[i - 1] + 1);
  }
  // Every show falls at its due time, two fields after the one before.
  const std::vector<double> at = presentSeq("at");
  const std::vector<double> due = presentSeq("due");
  ASSERT_EQ(at.size(), 8u);
  for (std::size_t i = 0; i < at.size(); ++i) {
    // Show i ends 2(i+1) fields after 1000: the first at 1000 + 2 x 16.718 = 1033.436 ms.
    EXPECT_NEAR(at[i], 1000.0 + 2.0 * static_cast<double>(i + 1) * kFieldMs, 0.001) << i;
    EXPECT_NEAR(due[i], at[i], 0.001);
    if (i > 0) { EXPECT_GT(at[i], at[i - 1]); }
  }
  ASSERT_EQ(stage.notes.size(), 8u);
  for (std::size_t i = 0; i < stage.notes.size(); ++i) {
    EXPECT_EQ(stage.notes[i].fence, i + 1);
    EXPECT_EQ(stage.notes[i].fields, 2);
    EXPECT_EQ(stage.notes[i].parts, 1);
    EXPECT_FALSE(stage.notes[i].shown) << "the plain path names no record";
  }
  // With interpolation off the presents counter stays at zero.
  EXPECT_EQ(presenter->counters().presents, 0u);
}

TEST_F(FramePresenterTest, ASteadyReplayingTitleShowsTheInBetweenAtAHalf) {
  FakeReplay replay;
  host->interpolating = true;
  host->source = &replay;
  for (int step = 0; step < 4; ++step) {
    drawFrame(10 + 4 * step);
    presenter->commit(core.get(), 2);
  }
  // A final one-field commit finishes the fourth frame's show.
  presenter->commit(core.get(), 1);
  // The first interval has no previous record; each later one shows t = 1/2 then the drawn record.
  EXPECT_EQ(presenter->counters().withoutInBetween, 1u);
  EXPECT_EQ(presenter->counters().inBetweens, 3u);
  EXPECT_EQ(presenter->counters().stalled, 0u);
  EXPECT_EQ(presenter->latency(), 1);
  const auto first = host->sealedNumbers[0];
  std::vector<std::string> expected;
  for (std::uint64_t k = 1; k < 4; ++k) {
    expected.push_back(fmt::format("covers {}<-{} over 2", first + k, first + k - 1));
    expected.push_back(fmt::format("at {}<-{} p=1", first + k, first + k - 1));
  }
  EXPECT_EQ(replay.asked, expected);
  // Shows: field 0 composed at 1/2 from the previous record, field 1 the drawn record.
  ASSERT_EQ(stage.notes.size(), 7u) << "the last frame's show is still scheduled";
  const PresentNote& half = stage.notes[1];
  EXPECT_EQ(half.shown, first + 1);
  EXPECT_EQ(half.from, first);
  EXPECT_FLOAT_EQ(half.t, 0.5f);
  EXPECT_EQ(half.n, 2);
  EXPECT_TRUE(half.composed);
  // At t = 1/2 the two-field interval is shown in two parts.
  EXPECT_EQ(half.parts, 2);
  const PresentNote& drawn = stage.notes[2];
  EXPECT_EQ(drawn.shown, first + 1);
  EXPECT_FALSE(drawn.from);
  EXPECT_FLOAT_EQ(drawn.t, 1.0f);
  EXPECT_FALSE(drawn.composed);
  // What each build rendered: 0 the current record, else the in-between's number.
  EXPECT_EQ(builtFrom, (std::vector<std::uint64_t>{0, 1001, 0, 1001, 0, 1001, 0, 0}));
  ASSERT_EQ(replay.sealedCalls.size(), 5u);
  EXPECT_TRUE(replay.sealedCalls[0].second);
  // The final commit drew nothing, so the replay is told so when it is sealed.
  EXPECT_FALSE(replay.sealedCalls[4].second) << "the last frame drew nothing";
  // The show times never go back.
  const std::vector<double> at = presentSeq("at");
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
}

TEST_F(FramePresenterTest, FourFieldIntervalsAskTheLastPositionsFirst) {
  FakeReplay replay;
  host->interpolating = true;
  host->source = &replay;
  for (int step = 0; step < 3; ++step) {
    drawFrame(10 + 4 * step);
    presenter->commit(core.get(), 4);
  }
  // Finishes the third frame's pending show without another commit.
  presenter->finishShow();
  // Latency 3: positions 1, 2 and 3 of 4 are in-betweens, the fourth field the drawn record.
  EXPECT_EQ(presenter->latency(), 3);
  const auto first = host->sealedNumbers[0];
  std::vector<std::string> expected;
  for (std::uint64_t k = 1; k < 3; ++k) {
    expected.push_back(fmt::format("covers {}<-{} over 4", first + k, first + k - 1));
    for (int p : {3, 2, 1, 2, 3}) expected.push_back(fmt::format("at {}<-{} p={}", first + k, first + k - 1, p));
  }
  EXPECT_EQ(replay.asked, expected);
  // One note for the first interval plus four for each of the two later intervals.
  ASSERT_EQ(stage.notes.size(), 9u);
  // Position p of 4 shows at t = p / 4; only the first three are composed.
  const float ts[] = {0.25f, 0.5f, 0.75f, 1.0f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(stage.notes[static_cast<std::size_t>(1 + i)].t, ts[i]) << i;
    EXPECT_EQ(stage.notes[static_cast<std::size_t>(1 + i)].composed, i < 3) << i;
    EXPECT_EQ(stage.notes[static_cast<std::size_t>(1 + i)].parts, 4);
  }
  EXPECT_EQ(presenter->counters().stalled, 0u);
}

TEST_F(FramePresenterTest, RefusedReplaysShowTheDrawnRecord) {
  FakeReplay replay;
  replay.refuse = true;
  host->interpolating = true;
  host->source = &replay;
  for (int step = 0; step < 3; ++step) {
    drawFrame(10 + 4 * step);
    presenter->commit(core.get(), 2);
  }
  presenter->finishShow();
  // Every at() call was refused, so no show is composed.
  for (const PresentNote& n : stage.notes) EXPECT_FALSE(n.composed);
  replay.refuse = false;
  // An interval the replay does not cover is held, and the journal blames the missing replay with
  // one lost frame.
  replay.covering = false;
  drawFrame(30);
  presenter->commit(core.get(), 2);
  presenter->finishShow();
  ASSERT_EQ(journal.rows().size(), 2u);
  EXPECT_EQ(journal.rows()[1].finding.cause, HeldCause::notReplayed);
  EXPECT_EQ(journal.rows()[1].lost, 1u);
}

TEST_F(FramePresenterTest, WithoutAReplayTheVerdictNamesTheMovingWriter) {
  host->interpolating = true;
  for (int step = 0; step < 3; ++step) {
    drawFrame(10 + 4 * step);
    presenter->commit(core.get(), 2);
  }
  presenter->finishShow();
  ASSERT_EQ(journal.rows().size(), 2u);
  // The first interval has no earlier record and is held for that reason.
  EXPECT_EQ(journal.rows()[0].finding.reason, OwnerReason::intervalHeld);
  EXPECT_EQ(journal.rows()[0].finding.cause, HeldCause::noPrevious);
  const OwnerRow& moving = journal.rows()[1];
  EXPECT_EQ(moving.finding.reason, OwnerReason::moving);
  EXPECT_EQ(moving.function, 0x80020000u);
  // Two moves between three frames, each lost for want of a replay.
  EXPECT_EQ(moving.seen, 2u);
  EXPECT_EQ(moving.lost, 2u);
  EXPECT_EQ(moving.primitivesMax, 1u);
  EXPECT_EQ(presenter->counters().inBetweens, 2u);

  // A still picture holds nothing back.
  drawFrame(22);
  presenter->commit(core.get(), 2);
  drawFrame(22);
  presenter->commit(core.get(), 2);
  presenter->finishShow();
  EXPECT_EQ(journal.rows()[1].seen, 3u) << "one more move, then a still interval";
  EXPECT_EQ(presenter->counters().repeats, 0u);
}

TEST_F(FramePresenterTest, AnUndrawnRecordHidesTheRingRecordItOverwrites) {
  host->interpolating = true;
  drawFrame(10);
  presenter->commit(core.get(), 1);
  EXPECT_TRUE(presenter->lastShown());
  // A frame that only fills part of the displayed buffer: nothing in the ring is on screen any more.
  gp0({0x02000000, xy(0, 0), xy(16, 16)});
  presenter->commit(core.get(), 1);
  // The fill overwrote part of what was on screen, so no ring record counts as shown.
  EXPECT_FALSE(presenter->lastShown());
  ASSERT_EQ(presenter->undrawn().size(), 1u);
  EXPECT_EQ(presenter->undrawn()[0].rect.width, 16);
  // The fill-only record draws nothing, so the ring keeps the first sealed record in place.
  EXPECT_EQ(presenter->ring()[2].record->number, host->sealedNumbers[0]) << "a record that draws nothing stays out";
  // A fill outside the buffer hides nothing.
  drawFrame(12);
  presenter->commit(core.get(), 1);
  // x 512 is outside the displayed buffer, so the record shown before stays shown.
  gp0({0x02000000, xy(512, 0), xy(16, 16)});
  presenter->commit(core.get(), 1);
  EXPECT_EQ(presenter->lastShown(), host->sealedNumbers[2]);
}

TEST_F(FramePresenterTest, IntervalQueriesOverALoadedRing) {
  // Three drawing records 7, 8 and 10 (8 after a break), 10 a cut; draw entries at fields 14, 16 and 30.
  psx::platform::BlobWriter out;
  // Number of drawing records that follow; the load test refuses 3.
  out.u8(2);
  FrameRecord r8, r10, current;
  r8.reset(8, true);
  r8.drawEntryField = 16;
  r10.reset(10, true);
  r10.drawEntryField = 30;
  current.reset(11, true);
  // Per drawing record: two flag bytes, the screen value that sealed() later returns, then the
  // record itself.
  out.u8(0), out.u8(0), out.u64(0x55);
  r8.save(out);
  out.u8(1), out.u8(1), out.u64(0x66);
  r10.save(out);
  // 0 means a current record follows on its own; the load test refuses 1 when no drawing record
  // was given.
  out.u8(0);
  current.save(out);
  out.u8(1), out.u64(11);  // lastSealed
  out.u8(1), out.u64(10);  // lastShown
  out.u8(0), out.u64(0);   // lastPresentedDrawField
  // The value latency() reports after load.
  out.u32(3);
  out.u8(0), out.u8(1);
  // One undrawn write follows: a rectangle of four u32 values and a u64, 24 bytes in all.
  out.u32(1);
  out.u32(0), out.u32(0), out.u32(16), out.u32(16), out.u64(11);
  psx::platform::BlobReader in(out.data());
  std::string error;
  ASSERT_TRUE(presenter->load(in, error)) << error;

  EXPECT_EQ(presenter->latency(), 3);
  EXPECT_EQ(presenter->sealed(8)->screen, 0x55u);
  EXPECT_EQ(presenter->sealed(9), nullptr);
  EXPECT_FALSE(presenter->continuesTo(7, 8)) << "8 follows a break";
  EXPECT_TRUE(presenter->continuesTo(8, 10));
  EXPECT_FALSE(presenter->continuesTo(10, 10));
  EXPECT_EQ(presenter->cutBetween(8, 10), 10u);
  EXPECT_FALSE(presenter->cutBetween(7, 9));
  // r8 to r10 is 30 - 16 = 14 fields, so the call returns its fallback of 2.
  EXPECT_EQ(FramePresenter::intervalFields(r8, r10, 2), 2) << "14 fields apart is too long";
  FrameRecord r12;
  r12.drawEntryField = 34;
  // 34 - 30 = 4 fields, within range.
  EXPECT_EQ(FramePresenter::intervalFields(r10, r12, 2), 4);
  EXPECT_EQ(FramePresenter::intervalFields(r12, r10, 2), 2) << "not later";
  advanceTo(33);
  // Field 33 minus draw entry 30 gives 3.
  EXPECT_EQ(presenter->fieldsSinceDrawEntry(*core, r10), 3);
  EXPECT_EQ(presenter->fieldsSinceDrawEntry(*core, r12), 0) << "not yet drawn";
  advanceTo(39);
  // At field 39 the nine fields since the draw entry count as too many and 0 is returned.
  EXPECT_EQ(presenter->fieldsSinceDrawEntry(*core, r10), 0) << "nine fields is too long";
  const auto held = presenter->heldRecords();
  // Held are drawing records 8 and 10 and the current record 11.
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[0]->number, 8u);
  EXPECT_EQ(held[2]->number, 11u);

  // What was loaded saves back to the same bytes.
  psx::platform::BlobWriter again;
  presenter->save(again);
  // The load test relies on this: load and save are exact inverses of each other.
  EXPECT_EQ(again.data(), out.data());
}

TEST_F(FramePresenterTest, BrokenChainsAndStaleScreensHoldTheInterval) {
  // A loaded ring: 8 was shown last, 10 came after a break.
  auto drawing = [](std::uint64_t number) {
    FrameRecord r;
    r.reset(number, true);
    DrawPrimitive p;
    p.kind = PrimitiveKind::sprite;
    p.vertexCount = 1;
    p.state.areaRight = 319;
    p.state.areaBottom = 239;
    r.append(p);
    return r;
  };
  psx::platform::BlobWriter out;
  out.u8(2);
  // No continuation or cut flags are checked here; the chainBreak verdict below comes from 10
  // following a break.
  out.u8(0), out.u8(1), out.u64(0);
  drawing(8).save(out);
  out.u8(0), out.u8(0), out.u64(0);
  drawing(10).save(out);
  // 1 here means no separate current record follows.
  out.u8(1);
  out.u8(1), out.u64(10);
  out.u8(1), out.u64(8);
  out.u8(0), out.u64(0);
  out.u32(1);
  out.u8(0), out.u8(0);
  out.u32(0);
  psx::platform::BlobReader in(out.data());
  std::string error;
  ASSERT_TRUE(presenter->load(in, error)) << error;

  host->interpolating = true;
  drawFrame(10);
  presenter->commit(core.get(), 2);
  // Only a fill inside the displayed buffer: no record is known to be on screen.
  gp0({0x02000000, xy(0, 0), xy(16, 16)});
  // The fill covers part of the display, so the record shown before is stale.
  presenter->commit(core.get(), 2);
  presenter->finishShow();

  ASSERT_EQ(journal.rows().size(), 2u);
  EXPECT_EQ(journal.rows()[0].finding.cause, HeldCause::chainBreak);
  EXPECT_EQ(journal.rows()[1].finding.cause, HeldCause::staleShown);
  EXPECT_EQ(journal.rows()[1].lost, 1u);
  // Both intervals are held, so neither shows an in-between.
  EXPECT_EQ(presenter->counters().withoutInBetween, 2u);
  EXPECT_EQ(presenter->counters().inBetweens, 0u);
}

TEST_F(FramePresenterTest, SaveThenLoadIsByteIdentical) {
  FakeReplay replay;
  host->interpolating = true;
  host->source = &replay;
  for (int step = 0; step < 5; ++step) {
    drawFrame(10 + 4 * step);
    presenter->commit(core.get(), 2);
  }
  // A fill at x 600 leaves one undrawn write, which the reload must carry over.
  gp0({0x02000000, xy(600, 0), xy(16, 16)});
  presenter->commit(core.get(), 2);
  psx::platform::BlobWriter first;
  presenter->save(first);

  DisplayPresenter otherDisplay(*core, stage, clock, nullptr);
  // A second presenter over the same Core and host, with a fresh display presenter, to load into.
  FramePresenter other(otherDisplay, *host, journal);
  psx::platform::BlobReader in(first.data());
  std::string error;
  ASSERT_TRUE(other.load(in, error)) << error;
  psx::platform::BlobWriter second;
  other.save(second);
  EXPECT_EQ(second.data(), first.data());
  EXPECT_EQ(other.undrawn().size(), 1u);
  EXPECT_EQ(other.current()->number, presenter->current()->number);
  EXPECT_EQ(other.current()->entries, presenter->current()->entries);

  // The loaded presenter goes on committing.
  drawFrame(40);
  other.commit(core.get(), 2);
  otherDisplay.finishShow();
  // The fence restarts from the new presenter's own commits and is not restored by load.
  EXPECT_EQ(other.fence(), 1u);
}

TEST_F(FramePresenterTest, LoadRefusesWhatDoesNotDecodeAndKeepsItsState) {
  drawFrame(10);
  presenter->commit(core.get(), 2);
  psx::platform::BlobWriter before;
  // The reference state each refused load is compared against.
  presenter->save(before);

  FrameRecord empty;
  psx::platform::BlobWriter emptyRecord;
  empty.save(emptyRecord);
  // Writes the three optional values as absent, a latency of 1, two zero bytes, the undrawn write
  // count and writeBytes of padding; at 24 bytes per write, 47 is one byte short of two writes.
  auto tail = [&](psx::platform::BlobWriter& w, std::uint32_t writes, int writeBytes) {
    for (int i = 0; i < 3; ++i) w.u8(0), w.u64(0);
    w.u32(1);
    w.u8(0), w.u8(0);
    w.u32(writes);
    for (int i = 0; i < writeBytes; ++i) w.u8(0);
  };
  struct Case {
    std::function<void(psx::platform::BlobWriter&)> build;
    const char* message;
  };
  const Case cases[] = {
      {[](psx::platform::BlobWriter&) {}, "presenter: its drawing record count does not decode"},
      {[](psx::platform::BlobWriter& w) { w.u8(3); }, "presenter: its drawing record count does not decode"},
      {[](psx::platform::BlobWriter& w) { w.u8(0), w.u8(1); }, "presenter: the current record is held with no drawing record"},
      {[](psx::platform::BlobWriter& w) { w.u8(1), w.u8(0); }, "presenter: its state is truncated"},
      {[&](psx::platform::BlobWriter& w) {
         w.u8(0), w.u8(0);
         w.bytes(emptyRecord.data());
         w.u8(1);
       },
       "presenter: its state is truncated"},
      {[&](psx::platform::BlobWriter& w) {
         w.u8(0), w.u8(0);
         w.bytes(emptyRecord.data());
         tail(w, 2, 47);
       },
       "presenter: its undrawn writes do not decode"},
      {[&](psx::platform::BlobWriter& w) {
         w.u8(0), w.u8(0);
         w.bytes(emptyRecord.data());
         for (int i = 0; i < 3; ++i) w.u8(0), w.u64(0);
         w.u32(1);
         // Stops before the undrawn write count.
         w.u8(0);
       },
       "presenter: its undrawn writes do not decode"},
  };
  for (const Case& c : cases) {
    psx::platform::BlobWriter w;
    c.build(w);
    psx::platform::BlobReader in(w.data());
    std::string error;
    EXPECT_FALSE(presenter->load(in, error)) << c.message;
    EXPECT_EQ(error, c.message);
    psx::platform::BlobWriter after;
    presenter->save(after);
    // A refused load leaves the presenter saving exactly what it saved before.
    EXPECT_EQ(after.data(), before.data()) << "a refused state changes nothing: " << c.message;
  }
  // A well-formed tail with two whole writes decodes.
  psx::platform::BlobWriter w;
  w.u8(0), w.u8(0);
  w.bytes(emptyRecord.data());
  tail(w, 2, 48);
  psx::platform::BlobReader in(w.data());
  std::string error;
  EXPECT_TRUE(presenter->load(in, error)) << error;
  EXPECT_EQ(presenter->undrawn().size(), 2u);
}

TEST_F(FramePresenterTest, StabilityCountersAreReported) {
  host->interpolating = true;
  drawFrame(10);
  presenter->commit(core.get(), 1);
  // Nothing new was drawn, so the same record is shown twice: two presents, one repeat.
  presenter->commit(core.get(), 1);  // nothing new drawn: the same record is shown again
  presenter->finishShow();
  presenter->reportStability();
  EXPECT_TRUE(logged("records: presents=2 in_betweens=0 without_in_between=0 repeats=1 backwards=0 stalled=0"));
}

// A title that reports every sealed frame as a scene cut.
class CutRuntime : public psx::game::test::NullRuntime {
 public:
  // Every sealed frame is reported as a cut, so no interval may be interpolated.
  bool sealedFrameIsCut(Core&) const override { return true; }
};

class CutFramePresenterTest : public FramePresenterTest {
 protected:
  void SetUp() override {
    FramePresenterTest::SetUp();
    // The presenters and the owner refer to the old Core, so they go before it is replaced.
    presenter.reset();
    display.reset();
    owner.reset();
    core = std::make_unique<Core>(cutRuntime);
    // The owner is rebuilt over the new Core before wire() hands it to the host.
    owner = std::make_unique<FakeOwner>(*core);
    wire();
  }
  CutRuntime cutRuntime;
};

TEST_F(CutFramePresenterTest, ACutIsHeldWithoutLosingIt) {
  FakeReplay replay;
  host->interpolating = true;
  host->source = &replay;
  for (int step = 0; step < 3; ++step) {
    drawFrame(10 + 4 * step);
    presenter->commit(core.get(), 2);
  }
  presenter->finishShow();
  EXPECT_EQ(presenter->ring()[2].cut, true);
  ASSERT_EQ(journal.rows().size(), 2u);
  EXPECT_EQ(journal.rows()[1].finding.cause, HeldCause::cut);
  EXPECT_EQ(journal.rows()[1].seen, 2u);
  // A held cut counts as seen but loses no frame.
  EXPECT_EQ(journal.rows()[1].lost, 0u) << "a cut loses nothing";
  EXPECT_EQ(presenter->counters().inBetweens, 2u);
  EXPECT_EQ(presenter->latency(), 1);
  // The replay is never asked over a cut; the shows say so and name no earlier record.
  for (const std::string& a : replay.asked) EXPECT_EQ(a.rfind("at ", 0), std::string::npos) << a;
  // One note for the first frame, then two per later interval, the cut one shown uncomposed.
  ASSERT_EQ(stage.notes.size(), 5u);
  EXPECT_TRUE(stage.notes[3].cut);
  EXPECT_FALSE(stage.notes[3].composed);
  EXPECT_FALSE(stage.notes[4].from);
  EXPECT_FALSE(stage.notes[4].cut) << "the drawn record's show carries no cut";
}

TEST_F(FramePresenterTest, ShowDumpsStopAtTheirCap) {
  namespace fs = std::filesystem;
  const fs::path home = fs::current_path();
  const TempDir dir("framedump");
  // Dump paths are relative, so the test works inside a temporary directory and changes back at
  // the end.
  fs::current_path(dir.path());
  const ScopedSetting from("VARNELT_FPS60_DUMP_FROM", "3");
  ostrel::enable_channel("fps60dump", true);
  auto shots = [&] {
    std::vector<std::string> out;
    for (const std::string& c : stage.calls) {
      if (c.rfind("shot ", 0) == 0) out.push_back(c);
    }
    return out;
  };
  // Fences 3 to 602 give exactly 600 files, the cap; the name holds the fence and a running index.
  for (int i = 0; i < 603; ++i) presenter->commit(core.get(), 1);
  std::vector<std::string> taken = shots();
  ASSERT_EQ(taken.size(), 600u);
  EXPECT_EQ(taken.front(), "shot scratch/framedump/f000003_0000_real.png") << "from the third fence on";
  EXPECT_EQ(taken.back(), "shot scratch/framedump/f000602_0599_real.png");
  EXPECT_EQ(countLogged("cap (600 files) reached, capture stopped"), 1u);
  // -1 marks a stopped capture, so the next commit takes no shot and logs no second cap line.
  EXPECT_EQ(presenter->dumped(), -1);
  presenter->commit(core.get(), 1);
  EXPECT_EQ(shots().size(), 600u);
  EXPECT_EQ(countLogged("cap (600 files) reached"), 1u);
  // Switching the channel off and on starts again.
  ostrel::enable_channel("fps60dump", false);
  // Switching the channel off resets the count to 0, so switching it on again starts a new
  // capture.
  presenter->commit(core.get(), 1);
  EXPECT_EQ(presenter->dumped(), 0);
  ostrel::enable_channel("fps60dump", true);
  presenter->commit(core.get(), 1);
  EXPECT_EQ(shots().size(), 601u);
  EXPECT_TRUE(fs::is_directory(dir.file("scratch/framedump")));
  fs::current_path(home);
}

TEST_F(FramePresenterTest, CommitNeedsABoundMachine) {
  // With the capture gone the fatal message goes to standard error, where EXPECT_DEATH looks for
  // it.
  log.reset();  // the fatal line goes to standard error
  EXPECT_DEATH(presenter->commit(nullptr, 2), "FramePresenter::commit requires a bound Core/Game");
  core->setOwner(nullptr);
  EXPECT_DEATH(presenter->commit(core.get(), 2), "FramePresenter::commit requires a bound Core/Game");
  // The owner is restored so the fixture tears down with a bound machine.
  core->setOwner(owner.get());
}

}  // namespace
}  // namespace psx::test
