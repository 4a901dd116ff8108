// Doubles for the presenters' part of a save state: a frame presenter over a fake
// display stage, a render state's record canvases, and a hand-built presenter part.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/psx/platform/blob_codec.h"
#include "runtime/psx/present/frame_presenter.h"
#include "runtime/psx/state/presenter_state.h"
#include "tests/runtime/psx/present/present_doubles.h"

namespace psx::test::presenters {

using namespace psx::frame;
using namespace psx::present;
using psx::platform::BlobWriter;
using psx::state::CanvasWindowState;
using Bytes = std::vector<std::uint8_t>;

// Nothing here commits, so the host is never asked for more than its plan.
class IdleHost : public PresentHost {
 public:
  bool inBetweenFrames() override { return false; }
  const GuestProjectionPlan& projectionPlan() override { return plan; }
  PictureLimits pictureLimits(Core&) override { return {}; }
  const CropUiLayers* cropUiLayers(Core&) override { return nullptr; }
  void recordSealed(Core&, FrameRecord&) override {}
  std::optional<double> presentDeadline(Core&, FieldCadence) override { return std::nullopt; }
  InBetweenSource* inBetweens(Core&) override { return nullptr; }
  GuestProjectionPlan plan;
};

// A render state's record path: the windows it has, and what a restore handed it.
class FakeCanvases : public psx::state::RecordCanvases {
 public:
  std::vector<CanvasWindowState> canvasWindows() const override { return windows; }
  void restoreRecords(std::vector<CanvasWindowState> w, std::vector<FrameRecord> records) override {
    windows = std::move(w);
    restored.clear();
    for (const FrameRecord& r : records) restored.push_back(r.number);
    ++restores;
  }
  std::vector<CanvasWindowState> windows;
  std::vector<std::uint64_t> restored;
  int restores = 0;
};

// One presenter with its display and a presenter state over it.
struct Presenters {
  explicit Presenters(Core& core) : display(core, stage, clock, nullptr) {
    stage.clock = &clock;
    stage.core = &core;
  }
  psx::present::test::FakeClock clock;
  psx::present::test::FakeStage stage;
  IdleHost host;
  OwnerJournal journal;
  DisplayPresenter display;
  FramePresenter presenter{display, host, journal};
};

// One canvas window record of a presenters' part.
inline void window(BlobWriter& w, std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
            std::int32_t firstLeft, std::int32_t firstRight, std::int32_t secondLeft, std::int32_t secondRight) {
  for (std::int32_t v : {left, top, right, bottom, firstLeft, firstRight, secondLeft, secondRight})
    w.u32(static_cast<std::uint32_t>(v));
}

// A frame presenter part: drawing records 8 and 10 (10 a cut after a break), the
// current record 11, and one undrawn write of the given rectangle and draw field.
inline Bytes presenterPart(psx::gpu::VramRect write = {0, 0, 16, 16}, std::uint64_t drawField = 12) {
  BlobWriter out;
  FrameRecord r8, r10, r11;
  r8.reset(8, true);
  r8.drawEntryField = 16;
  r10.reset(10, true);
  r10.drawEntryField = 30;
  r11.reset(11, true);
  out.u8(2);
  out.u8(0), out.u8(0), out.u64(0x55);
  r8.save(out);
  out.u8(1), out.u8(1), out.u64(0x66);
  r10.save(out);
  out.u8(0);
  r11.save(out);
  out.u8(1), out.u64(11);         // last sealed
  out.u8(1), out.u64(10);         // last shown
  out.u8(1), out.u64(drawField);  // last presented draw field
  out.u32(3);                     // latency
  out.u8(0), out.u8(1);           // pending cut, pending break
  out.u32(1);
  out.u32(static_cast<std::uint32_t>(write.x)), out.u32(static_cast<std::uint32_t>(write.y));
  out.u32(static_cast<std::uint32_t>(write.width)), out.u32(static_cast<std::uint32_t>(write.height));
  out.u64(11);
  return out.data();
}

inline Bytes presenterBytes(psx::frame::FramePresenter& p) {
  psx::platform::BlobWriter w;
  p.save(w);
  return w.data();
}

}  // namespace psx::test::presenters
