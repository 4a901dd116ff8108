// The title layer on the title skeleton disc: the frame driver's steps and fences,
// the owners it installs, the overlay catalogue, the leaves and the refusals that
// stop the process. Expected values follow from the skeleton's program: a boot of
// ten steps (the GPU and display setup one, the resource load three, the pump four,
// the audio two), then one VSync per frame from step 11 (frame 0); overlay loads of
// archive entries 226, 230, 229 and 226 in frames 4, 7, 10 and 13 (steps 15, 18, 21
// and 24), each completion delivered at the start of the next step and the image run
// (setting the scene word) in that step's frame; the race from frame 16 (step 27).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "demo/demo_abi.h"
#include "game/title_runtime.h"
#include "ostrel/log.h"
#include "runtime/psx/core/registers.h"
#include "runtime/psx/present/owner_journal.h"
#include "tests/game/program_launch.h"
#include "tests/game/skeleton_session.h"

namespace {

using psx::cpu::kA0;
using psx::cpu::kA1;
using psx::cpu::kGp;
using psx::cpu::kRa;
using psx::cpu::kS0;
using psx::cpu::kV0;
using tvl::test::inOrder;
using tvl::test::Outcome;
using tvl::test::Program;

constexpr std::uint32_t kArchiveOffsetOf2 = 53416, kArchiveOffsetOf3 = 53477, kArchiveOffsetOf4 = 53494;

// In a death test's child the fatal line must reach standard error again.
void logToStderr() {
  ostrel::set_sink([](ostrel::Level, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
  });
}

class TitleLayer : public tvl::test::SkeletonSession {
 protected:
  void SetUp() override {
    s = session();
    ASSERT_TRUE(s->boot()) << log.all();
    game = s->game();
  }
  tvl::FrameDriver& driver() { return static_cast<tvl::FrameDriver&>(game->requireFrameDriver()); }
  tvl::Session& title() { return tvl::session(game->core); }
  Core& core() { return game->core; }
  std::uint32_t archiveLba() {
    const auto extent = game->disc.findFile("HOARDPK.DAT");
    return extent ? extent->lba : 0;
  }

  std::unique_ptr<psx::host::TitleSession> s;
  Game* game = nullptr;
};

// Every step is one field and one fence; the first step, each frame that ran a newly
// loaded overlay (scene word 1 -> 226 -> 230 -> 229 -> 226) and the race's start in
// frame 16 (scene word 3) are cuts.
TEST_F(TitleLayer, HundredStepsGiveHundredFencesOneFieldEachAndTheirCuts) {
  const std::set<int> cuts = {1, 16, 19, 22, 25, 27};
  const psx::game::GameRuntime& runtime = catalog->runtime(0);
  for (int step = 1; step <= 100; ++step) {
    s->step();
    ASSERT_EQ(game->presentationFence(), static_cast<std::uint64_t>(step));
    ASSERT_EQ(game->timing.displayField().field, static_cast<std::uint64_t>(step)) << "step " << step;
    EXPECT_EQ(runtime.sealedFrameIsCut(core()), cuts.contains(step)) << "step " << step;
  }
  EXPECT_EQ(driver().completedFrames(), 100u);
  EXPECT_EQ(driver().presentation().completedFences(), 100u);
  EXPECT_EQ(status(*game, DEMO_STATUS_FIELDS), 90u);
  // The skeleton's DrawSync callback ran once in the field after each of its draws.
  EXPECT_EQ(status(*game, DEMO_STATUS_DRAWSYNC), 90u);
  EXPECT_EQ(status(*game, DEMO_STATUS_OVERLAY), 226u);
  EXPECT_EQ(status(*game, DEMO_STATUS_OVERLAY_LOADS), 4u);
  EXPECT_EQ(title().discRead.delivered(), 4u);
  EXPECT_EQ(title().discRead.overlays().activeCount(), 1u);
}

// The boot through its owners, step by step: the GPU and display setup run through
// their VSync bridges into one wait (step 1); the load begins in step 2 and owes one
// waited field (step 3, no guest code) before its suffix and caller run (step 4); the
// pump polls once a step until the skeleton's resources are in at the third poll
// (steps 5 to 7), commits, and polls the commit until its second (step 8); the audio
// wait is owed in step 9 and its caller continues in step 10; frame 0 runs in step 11.
TEST_F(TitleLayer, TheBootWaitsEndAtFieldBoundariesAndResumeInLaterSteps) {
  auto boot = [&](std::uint32_t offset) { return core().mem_r32(DEMO_BOOT + offset); };
  struct After {
    int step;
    bool loadOwed;
    std::uint32_t waited;
    std::uint8_t pumpPhase;
    std::uint32_t polls, commitPolls;
    bool audioOwed;
    std::uint32_t stage, frames;
  };
  const After table[] = {
      {1, false, 0, 0, 0, 0, false, 1, 0}, {2, true, 1, 0, 0, 0, false, 2, 0},  {3, true, 0, 0, 0, 0, false, 2, 0},
      {4, false, 0, 0, 0, 0, false, 2, 0}, {5, false, 0, 1, 1, 0, false, 3, 0}, {6, false, 0, 1, 2, 0, false, 3, 0},
      {7, false, 0, 2, 3, 1, false, 3, 0}, {8, false, 0, 0, 3, 2, false, 3, 0}, {9, false, 0, 0, 3, 2, true, 4, 0},
      {10, false, 0, 0, 3, 2, false, 4, 0}, {11, false, 0, 0, 3, 2, false, 4, 1},
  };
  std::uint32_t sp = 0;
  for (const After& a : table) {
    s->step();
    EXPECT_EQ(driver().load().ownsSuffix(), a.loadOwed) << "step " << a.step;
    EXPECT_EQ(driver().load().waitedFields(), a.waited) << "step " << a.step;
    EXPECT_EQ(driver().pump().phase(), a.pumpPhase) << "step " << a.step;
    EXPECT_EQ(boot(BOOT_PUMP_POLLS), a.polls) << "step " << a.step;
    EXPECT_EQ(boot(BOOT_COMMIT_POLLS), a.commitPolls) << "step " << a.step;
    EXPECT_EQ(driver().audioWait().ownsContinuation(), a.audioOwed) << "step " << a.step;
    EXPECT_EQ(boot(BOOT_STAGE), a.stage) << "step " << a.step;
    EXPECT_EQ(status(*game, DEMO_STATUS_FIELDS), a.frames) << "step " << a.step;
    EXPECT_EQ(game->presentationFence(), static_cast<std::uint64_t>(a.step));
    EXPECT_EQ(game->timing.displayField().field, static_cast<std::uint64_t>(a.step));
    // The owners' stack work is undone once each wait's caller has run on.
    if (a.step == 1) sp = core().regs[psx::cpu::kSp];
    if (a.step == 4 || a.step == 8 || a.step == 10) {
      EXPECT_EQ(core().regs[psx::cpu::kSp], sp) << "step " << a.step;
    }
  }
  // The load's helpers ran once each (its count argument was 0, so the helper before
  // the wait too), the pump began and committed once, the audio started once.
  EXPECT_EQ(boot(BOOT_PREPARED), 1u);
  EXPECT_EQ(boot(BOOT_SET_UP), 1u);
  EXPECT_EQ(boot(BOOT_COMMITTED), 1u);
  EXPECT_EQ(boot(BOOT_PUMP_BEGUN), 1u);
  EXPECT_EQ(boot(BOOT_PUMP_COMMITTED), 1u);
  EXPECT_EQ(boot(BOOT_AUDIO), 1u);
  EXPECT_EQ(boot(BOOT_GPU_SETUP), 1u);
  EXPECT_EQ(boot(BOOT_DISPLAY_SETUP), 1u);
  EXPECT_EQ(core().mem_r32(0x8008D708), 1u);
}

// One projection a frame (20 frames in 30 steps) from the view 320 x 240 with H 320:
// centre (160, 120); the widescreen plan is latched at the first and reported once.
TEST_F(TitleLayer, TheWidescreenPlanIsLatchedAndReportedOnce) {
  for (int i = 0; i < 30; ++i) s->step();
  const tvl::PublishedProjection& p = driver().projection().current();
  EXPECT_EQ(p.sequence, 20u);
  EXPECT_EQ(driver().projection().previous().sequence, 19u);
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 240);
  EXPECT_EQ(p.centreX, 160);
  EXPECT_EQ(p.centreY, 120);
  EXPECT_EQ(p.distance, 320u);
  EXPECT_TRUE(driver().projection().planLatched());
  EXPECT_TRUE(driver().widescreen().latched());
  EXPECT_EQ(log.count("TVL widescreen owner resolved from the GUEST'S OWN published view (320x240"), 1) << log.all();
  EXPECT_EQ(log.count("aspect=4:3"), 1);
}

// 2 -> 4 -> 3 -> 2: image 4 leaves image 2 alone, image 3 replaces image 2 at the same
// load address, and image 2's 22 sectors reach past 0x800AB9F0 into image 4.
TEST_F(TitleLayer, OverlaysRetireAndPublishCatalogueGenerations) {
  for (int i = 0; i < 26; ++i) s->step();
  const std::uint32_t a = archiveLba();
  ASSERT_NE(a, 0u);
  // The title's identities are not pinned: each image is accepted with the identity of
  // its bytes, which on this disc are the skeleton's.
  const std::string image2 = fmt::format("{:016X}", tvl::kDemoOverlayDescriptors[1].identity);
  const std::vector<std::string> order = {
      "OVL226 read at LBA " + std::to_string(a + kArchiveOffsetOf2) +
          " -> 0x800A0CB8 (44216 exact bytes) is accepted unchecked: its content identity is not pinned; computed " +
          image2,
      "published OVL226 generation",
      " as [000A0CB8,000AB970)",
      "delivered libcd read-completion callback 1 -> 0x80032110",
      "OVL230 read at LBA " + std::to_string(a + kArchiveOffsetOf4) +
          " -> 0x800AB9F0 (44612 exact bytes) is accepted unchecked",
      "published OVL230 generation",
      " as [000AB9F0,000B6834)",
      "retired OVL226 generation",
      "OVL229 read at LBA " + std::to_string(a + kArchiveOffsetOf3) +
          " -> 0x800A0CB8 (34388 exact bytes) is accepted unchecked",
      "published OVL229 generation",
      " as [000A0CB8,000A930C)",
      "retired OVL229 generation",
      "retired OVL230 generation",
      "accepted OVL226 read at LBA " + std::to_string(a + kArchiveOffsetOf2) +
          " -> 0x800A0CB8 (44216 exact bytes), identity " + image2,
      "published OVL226 generation",
      "delivered libcd read-completion callback 4 -> 0x80032110",
  };
  const std::vector<long> at = inOrder(log.all(), order);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_GE(at[i], 0) << order[i] << "\n" << log.all();
  EXPECT_EQ(log.count("retired OVL230"), 1);
  // The generation grows each time the same image is published again.
  std::vector<unsigned long> generations;
  const std::regex published(R"(published OVL226 generation (\d+))");
  const std::string all = log.all();
  for (auto it = std::sregex_iterator(all.begin(), all.end(), published); it != std::sregex_iterator(); ++it) {
    generations.push_back(std::stoul((*it)[1]));
  }
  ASSERT_EQ(generations.size(), 2u);
  EXPECT_GT(generations[1], generations[0]);
  const auto& slots = title().discRead.overlays();
  EXPECT_TRUE(slots.slot(1).active);
  EXPECT_FALSE(slots.slot(2).active);
  EXPECT_FALSE(slots.slot(3).active);
}

// A read at image 2's place and size must use the loader callback, its load address
// and mode 0x80; any other read completes as an ordinary one.
TEST_F(TitleLayer, AnOverlayReadMustMatchItsDescriptor) {
  s->step();
  const std::uint32_t a = archiveLba();
  struct Case {
    const char* what;
    tvl::CompletedDiscRead read;
    bool loaderCallback;
    bool accepted;
  };
  const Case cases[] = {
      {"mode 0", {a + kArchiveOffsetOf2, 22, 0x800A0CB8, 0x00}, true, false},
      {"elsewhere", {a + kArchiveOffsetOf2, 22, 0x800A0000, 0x80}, true, false},
      {"no loader callback", {a + kArchiveOffsetOf2, 22, 0x800A0CB8, 0x80}, false, false},
      {"21 sectors: not the image", {a + kArchiveOffsetOf2, 21, 0x800A0CB8, 0x00}, true, true},
      {"outside the archive's images", {a + 7, 22, 0x800A0CB8, 0x00}, true, true},
  };
  for (const Case& c : cases) {
    tvl::OverlayImageOwner owner(tvl::kDemoOverlayDescriptors, a);
    const int said = log.count("unexpected destination, mode, or callback");
    EXPECT_EQ(owner.observeCompletedRead(core(), c.read, c.loaderCallback), c.accepted) << c.what;
    EXPECT_FALSE(owner.pending().has_value()) << c.what;
    EXPECT_EQ(log.count("SKOV03 read used unexpected destination, mode, or callback"), said + (c.accepted ? 0 : 1))
        << c.what;
  }
  // Bytes that are not the image's: its identity differs.
  tvl::OverlayImageOwner owner(tvl::kDemoOverlayDescriptors, a);
  core().mem_w32(0x800A0CB8, 0x12345678, psx::cpu::ExecutableWriteSource::debugger);
  EXPECT_FALSE(owner.observeCompletedRead(core(), {a + kArchiveOffsetOf2, 22, 0x800A0CB8, 0x80}, true));
  EXPECT_TRUE(log.contains("SKOV03 read content identity")) << log.all();
}

// The frame driver keeps the guest's registers around a DrawSync callback it delivers.
TEST_F(TitleLayer, ADeliveredDrawSyncCallbackKeepsTheRegisters) {
  for (int i = 0; i < 3; ++i) s->step();
  const std::uint32_t callback = core().mem_r32(0x8008AD8C);
  ASSERT_GE(callback, 0x80010000u);
  core().regs[kA0] = 0x11111111;
  core().regs[kS0] = 0x22222222;
  core().regs[kRa] = 0x8003CEB4;
  const auto before = core().regs;
  const std::uint32_t runs = status(*game, DEMO_STATUS_DRAWSYNC);
  tvl::FrameCallbackOwner::dispatchPreservingContext(core(), callback, "DrawSyncCallback");
  EXPECT_EQ(core().regs, before);
  EXPECT_EQ(status(*game, DEMO_STATUS_DRAWSYNC), runs + 1);
  // Address 0 is no callback.
  tvl::FrameCallbackOwner::dispatchPreservingContext(core(), 0, "DrawSyncCallback");
  EXPECT_EQ(status(*game, DEMO_STATUS_DRAWSYNC), runs + 1);
}

// From frame 17 the race's frames draw from the draw point into the frame-timing call
// and finish in their suffix; each step still draws one frame and delivers its
// DrawSync callback.
TEST_F(TitleLayer, RaceFramesDrawBeforeTheirFrameTimingAndFinishInTheirSuffix) {
  for (int i = 0; i < 30; ++i) s->step();
  EXPECT_EQ(status(*game, DEMO_STATUS_FIELDS), 20u);
  EXPECT_EQ(status(*game, DEMO_STATUS_DRAWSYNC), 20u);
  EXPECT_FALSE(driver().suffix().isPending());
  const std::uint32_t state = core().mem_r32(core().regs[kGp] + 0x340);
  EXPECT_EQ(core().mem_r32(state + 0x256C) & 0x1000u, 0x1000u);
  EXPECT_EQ(core().regs[psx::cpu::kRa], 0x8003CEB4u) << "the suffix returned to the main loop";
}

// A shutdown asked for in the race: the main loop calls the display shutdown from
// 0x8003CF28; its VSync bridge runs the routine as written (which marks the request
// done) and continues at 0x8003CF38 with a0 = 30 into VSync, the step's boundary.
// The next step runs a race frame again.
TEST_F(TitleLayer, TheShutdownRunsThroughItsVSyncBridgeIntoTheFieldBoundary) {
  for (int i = 0; i < 30; ++i) s->step();
  const std::uint64_t fence = game->presentationFence();
  const std::uint32_t frames = status(*game, DEMO_STATUS_FIELDS);
  core().mem_w32(DEMO_CONTROL + DEMO_CONTROL_SHUTDOWN, 1, psx::cpu::ExecutableWriteSource::debugger);
  s->step();
  EXPECT_EQ(core().mem_r32(DEMO_CONTROL + DEMO_CONTROL_SHUTDOWN), 2u) << "the routine ran";
  EXPECT_EQ(core().regs[kA0], 0x1Eu) << "the bridge's argument reached VSync";
  EXPECT_EQ(game->presentationFence(), fence + 1);
  EXPECT_EQ(status(*game, DEMO_STATUS_FIELDS), frames) << "no frame drawn in the shutdown's step";
  s->step();
  EXPECT_EQ(game->presentationFence(), fence + 2);
  EXPECT_EQ(status(*game, DEMO_STATUS_FIELDS), frames + 1);
}

// The level-load request at 0x8003CFC0, called as a level warp calls it, asks for the
// level; the next frame loads it, and that frame is a cut (the level word changed).
TEST_F(TitleLayer, TheLevelLoadRequestLoadsTheLevelAtTheNextFrame) {
  for (int i = 0; i < 30; ++i) s->step();
  const std::uint32_t gp = core().regs[kGp];
  const std::uint32_t state = core().mem_r32(gp + 0x340);
  EXPECT_EQ(core().mem_r32(gp + 0x188), 3u) << "a race";
  EXPECT_EQ(core().mem_r32(gp + 0x18C), 0xFFFFFFFFu) << "no load pending";
  EXPECT_EQ(core().mem_r32(state + 0x1A10), 0u);
  const auto before = core().regs;
  core().regs[kA0] = 5;
  core().regs[kRa] = 0x8003CEB4;
  tvl::guest::callToReturn(core(), 0x8003CFC0, "TVL level warp");
  core().regs = before;
  EXPECT_EQ(core().mem_r32(gp + 0x18C), 5u);
  s->step();
  EXPECT_EQ(core().mem_r32(state + 0x1A10), 5u);
  EXPECT_EQ(core().mem_r32(gp + 0x18C), 0xFFFFFFFFu);
  EXPECT_TRUE(catalog->runtime(0).sealedFrameIsCut(core()));
  s->step();
  EXPECT_FALSE(catalog->runtime(0).sealedFrameIsCut(core()));
}

// A level warp armed during the race is applied before the next frame's logic, which
// then loads the level; that frame is a cut.
TEST_F(TitleLayer, AnArmedLevelWarpLoadsItsLevelInTheNextFrame) {
  for (int i = 0; i < 30; ++i) s->step();
  const std::uint32_t state = core().mem_r32(core().regs[kGp] + 0x340);
  EXPECT_EQ(driver().armWarp(5), "ok: warp armed for level 0x5");
  s->step();
  EXPECT_FALSE(driver().warp().armed());
  EXPECT_EQ(core().mem_r32(state + 0x1A10), 5u);
  EXPECT_EQ(core().mem_r32(core().regs[kGp] + 0x18C), 0xFFFFFFFFu);
  EXPECT_TRUE(catalog->runtime(0).sealedFrameIsCut(core()));
  EXPECT_TRUE(log.contains("level 0x5 requested")) << log.all();
}

// CdSync answers 2 and clears the 8-byte result buffer when one is given.
TEST_F(TitleLayer, CdSyncClearsItsResultBuffer) {
  const std::uint32_t buffer = 0x80100000;
  for (std::uint32_t i = 0; i < 12; ++i) core().mem_w8(buffer + i, 0xAA, psx::cpu::ExecutableWriteSource::debugger);
  core().regs[kA1] = 0;
  core().regs[kV0] = 7;
  tvl::cdSync(core());
  EXPECT_EQ(core().regs[kV0], 2u);
  EXPECT_EQ(core().mem_r8(buffer), 0xAAu);
  core().regs[kA1] = buffer;
  tvl::cdSync(core());
  EXPECT_EQ(core().regs[kV0], 2u);
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(core().mem_r8(buffer + i), 0u) << i;
  EXPECT_EQ(core().mem_r8(buffer + 8), 0xAAu);
}

// Armed at frame f the deadline is f + 240: a poll at that frame still waits (the
// poll counted), one frame later the queue has failed.
TEST_F(TitleLayer, TheGpuWaitFailsAfter240Frames) {
  s->step();
  const std::uint32_t f = game->timing.frameCount();
  tvl::gpuTimeoutArm(core());
  EXPECT_EQ(core().regs[kV0], f + 240);
  EXPECT_EQ(core().mem_r32(0x8008AEBC), f + 240);
  EXPECT_EQ(core().mem_r32(0x8008AEC0), 0u);
  for (int i = 0; i < 240; ++i) game->timing.frameTick();
  core().regs[kV0] = 9;
  tvl::gpuTimeoutCheck(core());
  EXPECT_EQ(core().regs[kV0], 0u);
  EXPECT_EQ(core().mem_r32(0x8008AEC0), 1u);
  game->timing.frameTick();
  const std::string expected = "native GPU queue failed to drain: field=" + std::to_string(f + 241) +
                               " deadline=" + std::to_string(f + 240) + " polls=1";
  EXPECT_DEATH(
      {
        logToStderr();
        tvl::gpuTimeoutCheck(core());
      },
      expected);
}

TEST_F(TitleLayer, TheGpuWaitFailsAtItsPollLimit) {
  s->step();
  tvl::gpuTimeoutArm(core());
  core().mem_w32(0x8008AEC0, 0xF0001, psx::cpu::ExecutableWriteSource::debugger);
  EXPECT_DEATH(
      {
        logToStderr();
        tvl::gpuTimeoutCheck(core());
      },
      "polls=983041");
}

// The overlay identity is 64-bit FNV-1a from its standard offset basis.
// The owners journal names the decompiler command of a row in the boot executable:
// the title's short identifier and its executable path; the title names no other image.
TEST_F(TitleLayer, TheOwnersJournalNamesTheBootExecutablesDecompilerCommand) {
  const std::uint32_t text = game->title->textAddress;
  const std::optional<psx::cpu::ImageIdentity> image = core().imageCatalog().resolve(text + 0x100);
  ASSERT_TRUE(image.has_value());
  psx::present::OwnerRow row;
  row.image = *image;
  row.function = text + 0x80;
  row.block = text + 0x100;
  const std::optional<std::string> command = game->ownerJournal.decompCommand(core(), row);
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(*command, fmt::format("uv run --frozen python external/varnelt/tools/decomp_pipeline.py --image-name 'tvl' "
                                  "--image 'QVXD_517.08' --target 0x{:08X} --function-at 0x{:08X} "
                                  "--out 'env-assets/decomp/tvl'",
                                  text + 0x80, text + 0x100));
  const std::optional<psx::game::DecompImage> other =
      game->runtime.debugMenu().decompImage(core(), "an overlay", false);
  EXPECT_FALSE(other.has_value());
}

TEST(OverlayIdentity, IsFnv1a64) {
  struct Case {
    std::string bytes;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"", 0xCBF29CE484222325ull},
      {"a", 0xAF63DC4C8601EC8Cull},
      {"foobar", 0x85944171F73967E8ull},
  };
  for (const Case& c : cases) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    EXPECT_EQ(tvl::contentHash({data, c.bytes.size()}), c.hash) << '"' << c.bytes << '"';
  }
}

TEST(SceneCut, CutsAtTheFirstFrameAndAtAnyChange) {
  struct Case {
    tvl::SceneIdentity seen;
    bool cut;
  };
  const Case cases[] = {
      {{1, 0, false}, true},    // the first frame
      {{1, 0, false}, false},   // unchanged
      {{1, 0, true}, true},     // only the flag
      {{1, 0, true}, false},    //
      {{1, 5, true}, true},     // the sub-scene
      {{226, 5, true}, true},   // the scene word
      {{226, 5, true}, false},  //
  };
  tvl::SceneCut cut;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    cut.observe(cases[i].seen);
    EXPECT_EQ(cut.isCut(), cases[i].cut) << "frame " << i;
  }
}

// With no game state the identity is the scene word alone.
TEST_F(TitleLayer, TheSceneIdentityWithoutAGameState) {
  s->step();
  core().regs[kGp] = 0x80100000;
  core().mem_w32(0x80100000 + 0x188, 42, psx::cpu::ExecutableWriteSource::debugger);
  core().mem_w32(0x80100000 + 0x340, 0, psx::cpu::ExecutableWriteSource::debugger);
  EXPECT_EQ(tvl::SceneCut::read(core()), (tvl::SceneIdentity{42, 0, false}));
  core().mem_w32(0x80100000 + 0x340, 0x80101000, psx::cpu::ExecutableWriteSource::debugger);
  core().mem_w32(0x80101000, 1u << 30, psx::cpu::ExecutableWriteSource::debugger);
  core().mem_w32(0x80101000 + 0x1A10, 7, psx::cpu::ExecutableWriteSource::debugger);
  EXPECT_EQ(tvl::SceneCut::read(core()), (tvl::SceneIdentity{42, 7, true}));
}

using TitleLayerDeathTest = TitleLayer;

TEST_F(TitleLayerDeathTest, AnOwnerReachedFromAnotherReturnAddressStops) {
  s->step();
  core().regs[kRa] = 0x80012345;
  EXPECT_DEATH(
      {
        logToStderr();
        tvl::FrameDriver::frameTimingOwner(core());
      },
      "frame timing owner reached from 0x80012345; expected exact retail return 0x8003785C");
  EXPECT_DEATH(
      {
        logToStderr();
        tvl::FrameDriver::publishMeasuredProjection(core());
      },
      "projection owner reached from unmeasured return 0x80012345; expected one of "
      "0x80024CD4/0x8003BD34/0x8003F5C8");
}

TEST_F(TitleLayerDeathTest, AStepOutOfSequenceStops) {
  s->step();
  s->step();
  const std::uint32_t last = game->timing.logicFrame();
  EXPECT_DEATH(
      {
        logToStderr();
        driver().stepFrame(core(), last + 2);
      },
      "non-sequential frame " + std::to_string(last + 2) + " requested after frame " + std::to_string(last));
  EXPECT_DEATH(
      {
        logToStderr();
        driver().stepFrame(core(), last);
      },
      "non-sequential frame " + std::to_string(last) + " requested after frame " + std::to_string(last));
}

// The frame's logic ended in the frame-timing call (return 0x8003785C) while its draw
// stays pending with no DrawSync callback to end it: the suffix cannot run.
TEST_F(TitleLayerDeathTest, AFrameSuffixStillWaitingAfterFourFieldsStops) {
  s->step();
  const std::uint32_t state = core().mem_r32(core().regs[kGp] + 0x340);
  ASSERT_NE(state, 0u);
  EXPECT_DEATH(
      {
        logToStderr();
        core().mem_w32(0x8008AD8C, 0, psx::cpu::ExecutableWriteSource::debugger);
        core().regs[kRa] = 0x8003785C;
        core().regs[20] = 0x80100000;  // s4: where the caller keeps the timing result
        tvl::FrameDriver::frameTimingOwner(core());
        core().mem_w8(state + 0x1D30, 1, psx::cpu::ExecutableWriteSource::debugger);
        s->step();
      },
      "the frame suffix still waits after [0-9]+ fields \\(countdown 0, DrawSync pending 1, pc 0x");
}

// Native routines bound at guest addresses of the boot executable: the title's SDK
// routines and leaves for any executable, the demo's two movie routines only for the
// demo's own. A demo executable with its last byte changed is not the demo's: nothing
// is bound where the demo has its movie routines, and the program runs on all the same.
class ExecutableBindings : public tvl::test::SkeletonSession {};

TEST_F(ExecutableBindings, OnlyTheDemosOwnExecutableHasTheDemosRoutinesBound) {
  // VSync, SetGeomOffset, SetGeomScreen, CdReadSync, the libcd command routine, the GPU
  // timeout's arm and check, CdRead with its completion callback, CdSync.
  const std::uint32_t title[] = {0x80075350, 0x8007782C, 0x8007781C, 0x800770AC, 0x8007BC38,
                                 0x800750A8, 0x800750DC, 0x80076F10, 0x8007B6F0};
  const std::uint32_t demo[] = {0x80076F40, 0x80076F48};
  struct Case {
    const char* what;
    bool changed;
  };
  for (const Case c : {Case{"the demo's own executable", false}, Case{"its last byte changed", true}}) {
    SCOPED_TRACE(c.what);
    psx::host::TitleAvailability other = availability;
    ASSERT_FALSE(other.bytes.empty());
    if (c.changed) other.bytes.back() ^= 0x5A;
    psx::host::TitleSession s(*catalog, other, psx::host::TitleSession::Role::primary, false, services);
    ASSERT_TRUE(s.boot()) << log.all();
    Game& game = *s.game();
    EXPECT_EQ(tvl::session(game.core).demoExecutable, !c.changed);
    for (std::uint32_t a : title) EXPECT_NE(game.platformHle.lookup(a), nullptr) << fmt::format("0x{:08X}", a);
    for (std::uint32_t a : demo) {
      EXPECT_EQ(game.platformHle.lookup(a) != nullptr, !c.changed) << fmt::format("0x{:08X}", a);
    }
    EXPECT_EQ(game.platformHle.count(), std::size(title) + (c.changed ? 0 : std::size(demo))) << "nothing else";
    for (int i = 0; i < 30; ++i) s.step();
    EXPECT_EQ(status(game, DEMO_STATUS_FIELDS), 20u) << "the program's frames run either way";
  }
}

TEST(TitleRuntimeDeathTest, OwnersRefuseACoreOfAnotherRuntime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  class OtherRuntime final : public psx::game::GameRuntime {
   public:
    void registerOverrides(Game&) override {}
    const psx::game::TitleDebugMenu& debugMenu() const override { return menu; }
    psx::game::TitleDebugMenu menu;
  };
  EXPECT_DEATH(
      {
        logToStderr();
        OtherRuntime other;
        Core core(other);
        tvl::Runtime::from(core);
      },
      "a TVL owner ran on a core with no TVL runtime");
  EXPECT_DEATH(
      {
        logToStderr();
        OtherRuntime other;
        Core core(other);
        tvl::session(core);
      },
      "a TVL owner reached a Core whose Game has no TVL session");
}

// The program on the skeleton disc, headless, to its run-end report, with the
// override differential on the two owners that are leaves of the frame.
TEST_F(Program, RunsTheSkeletonWithEveryOwnerAndTheOverrideDifferential) {
  const Outcome r = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC},
                                {"VARNELT_NATIVE_FRAMES", "60"},
                                {"VARNELT_OVERRIDE_DIFF", "0x8004B3A4,0x8008044C"}});
  ASSERT_TRUE(r.result.exited) << "signal " << r.result.status << "\n" << r.log;
  EXPECT_EQ(r.result.status, 0) << r.log;
  const std::vector<std::string> order = {
      "[override-diff] ARMED for 2 selector(s)",
      "[session] TVL: Tarvolo (QVXD_517.08) booted",
      "[tvl-overlay] HOARDPK.DAT located at LBA",
      "[wide] TVL widescreen owner resolved",
      "[tvl-overlay] published OVL226 generation",
      "[tvl-disc] delivered libcd read-completion callback 4 -> 0x80032110",
      "[session] TVL: Tarvolo reached its run budget of 60 step(s)",
      "[runtime] run complete: product_steps=60 presentation_fences=60",
      "summary DMA callback registration owner @0x8008044C: 1 call(s) seen, 1 sampled: 1 match, 0 mismatch, 0 "
      "incomparable",
      // 50 frames query the timing, the 33 race frames (17 to 49) also end their logic in it;
      // sampled: the first 16 calls and the 64th.
      "summary frame timing owner @0x8004B3A4: 83 call(s) seen, 17 sampled: 17 match, 0 mismatch, 0 incomparable",
      "[override-diff] summary: 2 selector(s), 2 override key(s) called, 0 failure(s)",
  };
  const std::vector<long> at = inOrder(r.log, order);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_GE(at[i], 0) << order[i] << "\n" << r.log;
}

}  // namespace
