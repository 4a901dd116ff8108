// The machine's GTE: the precise projection FIFO, the depth override, register
// switching between machines and isolated execution.
#include "runtime/psx/cpu/gte.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "runtime/psx/core/geometry.h"
#include "tests/runtime/psx/core/fixture.h"

namespace psx::test {
namespace {

// Both perspective commands are issued with the kSf bit set; every hand-worked projection below
// assumes that form.
constexpr std::uint32_t kRtps = ::gte::kRTPS | ::gte::kSf;
constexpr std::uint32_t kRtpt = ::gte::kRTPT | ::gte::kSf;

std::uint32_t xy(std::int32_t x, std::int32_t y) {
  // y fills the high half and x only the low half; the mask stops a negative x from spilling into
  // y, so xy(-3, 5) is 0x0005FFFD.
  return (static_cast<std::uint32_t>(y) << 16) | (static_cast<std::uint32_t>(x) & 0xFFFF);
}

class GteTest : public CoreFixture {
 protected:
  psx::cpu::Gte& gte() { return core->gte; }

  // Identity rotation, no translation, H = 200, screen centre (160, 120).
  void camera(psx::cpu::Gte& g) {
    // 0x1000 on the diagonal is 1.0 in the rotation matrix's 4.12 fixed point, so the matrix
    // leaves points unrotated; OFX and OFY hold 16.16 fixed point, so the centre is shifted into
    // the integer half.
    g.writeControl(::gte::kRT11RT12, 0x1000);
    g.writeControl(::gte::kRT13RT21, 0);
    g.writeControl(::gte::kRT22RT23, 0x1000);
    g.writeControl(::gte::kRT31RT32, 0);
    g.writeControl(::gte::kRT33, 0x1000);
    g.writeControl(::gte::kOFX, 160u << 16);
    g.writeControl(::gte::kOFY, 120u << 16);
    g.writeControl(::gte::kH, 200);
  }
  void vertex(psx::cpu::Gte& g, unsigned n, std::int32_t x, std::int32_t y, std::int32_t z) {
    // Vertex n uses data registers 2n (packed x and y) and 2n + 1 (z), so n runs from 0 to 2.
    g.writeData(2 * n, xy(x, y));
    g.writeData(2 * n + 1, static_cast<std::uint32_t>(z));
  }
  // Three vertices whose projections are, by hand: (180.2, 130.4) at 1000,
  // (182.667, 108.667) at 300 and (59.6, 150.8) at 500.
  void threeVertices(psx::cpu::Gte& g) {
    // Each projection is the centre plus H * coordinate / z; for vertex 0, x = 160 + 200 * 101 /
    // 1000 = 180.2 and y = 120 + 200 * 52 / 1000 = 130.4.
    camera(g);
    vertex(g, 0, 101, 52, 1000);
    vertex(g, 1, 34, -17, 300);
    vertex(g, 2, -251, 77, 500);
  }
  void expectPlace(const psx::gte::ProjectedVertex& v, float x, float y, float depth, std::int32_t sx,
                   std::int32_t sy) {
    EXPECT_NEAR(v.place.x, x, 1e-3f);
    EXPECT_NEAR(v.place.y, y, 1e-3f);
    EXPECT_NEAR(v.place.depth, depth, 1e-3f);
    // The precise place only needs to match within 1e-3, but sxy must hold the integer screen
    // coordinates exactly.
    EXPECT_EQ(v.sxy, xy(sx, sy)) << std::hex << v.sxy;
  }
};

TEST_F(GteTest, RtptFillsThePreciseFifoInOrderAndRtpsShiftsIt) {
  threeVertices(gte());
  // RTPT writes the precise slots in vertex order: vertex 0 goes to slot 0 and vertex 2 to slot 2.
  gte().execute(kRtpt);
  expectPlace(gte().projected(0), 180.2f, 130.4f, 1000.0f, 180, 130);
  expectPlace(gte().projected(1), 182.6667f, 108.6667f, 300.0f, 182, 108);
  expectPlace(gte().projected(2), 59.6f, 150.8f, 500.0f, 59, 150);

  vertex(gte(), 0, -41, 3, 800);  // (149.75, 120.75) at 800
  // RTPS moves slot 1 to slot 0 and slot 2 to slot 1, then puts the new vertex in slot 2.
  gte().execute(kRtps);
  expectPlace(gte().projected(0), 182.6667f, 108.6667f, 300.0f, 182, 108);
  expectPlace(gte().projected(1), 59.6f, 150.8f, 500.0f, 59, 150);
  expectPlace(gte().projected(2), 149.75f, 120.75f, 800.0f, 149, 120);
  // With no depth override adopted, w and tag stay zero.
  EXPECT_EQ(gte().projected(2).place.w, 0.0f);
  EXPECT_EQ(gte().projected(2).place.tag, 0u);
  // Each perspective transform is counted for attribution; other commands are not.
  gte().execute(::gte::kNCLIP);
  // RTPT and RTPS share a single attribution entry that counts two calls; NCLIP adds neither an
  // entry nor a call.
  ASSERT_EQ(core->otAttr.gteCount, 1);
  EXPECT_EQ(core->otAttr.gteCounts[0].calls, 2u);
}

TEST_F(GteTest, NclipWorksOnTheIntegerCoordinates) {
  gte().writeData(::gte::kSXY0, xy(0, 0));
  gte().writeData(::gte::kSXY1, xy(10, 0));
  gte().writeData(::gte::kSXY2, xy(0, 7));
  gte().execute(::gte::kNCLIP);
  // NCLIP computes SX0*SY1 + SX1*SY2 + SX2*SY0 - SX0*SY2 - SX1*SY0 - SX2*SY1; here only 10 * 7 is
  // nonzero, which gives 70.
  EXPECT_EQ(gte().readData(::gte::kMAC0), 70u);
}

TEST_F(GteTest, DepthOverrideScalesProjectedDepthUntilTrzIsWritten) {
  threeVertices(gte());
  gte().execute(kRtpt);
  psx::cpu::NotedPlace carrier;
  carrier.overrideScale = 2.0f;
  carrier.overrideOffset = 10.0f;
  carrier.overrideWAdd = 3.0f;
  carrier.overrideTag = 9;
  carrier.overrideActive = 1;
  gte().adoptDepthOverride(carrier);
  auto v = gte().projected(0);
  EXPECT_FLOAT_EQ(v.place.depth, 1990.0f);  // 1000 * 2 - 10
  EXPECT_FLOAT_EQ(v.place.w, 3.0f);
  EXPECT_EQ(v.place.tag, 9u);
  carrier.overrideOffset = 5000.0f;  // never below zero
  gte().adoptDepthOverride(carrier);
  // Slot 1's depth is 300, and 300 * 2 - 5000 is negative, so the result is clamped to 0.
  EXPECT_EQ(gte().projected(1).place.depth, 0.0f);
  // An inactive override changes nothing.
  carrier.overrideActive = 0;
  gte().adoptDepthOverride(carrier);
  // Slot 0 reads 1000 again, so the override is applied when a slot is read and never stored into
  // it.
  EXPECT_FLOAT_EQ(gte().projected(0).place.depth, 1000.0f);

  carrier.overrideActive = 1;
  gte().adoptDepthOverride(carrier);
  // Writing TRZ deactivates the override, and the slots then read their raw depth with tag 0.
  gte().writeControl(::gte::kTRZ, 0);
  EXPECT_EQ(gte().depthOverride().active, 0u);
  v = gte().projected(0);
  EXPECT_FLOAT_EQ(v.place.depth, 1000.0f);
  EXPECT_EQ(v.place.tag, 0u);
  // Other control registers leave it alone.
  gte().adoptDepthOverride(carrier);
  gte().writeControl(::gte::kTRX, 0);
  EXPECT_EQ(gte().depthOverride().active, 1u);
}

TEST_F(GteTest, ScreenRegisterWritesResetPreciseSlotsToTheIntegerPlace) {
  threeVertices(gte());
  gte().execute(kRtpt);
  // Bits 11..15 of each half are not part of the 11-bit coordinate.
  gte().writeData(::gte::kSXY1, 0xF805F7FDu);  // x = -3, y = 5
  auto v = gte().projected(1);
  // The written slot becomes its integer coordinates with depth, w and tag all 0, while sxy keeps
  // the whole word, upper bits included.
  EXPECT_EQ(v.place, (GtePlace{-3.0f, 5.0f, 0.0f, 0.0f, 0}));
  EXPECT_EQ(v.sxy, 0xF805F7FDu);
  expectPlace(gte().projected(0), 180.2f, 130.4f, 1000.0f, 180, 130);  // untouched
  // SXYP pushes onto the FIFO.
  gte().writeData(::gte::kSXYP, xy(1023, -1024));
  EXPECT_EQ(gte().projected(0).place, (GtePlace{-3.0f, 5.0f, 0.0f, 0.0f, 0}));
  EXPECT_EQ(gte().projected(2).place, (GtePlace{1023.0f, -1024.0f, 0.0f, 0.0f, 0}));
  EXPECT_EQ(gte().projected(2).sxy, xy(1023, -1024));
}

TEST_F(GteTest, ScreenRegistersAreNotReadAsWords) {
  EXPECT_EQ(gte().readData(::gte::kSZ3), 0u);
  // Registers 12 to 14 are the screen slots and 15 is SXYP; a word read of any of them aborts with
  // the message shown.
  for (std::uint32_t r : {12u, 13u, 14u, 15u}) {
    EXPECT_DEATH(
        {
          log.reset();
          gte().readData(r);
        },
        fmt::format("data register {} read as a word; a projected vertex is read through Gte::projected", r));
  }
}

TEST_F(GteTest, EachMachineKeepsItsOwnRegisters) {
  NullRuntime otherRuntime;
  auto other = std::make_unique<Core>(otherRuntime);
  gte().writeControl(::gte::kOFX, 1u << 16);
  other->gte.writeControl(::gte::kOFX, 2u << 16);
  // A register write binds that machine, so each access switches the core's current register set
  // to the machine that made it.
  EXPECT_TRUE(other->gte.bound());
  EXPECT_EQ(gte().readControl(::gte::kOFX), 1u << 16);
  EXPECT_TRUE(gte().bound());
  EXPECT_FALSE(other->gte.bound());
  EXPECT_EQ(other->gte.readControl(::gte::kOFX), 2u << 16);

  // A machine that goes away while bound leaves the core on its default set.
  const GteState* dead = &other->gte.state();
  other.reset();
  EXPECT_NE(GTE_CurState(), dead);
  EXPECT_EQ(gte().readControl(::gte::kOFX), 1u << 16);
  gte().release();
  EXPECT_FALSE(gte().bound());
}

TEST_F(GteTest, IsolatedExecutionLeavesTheBoundMachineAlone) {
  NullRuntime otherRuntime;
  Core other(otherRuntime);
  threeVertices(gte());
  other.gte.writeData(::gte::kSXY2, xy(7, 7));  // binds the other machine
  // The isolated run projects into this machine's slots, while the other machine stays bound with
  // its slots untouched and the isolation depth returns to 0.
  gte().executeIsolated(kRtpt);
  EXPECT_TRUE(other.gte.bound());
  EXPECT_EQ(GTE_IsolationDepth(), 0);
  EXPECT_EQ(other.gte.projected(2).sxy, xy(7, 7));
  EXPECT_EQ(other.gte.projected(2).place, (GtePlace{7.0f, 7.0f, 0.0f, 0.0f, 0}));
  EXPECT_EQ(other.gte.projected(1).sxy, 0u);
  expectPlace(gte().projected(2), 59.6f, 150.8f, 500.0f, 59, 150);
  expectPlace(gte().projected(0), 180.2f, 130.4f, 1000.0f, 180, 130);
  EXPECT_EQ(core->otAttr.gteCount, 0);  // native queries are not guest transforms
}

TEST_F(GteTest, RegisterBlocksSwitchInNormalisedAndResetChangedScreenSlots) {
  threeVertices(gte());
  gte().execute(kRtpt);
  // The block holds data registers in words 0 to 31 and control registers at 32 plus their index.
  std::array<std::uint32_t, 64> block{};
  gte().storeRegisters(block);
  EXPECT_EQ(block[::gte::kSXY2], xy(59, 150));
  EXPECT_EQ(block[32 + ::gte::kOFX], 160u << 16);

  // An engine's block with a changed SXY1 and 16-bit registers as written.
  block[::gte::kSXY1] = xy(-5, 9);
  block[::gte::kSXYP] = 0x12345678;
  // The low half 0xFFFF sign-extends to 0xFFFFFFFF, OTZ keeps 0x1234 with its high half cleared,
  // and 0x8000 in RT33 becomes 0xFFFF8000.
  block[::gte::kVZ0] = 0x0001FFFF;      // signed 16-bit
  block[::gte::kOTZ] = 0xABCD1234;      // unsigned 16-bit
  block[32 + ::gte::kRT33] = 0x12348000;  // signed 16-bit control
  gte().loadRegisters(block);
  EXPECT_EQ(gte().readData(::gte::kVZ0), 0xFFFFFFFFu);
  EXPECT_EQ(gte().readData(::gte::kOTZ), 0x1234u);
  EXPECT_EQ(gte().readControl(::gte::kRT33), 0xFFFF8000u);
  // Only slot 1's word changed, so only slot 1 falls back to its integer place.
  EXPECT_EQ(gte().projected(1).place, (GtePlace{-5.0f, 9.0f, 0.0f, 0.0f, 0}));
  expectPlace(gte().projected(0), 180.2f, 130.4f, 1000.0f, 180, 130);  // unchanged word keeps its place
  expectPlace(gte().projected(2), 59.6f, 150.8f, 500.0f, 59, 150);

  // Stored back, the engine sees what the guest would read.
  std::array<std::uint32_t, 64> back{};
  gte().storeRegisters(back);
  EXPECT_EQ(back[::gte::kVZ0], 0xFFFFFFFFu);
  EXPECT_EQ(back[::gte::kOTZ], 0x1234u);
  EXPECT_EQ(back[32 + ::gte::kRT33], 0xFFFF8000u);
  // The stored SXYP word mirrors SXY2, whatever value was loaded into it.
  EXPECT_EQ(back[::gte::kSXYP], back[::gte::kSXY2]);
}

TEST_F(GteTest, RawStateRoundTripsBetweenMachines) {
  threeVertices(gte());
  gte().execute(kRtpt);
  psx::cpu::NotedPlace carrier;
  carrier.overrideScale = 0.5f;
  carrier.overrideTag = 4;
  carrier.overrideActive = 1;
  gte().adoptDepthOverride(carrier);
  const GteRawState raw = gte().saveRaw();
  // The low 6 bits of coreWord hold the last command's opcode.
  EXPECT_EQ(raw.coreWord & 0x3F, ::gte::kRTPT);
  EXPECT_EQ(raw.overrideActive, 1u);

  NullRuntime otherRuntime;
  Core other(otherRuntime);
  other.gte.restoreRaw(raw);
  EXPECT_EQ(other.gte.readControl(::gte::kOFX), 160u << 16);
  const auto v = other.gte.projected(0);
  // 1000 * 0.5 with no offset gives 500: the override travels with the raw state and is applied in
  // the other machine.
  EXPECT_FLOAT_EQ(v.place.depth, 500.0f);
  EXPECT_EQ(v.place.tag, 4u);
  EXPECT_EQ(v.sxy, xy(180, 130));
  // A file's register words are normalised on the way in; the binding stays.
  GteRawState written = raw;
  // 0x8000 in VZ1 sign-extends to 0xFFFF8000, and DQA's 0xFFFF becomes 0xFFFFFFFF.
  written.regs[::gte::kVZ1] = 0x00018000;
  written.regs[32 + ::gte::kDQA] = 0x0000FFFF;
  gte().bind();
  // Restoring into the other machine leaves this machine bound.
  other.gte.restoreRaw(written);
  EXPECT_TRUE(gte().bound());
  EXPECT_EQ(other.gte.saveRaw().regs[::gte::kVZ1], 0xFFFF8000u);
  EXPECT_EQ(other.gte.saveRaw().regs[32 + ::gte::kDQA], 0xFFFFFFFFu);
  // The guard pattern: save, disturb, restore.
  gte().writeControl(::gte::kTRZ, 0);
  gte().writeData(::gte::kSXYP, 0);
  gte().restoreRaw(raw);
  // The TRZ write and the SXYP push are both undone, so slot 2 reads 500 * 0.5 = 250 once more.
  expectPlace(gte().projected(2), 59.6f, 150.8f, 250.0f, 59, 150);
}

TEST_F(GteTest, GeometryCallsSetProjectionRegistersAndRememberThem) {
  psx::gte::setGeomOffset(*core, -160, 120);
  psx::gte::setGeomScreen(*core, 512);
  // -160 shifted into the integer half is -10485760, which is 0xFF600000; H is masked to its low
  // 16 bits before it is compared.
  EXPECT_EQ(gte().readControl(::gte::kOFX), 0xFF600000u);
  EXPECT_EQ(gte().readControl(::gte::kOFY), 120u << 16);
  EXPECT_EQ(gte().readControl(::gte::kH) & 0xFFFF, 512u);
  EXPECT_TRUE(core->projection.offsetSet);
  EXPECT_TRUE(core->projection.screenSet);
  EXPECT_EQ(core->projection.offsetX, -160.0f);
  EXPECT_EQ(core->projection.offsetY, 120.0f);
  EXPECT_EQ(core->projection.screenDistance, 512.0f);
}

}  // namespace
}  // namespace psx::test
