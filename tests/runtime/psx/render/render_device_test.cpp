// The render device headless on the machine's Vulkan device: output size, the base
// pipelines, and the submission fault latch with its marker file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "runtime/psx/render/render_device.h"
#include "tests/runtime/psx/render/render_support.h"

namespace psx::render {
namespace {

using namespace testing;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void expectNoValidationErrors(RenderDevice& device) {
  if (!device.broughtUp()) return;
  EXPECT_TRUE(device.gpu().waitIdle(10'000'000'000ull));
  EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
}

TEST(RenderDeviceSink, SizeFromTheSettingOrTheDefault) {
  struct Case {
    const char* text;
    present::PixelSize size;
    bool explicitSize;
    std::size_t warnings;
  };
  const Case cases[] = {
      {"1280x720", {1280, 720}, true, 0},  {"16384x1", {16384, 1}, true, 0}, {"0x720", {960, 720}, false, 1},
      {"16385x100", {960, 720}, false, 1}, {"1280", {960, 720}, false, 1},   {"abc", {960, 720}, false, 1},
      {"", {960, 720}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RenderEnv env;
    ScopedSetting sink("VARNELT_PRESENT_SINK", c.text);
    LogCapture log;
    RenderDevice device;
    EXPECT_EQ(device.sinkSize(), c.size);
    EXPECT_EQ(device.sinkSize(), c.size);  // asked twice, warned at most once
    EXPECT_EQ(device.sinkExplicit, c.explicitSize);
    EXPECT_EQ(log.count("is not WxH, using 960x720"), c.warnings);
  }
}

TEST(RenderDeviceBringUp, HeadlessBringUpMakesTheBaseObjectsOnce) {
  RenderEnv env;
  LogCapture log;
  RenderDevice device;
  int factoryCalls = 0;
  device.setOverlayFactory([&](RenderDevice&) {
    ++factoryCalls;
    return std::make_unique<OverlayLibrary>();
  });
  device.bringUp();
  device.bringUp();
  ASSERT_TRUE(device.broughtUp());
  EXPECT_EQ(device.window.sdlWindow, nullptr);  // no display: no window
  EXPECT_TRUE(device.nearestSampler && device.linearSampler);
  EXPECT_TRUE(device.presentPipeline && device.present24Pipeline && device.imagePipeline && device.screenPipeline && device.panePipeline);
  EXPECT_TRUE(device.whiteTexture);
  EXPECT_TRUE(device.overlayLibrary);
  EXPECT_EQ(factoryCalls, 1);
  EXPECT_EQ(log.count("renderer up"), 1);
  EXPECT_EQ(log.count("SDL_GPU device up (driver: "), 1);
  // The white texture holds four 0xFF bytes.
  const std::vector<std::uint8_t> white = readBack(device, device.whiteTexture);
  EXPECT_EQ(white, (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  expectNoValidationErrors(device);
}

TEST(RenderDeviceFault, ARefusedSubmissionLatchesWritesTheMarkerAndKeepsTheFirstCause) {
  RenderEnv env;
  ScopedSetting window("VARNELT_SHOW_WINDOW", "1");
  LogCapture log;
  RenderDevice device;
  device.bringUp();
  EXPECT_TRUE(device.shown());

  // A command buffer submitted with its pass still open is refused by the GPU layer.
  gfx::Texture* target = device.makeTexture({4, 4}, gfx::Format::r8g8b8a8_unorm, gfx::texture_usage::color_target);
  gfx::CommandBuffer* commands = device.acquire();
  const gfx::ColorTarget colour{target, 0, 0, {}, gfx::LoadOp::clear, gfx::StoreOp::store};
  ASSERT_TRUE(gfx::beginRenderPass(commands, {&colour, 1}, nullptr));
  EXPECT_FALSE(device.submit(commands, "present build"));
  EXPECT_TRUE(device.faultLatched);
  EXPECT_FALSE(device.alive);
  EXPECT_FALSE(device.shown());
  EXPECT_EQ(device.faultCause, FaultCause::gpu_fault);
  EXPECT_EQ(device.faultDetail, "GPU fault at present build: submit with an open render pass");
  EXPECT_EQ(readFile(env.marker()),
            "varnelt GPU fault\nwhere: present build\ndetail: submit with an open render pass\n");
  EXPECT_EQ(log.count("the renderer is latched off for the rest of this process"), 1);
  EXPECT_EQ(log.count("GPU fault recorded in "), 1);

  // A second fault leaves the latch as the first one set it, but rewrites the marker.
  device.failDevice("show", "second");
  EXPECT_FALSE(device.latchFault(FaultCause::draw_list_cycle, "walk", "cycle"));
  EXPECT_EQ(device.faultCause, FaultCause::gpu_fault);
  EXPECT_EQ(device.faultDetail, "GPU fault at present build: submit with an open render pass");
  EXPECT_EQ(readFile(env.marker()), "varnelt GPU fault\nwhere: show\ndetail: second\n");
  EXPECT_EQ(log.count("the renderer is latched off"), 1);
  EXPECT_EQ(log.count("GPU fault recorded in "), 2);
  device.release(target);
  // The refused command buffer was dropped whole, so validation has nothing to say.
  expectNoValidationErrors(device);
}

TEST(RenderDeviceFault, ADrawListCycleLatchesWithoutAMarker) {
  RenderEnv env;
  RenderDevice device;
  EXPECT_TRUE(device.latchFault(FaultCause::draw_list_cycle, "ot walk", "node 0x80010000 seen twice"));
  EXPECT_EQ(device.faultDetail, "draw-list cycle at ot walk: node 0x80010000 seen twice");
  EXPECT_FALSE(device.alive);
  EXPECT_FALSE(std::filesystem::exists(env.marker()));
}

TEST(RenderDeviceFault, AFaultInjectedOnRequestStopsBuildsAndShows) {
  RenderEnv env;
  FakeOwner owner;
  RenderDevice device;
  RenderState state(owner, device);
  state.buildDisplay({0, 0, 320, 240}, {});
  ASSERT_EQ(state.builds, 1u);
  ASSERT_TRUE(state.readyToShow);
  device.failDevice("debug command", "fault injected on request");
  EXPECT_EQ(readFile(env.marker()), "varnelt GPU fault\nwhere: debug command\ndetail: fault injected on request\n");
  state.show();  // a latched device shows nothing, not even the picture built before
  EXPECT_EQ(state.sinkIdle.skipped + state.sinkIdle.presented, 0u);
  EXPECT_EQ(owner.drains, 0);
  state.buildDisplay({0, 0, 320, 240}, {});
  EXPECT_EQ(state.builds, 1u);
  expectNoValidationErrors(device);
}

TEST(RenderDeviceFault, FenceWaitUnderAFakeClock) {
  // A minute's budget (a busy machine's software rasteriser is slow; only a device
  // that stopped answering reaches it). The clock reads 0 at the start, then 12 s
  // more at every look; the fence is queried before each look, so the fifth query
  // (at 48 s; the look at 60 s is past 59,999 ms) is the last one in time. A device
  // that reports its loss ends the wait at the query that sees it.
  struct Case {
    int signalsAtQuery;
    int lostAtQuery;  // 0: never
    bool succeeds;
    int queries, sleeps;
    const char* detail;
  };
  const Case cases[] = {
      {1, 0, true, 1, 0, ""},
      {5, 0, true, 5, 4, ""},
      {6, 0, false, 5, 4, "fence did not signal within the wall-clock budget"},
      {9, 2, false, 2, 1, "the device was lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signalsAtQuery * 10 + c.lostAtQuery);
    RenderEnv env;
    RenderDevice device;
    device.bringUp();
    std::uint64_t now = 0;
    int queries = 0, sleeps = 0;
    device.fenceWait.nowMs = [&] {
      const std::uint64_t t = now;
      now += 12'000;
      return t;
    };
    device.fenceWait.sleepMs = [&](std::uint32_t ms) {
      EXPECT_EQ(ms, 1u);
      ++sleeps;
    };
    device.fenceWait.signalled = [&](gfx::Device&, gfx::Fence*) { return ++queries >= c.signalsAtQuery; };
    device.fenceWait.lost = [&](gfx::Device&) { return c.lostAtQuery != 0 && queries >= c.lostAtQuery; };
    EXPECT_EQ(device.submitAndWait(device.acquire(), "readback"), c.succeeds);
    EXPECT_EQ(device.faultLatched, !c.succeeds);
    EXPECT_EQ(queries, c.queries);
    EXPECT_EQ(sleeps, c.sleeps);
    if (c.succeeds) {
      EXPECT_FALSE(std::filesystem::exists(env.marker()));
    } else {
      // A lost device's own error text may follow.
      const std::string marker = readFile(env.marker());
      EXPECT_TRUE(marker.starts_with(std::string("varnelt GPU fault\nwhere: readback\ndetail: ") + c.detail)) << marker;
      EXPECT_TRUE(marker.ends_with("\n"));
    }
  }
}

TEST(RenderDeviceFault, AMarkerThatCannotBeWrittenIsNotReportedAsRecorded) {
  RenderEnv env;
  std::filesystem::create_directories(env.marker());  // a directory where the file belongs
  LogCapture log;
  RenderDevice device;
  device.failDevice("show", "lost");
  EXPECT_TRUE(device.faultLatched);
  EXPECT_EQ(log.count("could not write the GPU-fault marker " + env.marker().string()), 1);
  EXPECT_EQ(log.count("GPU fault recorded in"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(env.marker()));
}

TEST(RenderDeviceFault, WithoutAUserDataDirectoryTheFaultIsStillLatched) {
  RenderEnv env;
  ostrel::platform::set_user_data_directory({});
  ScopedEnv home("HOME", nullptr);
  ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  LogCapture log;
  RenderDevice device;
  device.failDevice("show", "lost");
  EXPECT_TRUE(device.faultLatched);
  EXPECT_EQ(log.count("cannot record the GPU fault: no user data directory"), 1);
  device.reportFaultToPlayer();  // hidden run: logged on one line, no box
  EXPECT_EQ(log.count("varnelt: The graphics device failed and the game cannot draw any more, so it will close. "
                      "GPU fault at show: lost"), 1);
}

TEST(RenderDeviceFault, AnEarlierMarkerIsReportedCutAndOutlivesACleanRun) {
  RenderEnv env;
  std::string text = "varnelt GPU fault\nwhere: show\ndetail: " + std::string(600, 'x') + "\n";
  std::ofstream(env.marker(), std::ios::binary) << text;
  {
    LogCapture log;
    RenderDevice device;
    device.bringUp();
    std::string shown = text.substr(0, 511);
    for (char& ch : shown) {
      if (ch == '\n') ch = ' ';
    }
    EXPECT_EQ(log.count("an earlier run recorded a GPU fault in " + env.marker().string() + ": " + shown +
                        "; the kernel log names the process it hit"),
              1u);
    expectNoValidationErrors(device);
  }
  // Nothing deletes the marker: a clean run leaves it for the next start to report.
  EXPECT_EQ(readFile(env.marker()), text);

  // A run that faults itself replaces it with its own.
  std::ofstream(env.marker(), std::ios::binary) << text;
  {
    RenderDevice device;
    device.bringUp();
    device.failDevice("present build", "lost");
  }
  EXPECT_EQ(readFile(env.marker()), "varnelt GPU fault\nwhere: present build\ndetail: lost\n");
}

TEST(RenderDeviceFault, PlayerTextsByCause) {
  EXPECT_EQ(RenderDevice::playerText(FaultCause::draw_list_cycle),
            "The game asked to draw a list that never ends, which hangs a PlayStation, so it will close.");
  EXPECT_EQ(RenderDevice::causeText(static_cast<FaultCause>(7)), "?");
  EXPECT_EQ(RenderDevice::playerText(static_cast<FaultCause>(7)), "?");
}

TEST(RenderDeviceDeath, ACreationFailureEndsTheProcessWithStatus2) {
  EXPECT_EXIT(
      {
        RenderEnv env;
        RenderDevice device;
        device.bringUp();
        device.makeTexture({0, 16}, gfx::Format::r8g8b8a8_unorm, gfx::texture_usage::sampler);
      },
      ::testing::ExitedWithCode(2), "SDL_CreateGPUTexture failed: a texture of 0x16 pixels");
}

}  // namespace
}  // namespace psx::render
