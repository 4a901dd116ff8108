#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/psx/platform/blob_codec.h"
#include "runtime/psx/platform/chip_device_instance.h"
#include "tests/runtime/psx/audio/spu_fixture.h"

namespace psx::audio::test {
namespace {

// ---- The per-machine state instance, over a counting stand-in chip ----

struct FakeChipState {
  // Numbered in creation order through g_created.
  int id;
};
// Counters the hooks add to. The test resets them first, since globals outlive each test.
int g_created = 0, g_freed = 0, g_powered = 0;
FakeChipState* g_current = nullptr;
FakeChipState* fakeNew() { return new FakeChipState{++g_created}; }
void fakeFree(FakeChipState* s) {
  ++g_freed;
  delete s;
}
// g_current holds the state the core is currently using.
void fakeBind(FakeChipState* s) { g_current = s; }
void fakePower() { ++g_powered; }
using FakeInstance = psx::platform::ChipDeviceInstance<FakeChipState, &fakeNew, &fakeFree, &fakeBind, &fakePower>;

TEST(ChipDeviceInstance, PowersOnceAndReleasesOnlyItsOwnBinding) {
  g_created = g_freed = g_powered = 0;
  {
    FakeInstance a;
    auto b = std::make_unique<FakeInstance>();
    EXPECT_EQ(g_created, 2);
    EXPECT_TRUE(a.bind());
    EXPECT_TRUE(b->bind());
    // a is already powered, so binding again returns false and does not power it a second time.
    EXPECT_FALSE(a.bind());  // the second binding keeps the state as it was
    EXPECT_EQ(g_powered, 2);
    EXPECT_EQ(g_current, a.state());
    // Releasing an instance that is not the current binding leaves the current one untouched.
    b->release();  // not current: a stays bound
    EXPECT_EQ(g_current, a.state());
    // b is rebound without powering again (g_powered stays 2) and becomes current.
    EXPECT_FALSE(b->bind());
    EXPECT_EQ(g_current, b->state());
    EXPECT_EQ(g_powered, 2);
    b.reset();  // freeing the current state hands the core its default
    EXPECT_EQ(g_current, nullptr);
    EXPECT_FALSE(a.bound());
    EXPECT_EQ(g_freed, 1);
  }
  // Leaving the scope frees a's state too.
  EXPECT_EQ(g_freed, 2);
}

// ---- Interrupt line 9 ----

using SpuIrq = SpuFixture;

TEST_F(SpuIrq, RisingEdgesRaiseInterruptNine) {
  IRQ_Assert(9, 1);
  EXPECT_EQ(machine->raised, 1);
  EXPECT_EQ(device->irqLevel(), 1u << 9);
  IRQ_Assert(9, 1);  // still high: no new edge
  EXPECT_EQ(machine->raised, 1);
  IRQ_Assert(9, 0);
  EXPECT_EQ(device->irqLevel(), 0u);
  IRQ_Assert(9, 1);
  EXPECT_EQ(machine->raised, 2);
  IRQ_Assert(9, 0);
  IRQ_Assert(2, 1);  // other lines are not the SPU's
  EXPECT_EQ(machine->raised, 2);
  device->release();
  IRQ_Assert(9, 1);  // no bound device
  EXPECT_EQ(machine->raised, 2);
}

TEST_F(SpuIrq, TheCoreRaisesItWhenATransferTouchesTheIrqAddress) {
  spu::write(0x1A4, 0x1000 / 8);
  // The transfer starts at 0x0FF8, and its four words (16 bytes) run through 0x1000, the address
  // written to 0x1A4.
  spu::write(0x1A6, 0x0FF8 / 8);
  spu::write(0x1AA, 0xC000 | 0x40);  // enabled, IRQ on
  const std::uint32_t words[4] = {1, 2, 3, 4};
  spu::dmaWrite(words, 4);
  EXPECT_EQ(machine->raised, 1);
  EXPECT_EQ(device->irqLevel(), 1u << 9);
  spu::write(0x1AA, 0xC000);  // acknowledging drops the line
  EXPECT_EQ(device->irqLevel(), 0u);
}

// ---- Catch-up and the field bracket ----

using SpuField = SpuFixture;
constexpr std::int32_t kNtscClocks = 566'203;

TEST_F(SpuField, RegisterTrafficCatchesUpAtMostTwoFields) {
  machine->ticks = 5'000;
  spu::beginField(5'000, kNtscClocks);
  machine->ticks = 4'000;  // before the field: nothing to do
  spu::read(0x1AE);
  EXPECT_EQ(device->fieldRun().renderedClocks, 0);
  machine->ticks = 5'000 + 1'234;
  spu::read(0x1AE);
  EXPECT_EQ(device->fieldRun().renderedClocks, 1'234);
  // Three fields past the start, but one access catches up at most two fields, 1,132,406 clocks.
  machine->ticks = 5'000 + 3 * kNtscClocks;
  spu::write(0x180, 0x3FFF);
  EXPECT_EQ(device->fieldRun().renderedClocks, 2 * kNtscClocks);
  // finishField carries what ran beyond the field into the next.
  EXPECT_EQ(spu::finishField(kNtscClocks), kNtscClocks);
  EXPECT_FALSE(device->fieldRun().inField);
  // 2 × 566,203 rendered, less the field's 566,203, leaves 566,203 carried into the next field as
  // already rendered.
  EXPECT_EQ(device->fieldRun().renderedClocks, kNtscClocks);
  // Outside a field, traffic does not advance the core.
  machine->ticks += 10'000;
  spu::read(0x1AE);
  EXPECT_EQ(device->fieldRun().renderedClocks, kNtscClocks);
}

TEST_F(SpuField, FieldsAbutUnlessTheClockJumpedMoreThanAField) {
  struct Case {
    std::int64_t offset;  // given start minus the contiguous one
    bool contiguous;
  } const cases[] = {{1'000, true}, {-1'000, true}, {kNtscClocks, true}, {-kNtscClocks, true},
                     {kNtscClocks + 1, false}, {-(kNtscClocks + 1), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    SpuDevice d;
    // Ends a field that began at 10,000,000, so the contiguous next start is 10,566,203.
    d.beginField(10'000'000, kNtscClocks);
    d.finishField(kNtscClocks);
    const std::uint64_t expected = 10'000'000 + kNtscClocks;
    const std::uint64_t given = static_cast<std::uint64_t>(static_cast<std::int64_t>(expected) + c.offset);
    d.beginField(given, kNtscClocks);
    // An offset of up to one field's length either way snaps to the contiguous start. One clock
    // more takes the given start.
    EXPECT_EQ(d.fieldRun().fieldStart, c.contiguous ? expected : given);
    EXPECT_TRUE(d.fieldRun().inField);
    EXPECT_EQ(d.fieldRun().fieldClocks, kNtscClocks);
  }
}

// ---- Key latching ----

TEST_F(SpuField, KeyWritesInOneSamplePeriodAreSeparatedByASample) {
  struct Write {
    std::uint32_t offset;
    std::uint16_t value;
  };
  struct Case {
    const char* name;
    Write first;
    Write second;
    bool forced;
  } const cases[] = {
      {"key-on twice", {0x188, 0x0001}, {0x188, 0x0002}, true},
      {"key-on low then high", {0x188, 0x0001}, {0x18A, 0x0001}, false},
      {"key-off of a latched key-on", {0x188, 0x0008}, {0x18C, 0x0008}, true},
      {"key-off of another voice", {0x188, 0x0008}, {0x18C, 0x0010}, false},
      {"key-off high of a latched high key-on", {0x18A, 0x0001}, {0x18E, 0x0001}, true},
      {"key-off high, key-on low latched", {0x188, 0x0001}, {0x18E, 0x0001}, false},
      {"key-off twice", {0x18C, 0x0001}, {0x18C, 0x0002}, true},
      {"a zero write latches nothing", {0x188, 0x0000}, {0x188, 0x0001}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    machine->ticks = 100;
    spu::beginField(100, kNtscClocks);
    spu::write(c.first.offset, c.first.value);
    const SpuFieldRun before = device->fieldRun();
    spu::write(c.second.offset, c.second.value);
    const SpuFieldRun& after = device->fieldRun();
    // Offsets 0x188, 0x18A, 0x18C and 0x18E map to latch slots 0 to 3.
    const std::size_t second = (c.second.offset - 0x188) / 2;
    if (c.forced) {
      // A forced write first renders up to the next sample boundary: clocksToSample clocks, or a
      // full 768-clock period when that reads 0.
      const std::int32_t step = before.clocksToSample > 0 ? before.clocksToSample : 768;
      EXPECT_EQ(after.renderedClocks, before.renderedClocks + step);
      // After the forced sample, only the second write stays latched.
      for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(after.keyLatch[i], i == second ? c.second.value : 0) << i;
    } else {
      // When the write is not forced, no clocks run and both writes stay latched side by side.
      EXPECT_EQ(after.renderedClocks, before.renderedClocks);
      const std::size_t first = (c.first.offset - 0x188) / 2;
      if (first != second) {
        EXPECT_EQ(after.keyLatch[first], c.first.value);
      }
      EXPECT_EQ(after.keyLatch[second], c.second.value);
    }
  }
}

TEST_F(SpuField, ASampleProducedClearsTheLatches) {
  machine->ticks = 0;
  spu::beginField(0, kNtscClocks);
  spu::write(0x188, 0x0001);
  EXPECT_EQ(device->fieldRun().keyLatch[0], 1);
  // Two 768-clock sample periods later, the read renders samples and the latch is emptied.
  machine->ticks = 2 * 768;
  spu::read(0x1AE);
  EXPECT_EQ(device->fieldRun().keyLatch[0], 0);
  spu::write(0x188, 0x0001);  // no earlier write pending: not forced
  EXPECT_EQ(device->fieldRun().renderedClocks, 2 * 768);
}

// ---- The field-run payload ----

using SpuSave = SpuFixture;

TEST_F(SpuSave, FieldRunRoundTripsThroughItsThirtyBytes) {
  // A start with distinct bytes, so its little-endian order shows at offsets 10 to 14.
  machine->ticks = 0x0102030405;
  spu::beginField(0x0102030405, kNtscClocks);
  spu::write(0x18A, 0x00F0);
  machine->ticks += 900;
  spu::write(0x18E, 0x0010);  // forced one sample ahead, latches the key-off
  const SpuFieldRun saved = device->fieldRun();
  psx::platform::BlobWriter writer;
  device->saveField(writer);
  const std::vector<std::uint8_t> bytes = writer.take();
  // The layout matches the hand-written payload below: four u16 latches, the inField and
  // hasPreviousField bytes, a u64 fieldStart, then fieldClocks, renderedClocks and clocksToSample
  // as u32, 30 bytes in all.
  ASSERT_EQ(bytes.size(), SpuDevice::kFieldPayloadBytes);
  // Slot 3, from the 0x18E write, is the only latch left after the forced sample.
  EXPECT_EQ(bytes[6] | bytes[7] << 8, 0x0010);
  EXPECT_EQ(bytes[8], 1);
  EXPECT_EQ(bytes[9], 1);
  EXPECT_EQ(bytes[10], 0x05);
  EXPECT_EQ(bytes[14], 0x01);
  EXPECT_EQ(bytes[18] | bytes[19] << 8 | bytes[20] << 16, kNtscClocks);

  SpuDevice other;
  psx::platform::BlobReader reader(bytes);
  std::string error;
  ASSERT_TRUE(other.loadField(reader, error)) << error;
  const SpuFieldRun& loaded = other.fieldRun();
  EXPECT_EQ(loaded.keyLatch, saved.keyLatch);
  EXPECT_EQ(loaded.inField, saved.inField);
  EXPECT_EQ(loaded.hasPreviousField, saved.hasPreviousField);
  EXPECT_EQ(loaded.fieldStart, saved.fieldStart);
  EXPECT_EQ(loaded.fieldClocks, saved.fieldClocks);
  EXPECT_EQ(loaded.renderedClocks, saved.renderedClocks);
  EXPECT_EQ(loaded.clocksToSample, saved.clocksToSample);
}

TEST_F(SpuSave, PayloadsThatDoNotDecodeAreRefusedAndChangeNothing) {
  spu::beginField(777, kNtscClocks);
  psx::platform::BlobWriter writer;
  device->saveField(writer);
  const std::vector<std::uint8_t> good = writer.take();
  // A hand-written payload with the two clock counts given.
  const auto withClocks = [](std::uint32_t fieldClocks, std::uint32_t renderedClocks) {
    psx::platform::BlobWriter w;
    for (int i = 0; i < 4; ++i) w.u16(0);
    w.u8(1);
    w.u8(1);
    w.u64(777);
    w.u32(fieldClocks);
    w.u32(renderedClocks);
    w.u32(768);
    return w.take();
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } const cases[] = {
      {"29 bytes", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
      {"empty", {}},
      {"negative field clocks", withClocks(0xFFFFFFFF, 0)},
      {"negative rendered clocks", withClocks(kNtscClocks, 0x80000000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpuDevice other;
    psx::platform::BlobReader reader(c.bytes);
    std::string error;
    // Payloads that are short, empty, or carry clock counts that are negative as signed 32-bit
    // values all fail with the same message and leave the device at its defaults.
    EXPECT_FALSE(other.loadField(reader, error));
    EXPECT_EQ(error, "chip.spu section: the SPU's field run does not decode");
    EXPECT_FALSE(other.fieldRun().inField);
    EXPECT_EQ(other.fieldRun().fieldStart, 0u);
  }
  // Any non-zero flag byte reads as set.
  std::vector<std::uint8_t> flags = good;
  // Offsets 8 and 9 are the inField and hasPreviousField bytes.
  flags[8] = 7;
  flags[9] = 0;
  SpuDevice other;
  psx::platform::BlobReader reader(flags);
  std::string error;
  ASSERT_TRUE(other.loadField(reader, error));
  EXPECT_TRUE(other.fieldRun().inField);
  EXPECT_FALSE(other.fieldRun().hasPreviousField);
}

}  // namespace
}  // namespace psx::audio::test
