// A guest program draws a moving rectangle every second field; the frame presenter
// seals one record per step and its shows fall at the due times the emulated
// clock gives, in order.
#include <gtest/gtest.h>

#include <regex>

#include "runtime/psx/core/gpu_ports.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/present/frame_presenter.h"
#include "tests/runtime/cpu/machine.h"
#include "tests/runtime/psx/present/present_doubles.h"

namespace psx::cpu::test {
namespace {

using namespace psx::frame;
using namespace psx::present;
using psx::present::test::FakeClock;
using psx::present::test::FakeStage;

constexpr double kTicksPerMs = 33'868.8;

// The title's pacing over the machine's emulated clock: a show is due when the
// fields it covers have passed, one second of wall clock after the run began.
class ClockHost : public PresentHost {
 public:
  explicit ClockHost(Timing& timing) : timing_(timing) {}
  bool inBetweenFrames() override { return false; }
  const GuestProjectionPlan& projectionPlan() override { return plan_; }
  PictureLimits pictureLimits(Core&) override { return {}; }
  const CropUiLayers* cropUiLayers(Core&) override { return nullptr; }
  void recordSealed(Core&, FrameRecord& record) override { sealed.push_back(record); }
  std::optional<double> presentDeadline(Core&, FieldCadence cadence) override {
    timing_.advanceDisplayFields(cadence, timing_.displayFieldRate().millihertz());
    dues.push_back(1000.0 + static_cast<double>(timing_.emulatedCpuTicks()) / kTicksPerMs);
    return dues.back();
  }
  InBetweenSource* inBetweens(Core&) override { return nullptr; }

  std::vector<FrameRecord> sealed;
  std::vector<double> dues;

 private:
  Timing& timing_;
  GuestProjectionPlan plan_;
};

class FramePresenterGuestTest : public MachineFixture {};

TEST_F(FramePresenterGuestTest, OneRecordPerStepAndShowsAtTheirDueTimes) {
  const GuestProgram program = load("present_sprite");
  ASSERT_EQ(call(program.entry).reason, ExecutionExitReason::guest_return);

  FakeClock clock;
  FakeStage stage;
  stage.clock = &clock;
  stage.core = core.get();
  ClockHost host(owner->timing);
  OwnerJournal journal;
  DisplayPresenter display(*core, stage, clock, nullptr);
  FramePresenter presenter(display, host, journal);

  constexpr int kSteps = 6;
  for (int step = 0; step < kSteps; ++step) {
    const ExecutionResult r = call(program.at("draw_frame"), {static_cast<std::uint32_t>(step)});
    ASSERT_EQ(r.reason, ExecutionExitReason::guest_return) << r.message << " at step " << step;
    presenter.commit(core.get(), 2);
    EXPECT_EQ(presenter.fence(), static_cast<std::uint64_t>(step + 1));
  }
  display.finishShow();

  // One record per step, numbered in order, each with the fill and the rectangle where the guest put it.
  ASSERT_EQ(host.sealed.size(), static_cast<std::size_t>(kSteps));
  for (int step = 0; step < kSteps; ++step) {
    const FrameRecord& r = host.sealed[static_cast<std::size_t>(step)];
    EXPECT_TRUE(r.intact);
    if (step > 0) { EXPECT_EQ(r.number, host.sealed[static_cast<std::size_t>(step - 1)].number + 1); }
    ASSERT_EQ(r.entries.size(), 2u) << step;
    const auto& rect = std::get<DrawPrimitive>(r.entries[1]);
    EXPECT_EQ(rect.vertices[0].x, 10 + 4 * step);
    EXPECT_EQ(rect.spriteWidth, 16);
  }

  // Two NTSC fields apart: 2 x 897,619 / 53,693,175 s.
  const double interval = 2.0 * 897'619.0 / 53'693'175.0 * 1000.0;
  std::vector<double> at;
  const std::regex pattern("presentseq.*at=([0-9.]+)ms fence=([0-9]+).* due=([0-9.]+)ms");
  for (const auto& e : log->entries()) {
    std::smatch m;
    if (!std::regex_search(e.text, m, pattern)) continue;
    at.push_back(std::stod(m[1]));
    EXPECT_EQ(std::stoul(m[2]), at.size());
    EXPECT_NEAR(std::stod(m[3]), at.back(), 0.001);
  }
  ASSERT_EQ(at.size(), static_cast<std::size_t>(kSteps));
  for (std::size_t i = 0; i < at.size(); ++i) {
    EXPECT_NEAR(at[i], 1000.0 + static_cast<double>(i + 1) * interval, 0.01) << i;
    if (i > 0) { EXPECT_GT(at[i], at[i - 1]); }
  }
  EXPECT_EQ(clock.sleeps.size(), static_cast<std::size_t>(kSteps));
}

}  // namespace
}  // namespace psx::cpu::test
