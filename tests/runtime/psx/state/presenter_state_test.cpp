/*
 * Tests how FramePresenterState writes and restores the presenters' part of a save state: a window
 * count byte, eight 32-bit fields per canvas window, then the frame presenter's own part.
 * Restoring takes two steps. stage decodes and checks the bytes while leaving the presenter and
 * canvases untouched, and applyStaged then hands them the result. The tests check the exact byte
 * layout and that a save, load and save again gives the same bytes. They also check that refused,
 * overlong or dropped input leaves the presenter's saved bytes and the canvases as they were.
 */
#include "runtime/psx/state/presenter_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/psx/platform/blob_codec.h"
#include "tests/runtime/psx/core/fixture.h"
#include "tests/runtime/psx/state/presenter_doubles.h"

namespace psx::test {
namespace {

using namespace psx::frame;
using namespace psx::present;
using psx::platform::BlobReader;
using psx::platform::BlobWriter;
using psx::state::CanvasWindowState;
using psx::state::FramePresenterState;
using Bytes = std::vector<std::uint8_t>;
using namespace psx::test::presenters;

class PresenterStateTest : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    psx::present::test::display320x240(*core);
  }
};

TEST_F(PresenterStateTest, SaveLoadSaveIsByteIdentical) {
  FakeCanvases canvasesA;
  canvasesA.windows = {{{0, 0, 1024, 512}, {-8, 4}, {0, 16}}, {{320, 0, 640, 240}, {0, 0}, {2, 3}}};
  Presenters a(*core);
  const Bytes part = presenterPart();
  BlobReader partIn(part);
  std::string error;
  // Loading the hand-built part gives presenter A drawing records 8 and 10 and current record 11,
  // so its save holds real records.
  ASSERT_TRUE(a.presenter.load(partIn, error)) << error;
  FramePresenterState stateA(a.presenter, &canvasesA);
  BlobWriter saved;
  stateA.save(saved);

  // The count, each window's eight fields (-8 as two's complement), then the presenter part.
  BlobWriter expected;
  expected.u8(2);
  expected.u32(0), expected.u32(0), expected.u32(1024), expected.u32(512);
  expected.u32(0xFFFFFFF8u), expected.u32(4), expected.u32(0), expected.u32(16);
  expected.u32(320), expected.u32(0), expected.u32(640), expected.u32(240);
  expected.u32(0), expected.u32(0), expected.u32(2), expected.u32(3);
  // The presenter's section comes out identical to the part it loaded, which is why the expected
  // bytes can reuse it.
  expected.bytes(part);
  ASSERT_EQ(saved.data(), expected.data());

  FakeCanvases canvasesB;
  Presenters b(*core);
  // A snapshot of an untouched presenter, used to show that stage alone writes nothing into it.
  const Bytes fresh = presenterBytes(b.presenter);
  FramePresenterState stateB(b.presenter, &canvasesB);
  BlobReader in(saved.data());
  ASSERT_TRUE(stateB.stage(in, error)) << error;
  EXPECT_EQ(presenterBytes(b.presenter), fresh) << "staging changes nothing";
  EXPECT_EQ(canvasesB.restores, 0);

  stateB.applyStaged();
  EXPECT_EQ(canvasesB.restores, 1);
  EXPECT_EQ(canvasesB.windows, canvasesA.windows);
  // restoreRecords gets the drawing records in saved order (8, then 10), followed by the current
  // record 11.
  EXPECT_EQ(canvasesB.restored, (std::vector<std::uint64_t>{8, 10, 11}));
  EXPECT_EQ(b.presenter.latency(), 3);
  EXPECT_EQ(b.presenter.lastShown(), 10u);
  ASSERT_NE(b.presenter.sealed(10), nullptr);
  // Record 10 was written with both flag bytes set before its 0x66 value, and it comes back marked
  // as a cut.
  EXPECT_TRUE(b.presenter.sealed(10)->cut);
  BlobWriter again;
  stateB.save(again);
  EXPECT_EQ(again.data(), saved.data());

  // Applying again without a new stage does nothing.
  stateB.applyStaged();
  // applyStaged uses up the stage, so a second call without a new stage leaves the restore count
  // at 1.
  EXPECT_EQ(canvasesB.restores, 1);

  // A machine without a record path saves no windows and ignores those of a file.
  Presenters c(*core);
  FramePresenterState stateC(c.presenter, nullptr);
  BlobReader inC(saved.data());
  ASSERT_TRUE(stateC.stage(inC, error)) << error;
  stateC.applyStaged();
  BlobWriter savedC;
  stateC.save(savedC);
  // The leading 0 is the window count: a state built with null canvases still reads past the
  // file's two windows but writes none.
  Bytes withoutWindows{0};
  withoutWindows.insert(withoutWindows.end(), part.begin(), part.end());
  EXPECT_EQ(savedC.data(), withoutWindows);
}

TEST_F(PresenterStateTest, RefusedPartsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(BlobWriter&)> windows;  // the count and the windows
    Bytes presenter;
    const char* message;  // nullptr: accepted
  };
  const Bytes part = presenterPart();
  // Builds a count of 1 and one window record, with the first right margin always 0.
  auto one = [](std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b, std::int32_t fl, std::int32_t sl,
                std::int32_t sr) {
    return [=](BlobWriter& w) {
      w.u8(1);
      window(w, l, t, r, b, fl, 0, sl, sr);
    };
  };
  // All window failures, including a record cut short, share this one message.
  const char* kCanvas = "gpu section: a record canvas's buffer or windows do not decode";
  // Window bounds must lie within 0..1024 by 0..512 with left < right and top < bottom, and the
  // second margins must not be negative, while first margins may be. An undrawn write at (1008,
  // 496) sized 16x16 ends exactly at 1024x512 and is accepted. 0x7FFFFFF0 + 0x20 overflows a
  // 32-bit int and is refused. The draw field is read as signed, so 2^63 becomes -2^63, and only
  // values in -2^62..2^62 inclusive pass.
  const Case cases[] = {
      {"whole VRAM", one(0, 0, 1024, 512, 0, 0, 0), part, nullptr},
      {"negative first margin", one(0, 0, 320, 240, -40, 0, 0), part, nullptr},
      {"right 1025", one(0, 0, 1025, 512, 0, 0, 0), part, kCanvas},
      {"bottom 513", one(0, 0, 1024, 513, 0, 0, 0), part, kCanvas},
      {"left -1", one(-1, 0, 320, 240, 0, 0, 0), part, kCanvas},
      {"top -1", one(0, -1, 320, 240, 0, 0, 0), part, kCanvas},
      {"left = right", one(320, 0, 320, 240, 0, 0, 0), part, kCanvas},
      {"top = bottom", one(0, 240, 320, 240, 0, 0, 0), part, kCanvas},
      {"negative second left", one(0, 0, 320, 240, 0, -1, 0), part, kCanvas},
      {"negative second right", one(0, 0, 320, 240, 0, 0, -1), part, kCanvas},
      {"window cut short", [](BlobWriter& w) { w.u8(1), w.u32(0), w.u32(0); }, {}, kCanvas},
      {"no presenter part", [](BlobWriter& w) { w.u8(0); }, {}, "presenter: its drawing record count does not decode"},
      {"undrawn write past the right edge", [](BlobWriter& w) { w.u8(0); }, presenterPart({1000, 0, 25, 16}),
       "presenter: an undrawn write of 25x16 at (1000, 0) lies outside the 1024x512 VRAM"},
      {"undrawn write at the corner", [](BlobWriter& w) { w.u8(0); }, presenterPart({1008, 496, 16, 16}), nullptr},
      {"undrawn write of negative height", [](BlobWriter& w) { w.u8(0); }, presenterPart({0, 0, 16, -1}),
       "presenter: an undrawn write of 16x-1 at (0, 0) lies outside the 1024x512 VRAM"},
      {"undrawn write wrapping past 2^31", [](BlobWriter& w) { w.u8(0); },
       presenterPart({0x7FFFFFF0, 0, 0x20, 16}),
       "presenter: an undrawn write of 32x16 at (2147483632, 0) lies outside the 1024x512 VRAM"},
      {"draw field 2^62", [](BlobWriter& w) { w.u8(0); }, presenterPart({0, 0, 16, 16}, 1ull << 62), nullptr},
      {"draw field 2^62 + 1", [](BlobWriter& w) { w.u8(0); }, presenterPart({0, 0, 16, 16}, (1ull << 62) + 1),
       "presenter: its last presented draw field 4611686018427387905 lies outside -2^62..2^62"},
      {"draw field -2^63", [](BlobWriter& w) { w.u8(0); }, presenterPart({0, 0, 16, 16}, 1ull << 63),
       "presenter: its last presented draw field -9223372036854775808 lies outside -2^62..2^62"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCanvases canvases;
    // The canvases start with one window so that a refused case can be checked to leave it in
    // place.
    canvases.windows = {{{0, 0, 320, 240}, {0, 0}, {0, 0}}};
    Presenters p(*core);
    FramePresenterState state(p.presenter, &canvases);
    const Bytes before = presenterBytes(p.presenter);
    BlobWriter w;
    c.windows(w);
    w.bytes(c.presenter);
    BlobReader in(w.data());
    std::string error;
    const bool staged = state.stage(in, error);
    // Calling apply after a refused stage must do nothing, which is what the checks below rely on.
    state.applyStaged();  // what the machine state does only after every section staged
    if (c.message == nullptr) {
      EXPECT_TRUE(staged) << error;
      EXPECT_EQ(canvases.restores, 1);
      // lastShown being 10 comes from the part, so it shows the presenter itself was restored.
      EXPECT_EQ(p.presenter.lastShown(), 10u);
      continue;
    }
    EXPECT_FALSE(staged);
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(presenterBytes(p.presenter), before);
    EXPECT_EQ(canvases.restores, 0);
    EXPECT_EQ(canvases.windows.size(), 1u);
  }
}

TEST_F(PresenterStateTest, TrailingBytesAndDroppedStatesChangeNothing) {
  FakeCanvases canvases;
  Presenters p(*core);
  FramePresenterState state(p.presenter, &canvases);
  const Bytes before = presenterBytes(p.presenter);
  std::string error;

  BlobWriter trailing;
  trailing.u8(0);
  trailing.bytes(presenterPart());
  // One stray byte after a complete part, which the error message counts as 1.
  trailing.u8(0xEE);
  BlobReader in(trailing.data());
  EXPECT_FALSE(state.stage(in, error));
  EXPECT_EQ(error, "the presenters' part has 1 bytes after its end");

  // Another section refused the file after this part staged: the stage is dropped.
  BlobWriter good;
  good.u8(0);
  good.bytes(presenterPart());
  BlobReader goodIn(good.data());
  ASSERT_TRUE(state.stage(goodIn, error)) << error;
  // Dropping the stage leaves nothing for the applyStaged that follows, so neither the presenter
  // nor the canvases change.
  state.dropStaged();
  state.applyStaged();
  EXPECT_EQ(presenterBytes(p.presenter), before);
  EXPECT_EQ(canvases.restores, 0);
}

}  // namespace
}  // namespace psx::test
