// In-between frames on the title skeleton: its race frames span two display fields
// (the cadence word), the title's replay re-runs the draw section before each draw
// with the moving instance blended half way, and the in-between record shows it at
// the midpoint of its two drawn places. Every replay leaves the machine as it found
// it; every refusal logs its warning and leaves the interval as drawn.
//
// Expected values follow from the skeleton: the mover (instance 4, a pure red
// 24-pixel square, unturned) stands at x = 40 + 6 * (frame mod 40), y = 150 in each
// frame, so half way between frames k - 1 and k its top left corner lies at
// x = 40 + 6k - 3 - 12, y = 138.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "demo/demo_abi.h"
#include "game/title.h"
#include "game/title_runtime.h"
#include "runtime/psx/core/executable_write.h"
#include "runtime/psx/core/registers.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/platform/image_write.h"
#include "runtime/psx/present/replay_frame.h"
#include "runtime/psx/state/machine_state.h"
#include "tests/game/skeleton_session.h"

namespace {

using psx::present::DrawPrimitive;
using psx::present::FrameRecord;
using psx::present::ReplayFrame;

constexpr std::uint32_t kMoverColour = 0x0000FF;  // GP0 colour: red in the low byte
constexpr std::uint32_t kRaceStep = 27;

// The whole guest-visible machine: RAM, scratchpad, registers, coprocessor 0, GTE,
// the DMA registers, the GPU's status and the record in progress.
struct MachineImage {
  std::vector<std::uint8_t> ram, scratchpad;
  decltype(Core::regs) regs{};
  decltype(Core::cop0) cop0{};
  GteRawState gte{};
  std::vector<std::uint8_t> gpu;
  psx::frame::CpuTicks ticks{};
  std::size_t entries = 0;
  std::uint64_t field = 0;

  static MachineImage of(Game& game) {
    Core& core = game.core;
    MachineImage m;
    m.ram.assign(core.ram(), core.ram() + Core::kRamSize);
    m.scratchpad.assign(core.scratchpad(), core.scratchpad() + Core::kScratchpadSize);
    m.regs = core.regs;
    m.cop0 = core.cop0;
    m.gte = core.gte.saveRaw();
    m.gpu = core.gpuDevice().saveState();
    m.ticks = game.timing.emulatedCpuTicks();
    m.entries = core.gpuDevice().tap().record().entries.size();
    m.field = game.timing.displayField().field;
    return m;
  }
  void expectSame(const MachineImage& o) const {
    const auto firstDiff = std::mismatch(ram.begin(), ram.end(), o.ram.begin()).first;
    EXPECT_TRUE(firstDiff == ram.end()) << "RAM differs at 0x" << std::hex << (firstDiff - ram.begin());
    EXPECT_EQ(scratchpad, o.scratchpad);
    EXPECT_EQ(regs, o.regs);
    EXPECT_EQ(cop0, o.cop0);
    EXPECT_TRUE(std::equal(std::begin(gte.regs), std::end(gte.regs), std::begin(o.gte.regs))) << "GTE registers";
    EXPECT_TRUE(gpu == o.gpu) << "the GPU's state";
    EXPECT_TRUE(ticks == o.ticks) << "the emulated time";
    EXPECT_EQ(entries, o.entries) << "the record in progress";
    EXPECT_EQ(field, o.field);
  }
};

class InBetweens : public tvl::test::SkeletonSession {
 protected:
  void SetUp() override {
    s = session();
    ASSERT_TRUE(s->boot()) << log.all();
    game = s->game();
    game->mods.fps60 = 1;
    game->core.mem_w32(DEMO_CONTROL + DEMO_CONTROL_CADENCE, 2, psx::cpu::ExecutableWriteSource::debugger);
  }
  Core& core() { return game->core; }
  ReplayFrame& replay() { return *catalog->runtime(0).replayFrame(core()); }
  const tvl::DrawSection& section() { return tvl::session(core()).drawReplay.section(); }
  // The newest two sealed records.
  std::pair<const FrameRecord*, const FrameRecord*> newestTwo() {
    std::vector<const FrameRecord*> sealed;
    for (const auto& s : game->framePresenter.ring()) {
      if (s.record != nullptr) sealed.push_back(s.record);
    }
    std::sort(sealed.begin(), sealed.end(), [](auto* a, auto* b) { return a->number < b->number; });
    if (sealed.size() < 2) return {nullptr, nullptr};
    return {sealed[sealed.size() - 2], sealed.back()};
  }
  std::span<const std::uint16_t> vram() { return core().gpuDevice().vram(); }
  // The record's fills and untextured polygons drawn over a copy of VRAM; the
  // picture of the frame's buffer (y 0 or 240).
  psx::gpu::RgbPicture redrawn(const FrameRecord& record) {
    psx::gpu::GpuDevice gpu;
    gpu.loadImage({0, 0, psx::gpu::kVramWidth, psx::gpu::kVramHeight}, vram(), 0);
    const psx::gpu::Gp0Origin origin{0, 0, 0, {}};
    const auto send = [&](std::uint32_t word) { gpu.gp0(word, origin); };
    const auto at = [](std::int32_t x, std::int32_t y) {
      return (static_cast<std::uint32_t>(y & 0x7FF) << 16) | static_cast<std::uint32_t>(x & 0x7FF);
    };
    std::int32_t top = 0;
    for (const psx::present::Entry& e : record.entries) {
      if (const auto* fill = std::get_if<psx::present::VramFill>(&e)) {
        send(0x02000000 | (fill->colour & 31) << 3 | ((fill->colour >> 5) & 31) << 11 | ((fill->colour >> 10) & 31) << 19);
        send(at(fill->x, fill->y));
        send(at(fill->width, fill->height));
        top = fill->y;
        continue;
      }
      const auto* p = std::get_if<DrawPrimitive>(&e);
      if (p == nullptr || p->textured || p->kind != psx::present::PrimitiveKind::polygon) continue;
      send(0xE3000000 | (static_cast<std::uint32_t>(p->state.areaTop) & 0x3FF) << 10 |
           (static_cast<std::uint32_t>(p->state.areaLeft) & 0x3FF));
      send(0xE4000000 | (static_cast<std::uint32_t>(p->state.areaBottom) & 0x3FF) << 10 |
           (static_cast<std::uint32_t>(p->state.areaRight) & 0x3FF));
      send(0xE5000000);
      const bool four = p->vertexCount == 4;
      const auto colour = [](const psx::present::RecordVertex& v) {
        return std::uint32_t{v.r} | std::uint32_t{v.g} << 8 | std::uint32_t{v.b} << 16;
      };
      send((four ? 0x28000000u : 0x20000000u) | (p->gouraud ? 0x10000000u : 0u) | colour(p->vertices[0]));
      for (std::uint32_t i = 0; i < (four ? 4u : 3u); ++i) {
        if (i > 0 && p->gouraud) send(colour(p->vertices[i]));
        send(at(p->vertices[i].x, p->vertices[i].y));
      }
    }
    return gpu.picture({0, top, 320, 240}, false);
  }
  static const DrawPrimitive* mover(const FrameRecord& record) {
    for (const psx::present::Entry& e : record.entries) {
      const auto* p = std::get_if<DrawPrimitive>(&e);
      if (p != nullptr && p->vertexCount == 4 && !p->gouraud && p->vertices[0].r == 0xFF && p->vertices[0].g == 0 &&
          p->vertices[0].b == 0) {
        return p;
      }
    }
    return nullptr;
  }
  // The frame the skeleton drew last.
  std::uint32_t lastFrame() { return core().mem_r32(DEMO_STATUS + DEMO_STATUS_FIELDS) - 1; }
  // Puts a guest instruction in place of another and tells the recompiler.
  void patch(std::uint32_t address, std::uint32_t word) { poke(address, word); }
  void poke(std::uint32_t address, std::uint32_t word) {
    core().mem_w32(address, word, psx::cpu::ExecutableWriteSource::debugger);
  }
  // One replay outside the frame driver, two fields after the last draw: the
  // ordering table cleared as the frame's logic clears it, then the draw section
  // runs again from the words that logic left.
  void clearOrderingTable() {
    const std::uint32_t ot = core().mem_r32(core().mem_r32(tvl::draw::kContextWord) + tvl::draw::kContextOrderingTable);
    poke(ot, 0x00FFFFFF);
    for (std::uint32_t i = 1; i < 1024; ++i) poke(ot + 4 * i, (ot + 4 * (i - 1)) & 0x00FFFFFF);
  }
  void twoFieldsAfterTheLastDraw() {
    while (game->timing.displayField().field < *replay().lastDrawField() + 2u) {
      ASSERT_TRUE(game->timing.advanceDisplayFields({1, 1}, 59940));
    }
  }
  void replayNow() { replay().beforeDraw(core(), *game); }

  std::unique_ptr<psx::host::TitleSession> s;
  Game* game = nullptr;
};

TEST_F(InBetweens, RaceFramesSpanTwoFieldsAndEachIntervalIsReplayedAtAHalf) {
  for (std::uint32_t step = 1; step < kRaceStep + 2; ++step) s->step();
  const std::uint64_t before = game->timing.displayField().field;
  const auto replayed = replay().counters()[ReplayFrame::intervalsReplayed];
  for (int i = 0; i < 6; ++i) s->step();
  EXPECT_EQ(game->timing.displayField().field - before, 12u) << "two fields a step";
  EXPECT_EQ(replay().counters()[ReplayFrame::intervalsReplayed] - replayed, 6u);
  EXPECT_EQ(replay().counters()[ReplayFrame::intervalsRefused], 0u) << log.all();
  EXPECT_GE(game->framePresenter.counters().inBetweens, 6u);
  EXPECT_FALSE(device.faultLatched);
}

TEST_F(InBetweens, TheInBetweenShowsTheMoverAtTheMidpointOfItsTwoDrawnPlaces) {
  for (std::uint32_t step = 1; step < kRaceStep + 8; ++step) s->step();
  const auto [previous, shown] = newestTwo();
  ASSERT_NE(shown, nullptr);
  const std::uint32_t k = lastFrame();
  ASSERT_GT(k % 40, 0u) << "not at the wrap";
  const DrawPrimitive* drawn = mover(*shown);
  const DrawPrimitive* before = mover(*previous);
  ASSERT_NE(drawn, nullptr);
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(drawn->vertices[0].x, static_cast<std::int32_t>(40 + 6 * (k % 40) - 12));
  EXPECT_EQ(before->vertices[0].x, static_cast<std::int32_t>(40 + 6 * (k % 40) - 6 - 12));

  const FrameRecord* between = replay().at(*shown, *previous, 1, vram());
  ASSERT_NE(between, nullptr) << log.all();
  EXPECT_EQ(between->number, shown->number);
  const DrawPrimitive* half = mover(*between);
  ASSERT_NE(half, nullptr);
  const std::int32_t x = static_cast<std::int32_t>(40 + 6 * (k % 40) - 3 - 12);
  // The draw offset of the frame's buffer moves y by 240 on odd frames.
  const std::int32_t y = static_cast<std::int32_t>(138 + 240 * (k & 1));
  EXPECT_EQ(drawn->vertices[0].y, y);
  const std::int32_t corners[4][2] = {{x, y}, {x + 24, y}, {x, y + 24}, {x + 24, y + 24}};
  for (int v = 0; v < 4; ++v) {
    EXPECT_EQ(half->vertices[v].x, corners[v][0]) << "vertex " << v;
    EXPECT_EQ(half->vertices[v].y, corners[v][1]) << "vertex " << v;
  }
  EXPECT_EQ(between->entries.size(), shown->entries.size()) << "the same packets, blended";
  EXPECT_EQ(replay().at(*shown, *previous, 1, vram()), between) << "assembled once";
  EXPECT_EQ(replay().at(*shown, *previous, 2, vram()), nullptr) << "a two-field interval has one position";
  // The section remembers the two ordering tables it builds into, one per buffer.
  const std::vector<std::uint32_t> heads = {std::min(section().older(), section().newer()),
                                            std::max(section().older(), section().newer())};
  EXPECT_EQ(heads, (std::vector<std::uint32_t>{0x80120FFC, 0x80121FFC}));
}

// The in-between record and the two drawn ones redrawn on a private GPU (fills and
// untextured polygons: the background, the cube and the instances), each picture
// written as a PNG (to TVL_TEST_PICTURES when set, to look at); in the pictures the
// mover's red square lies at 6k - 6, 6k - 3 and 6k past x = 28.
TEST_F(InBetweens, ThePicturesShowTheMoverHalfWay) {
  for (std::uint32_t step = 1; step < kRaceStep + 8; ++step) s->step();
  const auto [previous, shown] = newestTwo();
  ASSERT_NE(shown, nullptr);
  const FrameRecord* between = replay().at(*shown, *previous, 1, vram());
  ASSERT_NE(between, nullptr);
  const std::uint32_t k = lastFrame();
  const char* dir = std::getenv("TVL_TEST_PICTURES");
  const std::string out = dir != nullptr ? dir : home.path().string();
  const std::pair<const FrameRecord*, std::int32_t> pictures[] = {
      {previous, static_cast<std::int32_t>(6 * (k % 40) - 6)},
      {between, static_cast<std::int32_t>(6 * (k % 40) - 3)},
      {shown, static_cast<std::int32_t>(6 * (k % 40))}};
  const char* names[] = {"drawn-before", "in-between", "drawn"};
  for (int i = 0; i < 3; ++i) {
    const psx::gpu::RgbPicture picture = redrawn(*pictures[i].first);
    const std::string path = out + "/" + names[i] + ".png";
    EXPECT_TRUE(psx::debug::writeImageRgb24(path.c_str(), picture.rgb.data(), picture.width, picture.height));
    // The red square's columns on the mover's row (y = 150).
    std::int32_t left = -1, right = -1;
    for (std::int32_t x = 0; x < picture.width; ++x) {
      const std::uint8_t* px = &picture.rgb[(150 * static_cast<std::size_t>(picture.width) + x) * 3];
      if (px[0] >= 0xF0 && px[1] == 0 && px[2] == 0) {
        if (left < 0) left = x;
        right = x;
      }
    }
    EXPECT_EQ(left, 28 + pictures[i].second) << names[i];
    EXPECT_EQ(right, 28 + pictures[i].second + 23) << names[i];
  }
}

// The demo's sine (Bhaskara's rational form over a half circle of 2048 steps) as its
// draw code computes it in 32-bit integers.
std::int32_t demoSin(std::int32_t angle) {
  angle &= 4095;
  const std::int32_t sign = angle >= 2048 ? -1 : 1;
  const std::int32_t a = angle & 2047;
  const std::int32_t p = (a * (2048 - a)) >> 8;
  return sign * (16 * 4096 * p / (81920 - 4 * p));
}
std::int32_t demoCos(std::int32_t angle) { return demoSin(angle + 1024); }

struct Place {
  double x = 0, y = 0;
  friend bool operator==(const Place&, const Place&) = default;
};
// Where a vertex lies relative to its frame's drawing offset (the two buffers).
Place relative(const DrawPrimitive& p, const psx::present::RecordVertex& v) {
  return {v.x + double{v.fracX} - p.state.offsetX, v.y + double{v.fracY} - p.state.offsetY};
}
std::vector<Place> spheres(const FrameRecord& record) {
  std::vector<Place> out;
  for (const psx::present::Entry& e : record.entries) {
    const auto* p = std::get_if<DrawPrimitive>(&e);
    if (p != nullptr && p->kind == psx::present::PrimitiveKind::sprite && p->textured && p->spriteWidth == 16) {
      out.push_back(relative(*p, p->vertices[0]));
    }
  }
  return out;
}
// The cube's faces by their colour (gouraud quads, one colour each).
const DrawPrimitive* face(const FrameRecord& record, std::uint32_t colour) {
  for (const psx::present::Entry& e : record.entries) {
    const auto* p = std::get_if<DrawPrimitive>(&e);
    const psx::present::RecordVertex& v = p != nullptr ? p->vertices[0] : psx::present::RecordVertex{};
    if (p != nullptr && p->gouraud && p->vertexCount == 4 && static_cast<std::uint32_t>(v.r | v.g << 8 | v.b << 16) == colour) return p;
  }
  return nullptr;
}

// The orbiting spheres and the cube move by the skeleton's frame counter, which no
// motion track holds: the replay draws them where the later frame has them, and the
// in-between record places each half way from where the earlier frame had it. Sphere
// i of frame f lies at (152 + cos(16f + 683i) * 120 >> 12, 112 + sin(...) * 80 >> 12);
// half way rounds to the nearest pixel, ties to even.
TEST_F(InBetweens, WhatTheDrawCodeAnimatesFromItsFrameCounterMovesHalfWay) {
  for (std::uint32_t step = 1; step < kRaceStep + 8; ++step) s->step();
  const auto [previous, shown] = newestTwo();
  ASSERT_NE(shown, nullptr);
  const FrameRecord* between = replay().at(*shown, *previous, 1, vram());
  ASSERT_NE(between, nullptr) << log.all();
  const std::int32_t k = static_cast<std::int32_t>(lastFrame());
  const auto orbit = [](std::int32_t frame, std::int32_t i) {
    const std::int32_t a = frame * 16 + i * 683;
    return Place{152.0 + ((demoCos(a) * 120) >> 12), 112.0 + ((demoSin(a) * 80) >> 12)};
  };
  const std::vector<Place> before = spheres(*previous), drawn = spheres(*shown), half = spheres(*between);
  const auto holds = [](const std::vector<Place>& places, Place p) {
    return std::find(places.begin(), places.end(), p) != places.end();
  };
  std::size_t moved = 0;
  for (std::int32_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const Place a = orbit(k - 1, i), b = orbit(k, i);
    ASSERT_TRUE(holds(before, a) && holds(drawn, b)) << "the skeleton's orbit";
    const Place mid{std::nearbyint((a.x + b.x) / 2), std::nearbyint((a.y + b.y) / 2)};
    EXPECT_TRUE(holds(half, mid)) << "want (" << mid.x << ", " << mid.y << ") between (" << a.x << ", " << a.y
                                  << ") and (" << b.x << ", " << b.y << ")";
    if (!(mid == a) && !(mid == b)) moved += 1;
  }
  EXPECT_GE(moved, 4u) << "the spheres move about three pixels a frame";
  EXPECT_EQ(half.size(), drawn.size()) << "the player's sprite and the six spheres";

  // Each face both frames show lies at the midpoint of its two drawn places.
  std::size_t faces = 0;
  for (const std::uint32_t colour : {0x4040E0u, 0x40E040u, 0xE04040u, 0x40E0E0u, 0xE0E040u, 0xE040E0u}) {
    const DrawPrimitive *a = face(*previous, colour), *b = face(*shown, colour), *m = face(*between, colour);
    if (a == nullptr || b == nullptr) continue;
    ASSERT_NE(m, nullptr);
    faces += 1;
    for (std::uint32_t v = 0; v < 4; ++v) {
      const Place pa = relative(*a, a->vertices[v]), pb = relative(*b, b->vertices[v]), pm = relative(*m, m->vertices[v]);
      EXPECT_NEAR(pm.x, (pa.x + pb.x) / 2, 1e-3) << "face " << std::hex << colour << " vertex " << v;
      EXPECT_NEAR(pm.y, (pa.y + pb.y) / 2, 1e-3) << "face " << std::hex << colour << " vertex " << v;
    }
  }
  EXPECT_GE(faces, 1u) << "the cube";
}

// A state loaded while in-betweens run: the restored records take numbers that the
// replay's sets already name (the frames drawn since the save), so a set kept across
// the load would splice the other past's replay into the loaded picture. After the
// load no set names a record; the first present shows the loaded record as drawn.
TEST_F(InBetweens, AfterAStateLoadNothingReplayedBeforeItIsShown) {
  for (std::uint32_t step = 1; step < kRaceStep + 6; ++step) s->step();
  psx::state::StateMachine machine = game->stateMachine();
  psx::state::MachineState state(machine);
  std::string error;
  const auto saved = state.capture(error);
  ASSERT_TRUE(saved) << error;
  const std::uint64_t savedRecord = newestTwo().second->number;
  for (int i = 0; i < 2; ++i) s->step();  // sets for the saved record's successors
  ASSERT_NE(replay().setFor(savedRecord), nullptr) << "the saved record's set is still in the ring";
  ASSERT_TRUE(state.restore(*saved, error)) << error;
  for (const auto& sealed : game->framePresenter.ring()) {
    if (sealed.record == nullptr) continue;
    EXPECT_EQ(replay().setFor(sealed.record->number), nullptr) << sealed.record->number;
  }
  EXPECT_EQ(replay().setFor(savedRecord), nullptr);
  const auto shown = replay().counters()[ReplayFrame::inBetweensShown];
  s->step();
  EXPECT_EQ(replay().counters()[ReplayFrame::inBetweensShown], shown) << "no in-between across the load";
  ASSERT_TRUE(game->framePresenter.lastShown().has_value());
  EXPECT_LE(*game->framePresenter.lastShown(), savedRecord + 1) << "a record of the loaded machine";
  // The interval after the next is replayed again.
  for (int i = 0; i < 3; ++i) s->step();
  EXPECT_GT(replay().counters()[ReplayFrame::inBetweensShown], shown) << log.all();
}

TEST_F(InBetweens, AReplayLeavesTheMachineAsItFoundIt) {
  for (std::uint32_t step = 1; step < kRaceStep + 4; ++step) s->step();
  const auto replayed = replay().counters()[ReplayFrame::inBetweensReplayed];
  twoFieldsAfterTheLastDraw();
  clearOrderingTable();
  const MachineImage advanced = MachineImage::of(*game);
  replayNow();
  EXPECT_EQ(replay().counters()[ReplayFrame::inBetweensReplayed], replayed + 1) << log.all();
  MachineImage::of(*game).expectSame(advanced);
}

// Each row breaks the draw section one way, replays it, and expects the refusal's
// warning; the renderer's draw-list fault is never latched, and the machine is
// left as it was.
TEST_F(InBetweens, EveryRefusalLogsItsWarningAndKeepsTheDrawnInterval) {
  for (std::uint32_t step = 1; step < kRaceStep + 4; ++step) s->step();
  struct Row {
    const char* what;
    std::function<void()> arm, disarm;
    const char* warning;
  };
  const std::uint32_t ot = core().mem_r32(core().mem_r32(tvl::draw::kContextWord) + tvl::draw::kContextOrderingTable);
  const std::uint32_t loopLink = ot + 4 * 600;
  const std::uint32_t entry = tvl::native::kDrawPoint;
  const std::uint32_t first = core().mem_r32(entry), second = core().mem_r32(entry + 4);
  const std::vector<Row> rows = {
      {"a chain that returns to itself",
       [&] { poke(loopLink, loopLink & 0xFFFFFF); },
       [&] { poke(loopLink, (loopLink - 4) & 0xFFFFFF); },
       "returns to it after"},
      {"a draw that never returns",
       [&] {
         patch(entry, 0x1000FFFF);  // b .
         patch(entry + 4, 0);
       },
       [&] {
         patch(entry, first);
         patch(entry + 4, second);
       },
       "stopped: budget"},
      {"a draw that writes a GPU port",
       [&] {
         patch(entry, 0x3C081F80);      // lui t0, 0x1F80
         patch(entry + 4, 0xAD001810);  // sw zero, 0x1810(t0)
       },
       [&] {
         patch(entry, first);
         patch(entry + 4, second);
       },
       "reached"},
      {"a driver record that reaches past guest memory",
       [&] { poke(tvl::draw::kDrivers, 0x801FFF00); },
       [&] { poke(tvl::draw::kDrivers, 0x80150000); },
       "is not guest memory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::size_t warned = log.count(row.warning), shownAsDrawn = log.count("shown as drawn");
    const auto refused = replay().counters()[ReplayFrame::intervalsRefused];
    twoFieldsAfterTheLastDraw();
    clearOrderingTable();
    row.arm();
    const MachineImage before = MachineImage::of(*game);
    replayNow();
    MachineImage::of(*game).expectSame(before);
    row.disarm();
    EXPECT_EQ(log.count(row.warning), warned + 1) << log.all();
    // An unsampleable record only ends its table: the interval is replayed without it.
    if (std::string(row.warning) != "is not guest memory") {
      EXPECT_EQ(replay().counters()[ReplayFrame::intervalsRefused], refused + 1);
      EXPECT_EQ(log.count("shown as drawn"), shownAsDrawn + 1) << log.all();
      EXPECT_FALSE(replay().current().complete) << "the interval is shown as drawn";
    }
    EXPECT_FALSE(device.faultLatched);
  }
}

// What jumps between two real frames (by more than a third of the 320 x 240
// display: 106.7 across, 80 down) is shown in the in-between where the earlier
// frame has it, never half way; everything else still moves half way.
class InBetweenJumps : public InBetweens {
 protected:
  struct Interval {
    const FrameRecord *previous = nullptr, *shown = nullptr, *between = nullptr;
  };
  // One more frame drawn; the interval it ends and its in-between.
  Interval step() {
    s->step();
    const auto [previous, shown] = newestTwo();
    Interval out{previous, shown, nullptr};
    if (shown != nullptr && previous != nullptr) out.between = replay().at(*shown, *previous, 1, vram());
    return out;
  }
  // The mover, not at its own wrap, moves on half way (records last until the next step).
  void expectTheMoverHalfWay(const Interval& i) {
    const auto a = square(*i.previous, kMoverColour), b = square(*i.shown, kMoverColour);
    ASSERT_TRUE(a && b);
    if (b->x < a->x) return;
    EXPECT_EQ(square(*i.between, kMoverColour), (Place{a->x + 3, 138}));
  }
  // An instance's flat square by its GP0 colour (red in the low byte); its first
  // corner relative to its frame's drawing offset.
  static std::optional<Place> square(const FrameRecord& record, std::uint32_t colour) {
    for (const psx::present::Entry& e : record.entries) {
      const auto* p = std::get_if<DrawPrimitive>(&e);
      if (p == nullptr || p->vertexCount != 4 || p->gouraud || p->textured) continue;
      const psx::present::RecordVertex& v = p->vertices[0];
      if ((std::uint32_t{v.r} | std::uint32_t{v.g} << 8 | std::uint32_t{v.b} << 16) == colour) return relative(*p, v);
    }
    return std::nullopt;
  }
  // The skeleton's first instance (green, at 40, 90, set once at start): its record.
  std::uint32_t firstInstance() { return core().mem_r32(tvl::draw::kPoolBase); }
  static constexpr std::uint32_t kGreen = 0x00C000;
  static constexpr std::uint32_t kId = 0x18, kTranslation = 0x44;  // the pool's key word, translation x
};

// The mover wraps at every 40th frame: from 40 + 6 x 39 = 274 back to 40 (corners
// 262 and 28). The wrap's in-between has it at 262, the spheres half way.
TEST_F(InBetweenJumps, TheWrappingMoverStandsWhereTheEarlierFrameHasIt) {
  for (std::uint32_t step = 1; step < kRaceStep + 4; ++step) s->step();
  while (lastFrame() % 40 != 39) s->step();
  const Interval wrap = step();
  ASSERT_NE(wrap.between, nullptr) << log.all();
  ASSERT_EQ(lastFrame() % 40, 0u);
  EXPECT_EQ(square(*wrap.previous, kMoverColour), (Place{262, 138}));
  EXPECT_EQ(square(*wrap.shown, kMoverColour), (Place{28, 138}));
  EXPECT_EQ(square(*wrap.between, kMoverColour), (Place{262, 138})) << "not half way across, at 145";
  // The spheres, turned by the frame counter, still move half way.
  const std::vector<Place> before = spheres(*wrap.previous), drawn = spheres(*wrap.shown), half = spheres(*wrap.between);
  ASSERT_EQ(half.size(), drawn.size());
  std::size_t moved = 0;
  for (const Place& m : half) {
    const auto nearest = [&](const std::vector<Place>& in) {
      return *std::min_element(in.begin(), in.end(), [&](Place a, Place b) {
        return std::hypot(a.x - m.x, a.y - m.y) < std::hypot(b.x - m.x, b.y - m.y);
      });
    };
    const Place a = nearest(before), b = nearest(drawn);
    if (a == b) continue;  // the player's sprite
    moved += 1;
    EXPECT_EQ(m, (Place{std::nearbyint((a.x + b.x) / 2), std::nearbyint((a.y + b.y) / 2)}));
  }
  EXPECT_GE(moved, 4u);
}

// A camera cut: the first view's y jumps by 100 (instances are drawn at their place
// less the view's), so every instance rises 100. The in-between keeps the earlier
// view: the mover half way along its own path (x + 3) at its earlier height, the
// green instance where it stood.
TEST_F(InBetweenJumps, ACameraCutKeepsTheEarlierViewWhileTheMoverMovesOn) {
  for (std::uint32_t step = 1; step < kRaceStep + 4; ++step) s->step();
  while (lastFrame() % 40 > 20) s->step();  // far from the mover's own wrap
  poke(tvl::draw::kViews, 0x00640000);       // x 0, y 100
  const Interval cut = step();
  ASSERT_NE(cut.between, nullptr) << log.all();
  const auto before = square(*cut.previous, kMoverColour), after = square(*cut.shown, kMoverColour);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(before->y, 138);
  EXPECT_EQ(after->y, 38);
  EXPECT_EQ(after->x, before->x + 6);
  EXPECT_EQ(square(*cut.between, kMoverColour), (Place{before->x + 3, 138})) << "not at the blended view's 88";
  EXPECT_EQ(square(*cut.between, kGreen), (Place{28, 78}));
  EXPECT_EQ(square(*cut.shown, kGreen), (Place{28, -22}));

  // A view that moves 80 down (not beyond the bound) blends: the mover half way, 40 lower.
  poke(tvl::draw::kViews, 0x00140000);  // y 20
  const Interval pan = step();
  ASSERT_NE(pan.between, nullptr) << log.all();
  EXPECT_EQ(square(*pan.shown, kMoverColour)->y, 118);
  EXPECT_EQ(square(*pan.between, kMoverColour)->y, 78);
}

// A pool slot taken by another object: under the same key word it is a jump (held
// where the earlier frame has it); under a new key it is another object, unpaired,
// and the in-between shows it where the later frame has it. Never half way (128).
TEST_F(InBetweenJumps, APoolSlotTakenAgainIsShownWhereOneFrameHasIt) {
  for (std::uint32_t step = 1; step < kRaceStep + 4; ++step) s->step();
  const std::uint32_t slot = firstInstance();
  const std::uint32_t id = core().mem_r32(slot + kId);
  poke(slot + kTranslation, 240);  // x 40 to 240, the same key
  const Interval same = step();
  ASSERT_NE(same.between, nullptr) << log.all();
  EXPECT_EQ(square(*same.previous, kGreen), (Place{28, 78}));
  EXPECT_EQ(square(*same.shown, kGreen), (Place{228, 78}));
  EXPECT_EQ(square(*same.between, kGreen), (Place{28, 78}));
  expectTheMoverHalfWay(same);

  poke(slot + kId, id + 0x1000);  // another object in the slot, at x 40
  poke(slot + kTranslation, 40);
  const Interval other = step();
  ASSERT_NE(other.between, nullptr) << log.all();
  EXPECT_EQ(square(*other.shown, kGreen), (Place{28, 78}));
  EXPECT_EQ(square(*other.between, kGreen), (Place{28, 78}));
  expectTheMoverHalfWay(other);
}

}  // namespace
