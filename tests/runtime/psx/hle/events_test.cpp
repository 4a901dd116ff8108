// BIOS events, the kernel work area, the device table and the pad flags.
#include "tests/runtime/psx/hle/fixture.h"

namespace psx::hle::test {
namespace {

class EventsTest : public HleFixture {};

TEST_F(EventsTest, SixteenEventsThenRefusal) {
  // Handles are 0xF1000000 plus the slot index for slots 0..15, and a seventeenth open answers
  // 0xFFFFFFFF.
  for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(call('B', 0x08, 0xF0000001, 1, 0x2000, 0), 0xF1000000 + i);
  EXPECT_EQ(call('B', 0x08, 0xF0000001, 1, 0x2000, 0), 0xFFFFFFFFu);
  EXPECT_EQ(call('B', 0x09, 0xF1000003), 1u);
  EXPECT_EQ(call('B', 0x08, 0xF0000002, 1, 0x2000, 0), 0xF1000003u);
}

TEST_F(EventsTest, InvalidHandlesAnswerZero) {
  call('B', 0x08, 0xF0000001, 1, 0x2000, 0);
  // Slot 16 is out of range, slot 1 was never opened, and 0 and 0xF0FFFFFF do not carry the 0xF1
  // handle prefix; every per-handle call must answer 0 for each of them.
  for (const std::uint32_t handle : {0xF1000010u, 0xF1000001u, 0u, 0xF0FFFFFFu}) {
    for (const std::uint32_t n : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du}) EXPECT_EQ(call('B', n, handle), 0u) << n;
  }
}

TEST_F(EventsTest, OnlyEnabledEventsBecomeReady) {
  const std::uint32_t h = call('B', 0x08, 0xF2000000, 0x0002, 0x2000, 0);
  EXPECT_EQ(call('B', 0x07, 0xF2000000, 0x0002), 0u);
  EXPECT_EQ(call('B', 0x0B, h), 0u);
  EXPECT_EQ(call('B', 0x0C, h), 1u);
  call('B', 0x07, 0xF2000000, 0x0001);  // no spec bit in common
  call('B', 0x07, 0xF2000001, 0x0002);  // another class
  EXPECT_EQ(call('B', 0x0B, h), 0u);
  call('B', 0x07, 0xF2000000, 0x0003);
  EXPECT_EQ(call('B', 0x0B, h), 1u);
  EXPECT_EQ(call('B', 0x0B, h), 0u);
  call('B', 0x07, 0xF2000000, 0x0002);
  EXPECT_EQ(call('B', 0x20, 0xF2000000, 0x0002), 0u);  // undeliver clears ready
  EXPECT_EQ(call('B', 0x0B, h), 0u);
  call('B', 0x07, 0xF2000000, 0x0002);
  EXPECT_EQ(call('B', 0x0D, h), 1u);
  EXPECT_EQ(call('B', 0x0B, h), 1u);  // disabling keeps what was delivered
}

TEST_F(EventsTest, WaitEventNeverBlocksAndClearsReady) {
  const std::uint32_t h = call('B', 0x08, 0xF2000000, 1, 0x2000, 0);
  // The wait answers 1 at once even though nothing was delivered, so it cannot block.
  EXPECT_EQ(call('B', 0x0A, h), 1u);
  call('B', 0x0C, h);
  hle().deliverEvent(0xF2000000, 1);
  EXPECT_EQ(call('B', 0x0A, h), 1u);
  EXPECT_EQ(call('B', 0x0B, h), 0u);
}

TEST_F(EventsTest, KernelWorkAreaIsWrittenOnce) {
  // Before B0:56 has set up the work area, no pad work-area address has an action.
  EXPECT_FALSE(hle().padWorkAreaAction(0x8000E884).valid);
  EXPECT_EQ(call('B', 0x56), 0x8000F800u);
  // B0:56 stores 0x8000E000 at 0x8000F16C and writes code at 0x8000F800; the later work-area
  // checks rely on that pointer.
  EXPECT_EQ(peek32(0x8000F16C), 0x8000E000u);
  EXPECT_EQ(peek32(0x8000F800), 0x03E00008u);
  EXPECT_EQ(peek32(0x8000F818), 0x00000C80u);
  poke32(0x8000F800, 0x1234);
  // B0:57 after the poke leaves 0x8000F800 untouched, so the area is written only by the first
  // setup call.
  EXPECT_EQ(call('B', 0x57), 0x8000F000u);
  EXPECT_EQ(peek32(0x8000F800), 0x1234u);
}

TEST_F(EventsTest, PadWorkAreaEntriesStartAndStopTheBiosPadService) {
  // The entry test ignores the segment bits: KSEG1 and physical forms both match, but 0x...E888 is
  // not an entry.
  EXPECT_TRUE(Hle::isPadWorkAreaEntry(0xA000E894));
  EXPECT_TRUE(Hle::isPadWorkAreaEntry(0x0000E884));
  EXPECT_FALSE(Hle::isPadWorkAreaEntry(0x8000E888));
  call('B', 0x56);
  const Hle::PadWorkAreaAnswer stop = hle().padWorkAreaAction(0x8000E894);
  ASSERT_TRUE(stop.valid);
  EXPECT_EQ(stop.action, Hle::PadWorkAreaAction::stop);
  EXPECT_TRUE(hle().biosPadShouldService());  // pad-init never ran
  call('B', 0x12);
  EXPECT_FALSE(hle().biosPadShouldService());  // initialised, not started
  call('B', 0x13);
  EXPECT_TRUE(hle().biosPadShouldService());
  // The stop action taken from 0x...E894 turns servicing off even though pad start (B0:13) is in
  // effect.
  hle().applyPadWorkAreaAction(stop.action);
  EXPECT_FALSE(hle().biosPadShouldService());
  // The address 0xE884 maps to the opposite action, which turns servicing back on.
  hle().applyPadWorkAreaAction(hle().padWorkAreaAction(0xE884).action);
  EXPECT_TRUE(hle().biosPadShouldService());
  call('B', 0x14);
  EXPECT_FALSE(hle().biosPadShouldService());
  poke32(0x8000F16C, 0);  // the title took the work area over
  EXPECT_FALSE(hle().padWorkAreaAction(0x8000E884).valid);
}

TEST_F(EventsTest, DevicesAreInstalledOnceAndTheTableHoldsFour) {
  hle().deviceAdd("bu");
  // A duplicate name is not installed twice.
  hle().deviceAdd("bu");
  EXPECT_EQ(hle().deviceCount(), 1u);
  EXPECT_EQ(hle().deviceFind("bu"), 0x8000F900u);
  // The entry's first word points at its name, which is stored at 0x8000FA40.
  EXPECT_EQ(peek32(0x8000F900), 0x8000FA40u);
  EXPECT_EQ(getString(0x8000FA40), "bu");
  // Words 0x150 and 0x154 hold the table address and its size in bytes, 80 per entry here, so four
  // entries give 320.
  EXPECT_EQ(peek32(0x150), 0x8000F900u);
  EXPECT_EQ(peek32(0x154), 80u);
  hle().deviceAdd("cdrom");
  hle().deviceAdd("tty");
  hle().deviceAdd("a-device-name-too-long");
  // Names are stored 16 bytes apart, so the fourth sits at +48; they are cut to 15 characters plus
  // the terminator.
  EXPECT_EQ(getString(0x8000FA40 + 48), "a-device-name-t");
  hle().deviceAdd("fifth");
  EXPECT_EQ(hle().deviceCount(), 4u);
  EXPECT_EQ(peek32(0x154), 320u);
  EXPECT_TRUE(logged("device table full (4 entries) — 'fifth' NOT installed."));
  EXPECT_EQ(hle().deviceFind("fifth"), 0u);
  poke32(0x8000F900 + 52, 7);
  poke32(0x8000F900 + 56, 8);
  // Unhooking clears the words at +52 and +56 of the entry.
  hle().deviceUnhook(hle().deviceFind("bu"));
  EXPECT_EQ(peek32(0x8000F900 + 52), 0u);
  EXPECT_EQ(peek32(0x8000F900 + 56), 0u);
}

TEST_F(EventsTest, ALongDeviceNameIsInstalledOnceInItsStoredForm) {
  hle().deviceAdd("a-device-name-too-long");
  // Deduplication compares against the stored, truncated form, so the same long name is still
  // installed once.
  hle().deviceAdd("a-device-name-too-long");
  EXPECT_EQ(hle().deviceCount(), 1u);
  EXPECT_EQ(hle().deviceFind("a-device-name-t"), 0x8000F900u);
}

}  // namespace
}  // namespace psx::hle::test
