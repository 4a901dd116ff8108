// The SIO0 pad port: byte times, the digital pad's exchange, /ACK and its interrupt.
#include <gtest/gtest.h>

#include "runtime/psx/input/sio0.h"
#include "runtime/psx/platform/blob_codec.h"

namespace psx::input::test {
namespace {

class FakeMachine : public Sio0Machine {
 public:
  psx::frame::CpuTicks emulatedCpuTicks() const override { return ticks; }
  void raisePadInterrupt() override { ++interrupts; }
  std::uint16_t padPort1Mask() const override { return mask; }

  psx::frame::CpuTicks ticks = 1000;
  int interrupts = 0;
  std::uint16_t mask = 0xFFFF;
};

constexpr std::uint32_t kTxReady = 1u << 0;
constexpr std::uint32_t kRxPending = 1u << 1;
constexpr std::uint32_t kAckLow = 1u << 7;
constexpr std::uint32_t kIrq = 1u << 9;

class Sio0Test : public ::testing::Test {
 protected:
  // Selects slot 1 with transmit and the acknowledge interrupt on; 1088-tick bytes.
  void select(std::uint16_t control = 0x1003) {
    port.baud() = 0x88;
    port.mode() = 0x0D;
    port.ctrlWrite(control);
  }
  // Sends a byte and reads the answer once it is complete; the /ACK (if any) is served.
  std::uint8_t exchange(std::uint8_t byte) {
    port.dataWrite(byte);
    machine.ticks += 1088;
    const std::uint8_t reply = port.dataRead();
    machine.ticks += 64 + 32;
    port.service();
    return reply;
  }

  FakeMachine machine;
  Sio0 port{machine};
};

TEST_F(Sio0Test, ByteTimesFollowBaudAndMode) {
  struct Case {
    std::uint16_t baud, mode;
    std::uint64_t byte;
  };
  const Case cases[] = {
      {0x88, 0x0D, 8 * 136},      // factor 1
      {1, 0x00, 8 * 32},          // bit time at least 32 ticks
      {0, 0x01, 8 * 32},          // reload 0 counts as 1
      {0x88, 0x0E, 8 * 136 * 16}, // factor 16
      {0x88, 0x0F, 8 * 136 * 64}, // factor 64
      {3, 0x02, 8 * 48},          // 3 x 16 = 48 ticks a bit
  };
  for (const Case& c : cases) {
    port.baud() = c.baud;
    port.mode() = c.mode;
    EXPECT_EQ(port.byteTicks().byte, c.byte) << c.baud << "/" << c.mode;
    EXPECT_EQ(port.byteTicks().bit * 8, c.byte);
  }
}

TEST_F(Sio0Test, TheDigitalPadExchangeAnswersIdAndButtons) {
  machine.mask = 0xBFEF;  // Cross and Up held
  select();
  const std::uint8_t sent[] = {0x01, 0x42, 0x00, 0x00, 0x00};
  const std::uint8_t expected[] = {0xFF, 0x41, 0x5A, 0xEF, 0xBF};
  const int interruptsAfter[] = {1, 2, 3, 4, 4};  // the last byte is not acknowledged
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(exchange(sent[i]), expected[i]) << "byte " << i;
    EXPECT_EQ(machine.interrupts, interruptsAfter[i]) << "byte " << i;
    port.ctrlWrite(0x1013);  // acknowledge, as the BIOS does
  }
  EXPECT_EQ(port.position(), -1);
}

TEST_F(Sio0Test, AByteIsReadableOnlyOnceItsTimeHasPassed) {
  select();
  port.dataWrite(0x01);
  machine.ticks += 1087;
  EXPECT_EQ(port.status() & (kTxReady | kRxPending), 0u);
  EXPECT_EQ(port.dataRead(), 0xFF);  // too early: the byte keeps waiting
  machine.ticks += 1;
  EXPECT_EQ(port.status() & (kTxReady | kRxPending), kTxReady | kRxPending);
  port.dataWrite(0x42);  // the next byte replaces the unread one
  machine.ticks += 1088;
  EXPECT_EQ(port.dataRead(), 0x41);
  EXPECT_EQ(port.status() & kRxPending, 0u);
  EXPECT_EQ(port.dataRead(), 0xFF);  // nothing waits any more
}

TEST_F(Sio0Test, AckPulsesLowFor32TicksAndRaisesTheInterruptOnlyWhenEnabled) {
  select(0x0003);  // bit 12 clear
  port.dataWrite(0x01);
  machine.ticks += 1088 + 63;
  EXPECT_EQ(port.status() & kAckLow, 0u);
  machine.ticks += 1;  // 64 ticks after the byte
  EXPECT_EQ(port.status() & (kAckLow | kIrq), kAckLow);
  machine.ticks += 31;
  EXPECT_NE(port.status() & kAckLow, 0u);
  machine.ticks += 1;
  EXPECT_EQ(port.status() & kAckLow, 0u);
  EXPECT_EQ(machine.interrupts, 0);
  EXPECT_FALSE(port.irqLatched());
}

TEST_F(Sio0Test, TheInterruptIsRaisedByServiceWithoutThePortBeingRead) {
  select();
  port.dataWrite(0x01);
  machine.ticks += 1088 + 64;
  port.service();
  EXPECT_EQ(machine.interrupts, 1);
  EXPECT_TRUE(port.irqLatched());
  port.service();
  EXPECT_EQ(machine.interrupts, 1);
  EXPECT_NE(port.status() & kIrq, 0u);
  port.ctrlWrite(0x1013);  // bit 4 acknowledges
  EXPECT_EQ(port.status() & kIrq, 0u);
  EXPECT_EQ(port.ctrl(), 0x1003);  // bit 4 is not stored
}

TEST_F(Sio0Test, SlotTwoAndAnUnselectedPortNeverAnswer) {
  for (std::uint16_t control : {0x3003, 0x1001, 0x1002}) {
    select(control);
    for (std::uint8_t byte : {0x01, 0x42, 0x00}) EXPECT_EQ(exchange(byte), 0xFF) << std::hex << control;
    EXPECT_EQ(machine.interrupts, 0) << std::hex << control;
    EXPECT_EQ(port.position(), -1);
  }
}

TEST_F(Sio0Test, AWrongCommandEndsTheExchange) {
  select();
  EXPECT_EQ(exchange(0x01), 0xFF);
  EXPECT_EQ(exchange(0x43), 0x41);  // answered, not acknowledged
  EXPECT_EQ(machine.interrupts, 1);
  EXPECT_EQ(port.position(), -1);
  EXPECT_EQ(exchange(0x42), 0xFF);  // not a start byte
}

TEST_F(Sio0Test, ASelectChangeRestartsAndResetClearsEverything) {
  select();
  exchange(0x01);
  exchange(0x42);
  EXPECT_EQ(port.position(), 1);
  port.ctrlWrite(0x1001);  // deselect
  EXPECT_EQ(port.position(), -1);
  port.ctrlWrite(0x1003);
  EXPECT_EQ(exchange(0x01), 0xFF);
  EXPECT_EQ(port.position(), 0);
  port.dataWrite(0x42);
  port.ctrlWrite(0x0040);  // reset
  EXPECT_EQ(port.mode(), 0);
  EXPECT_EQ(port.ctrl(), 0);
  EXPECT_EQ(port.baud(), 0);
  EXPECT_EQ(port.position(), -1);
  EXPECT_FALSE(port.irqLatched());
  EXPECT_EQ(port.status(), kTxReady);
  port.ctrlWrite(0xFFFF);
  EXPECT_EQ(port.ctrl(), 0);  // bit 6 reset the stored value too
  port.ctrlWrite(0xFFBF);
  EXPECT_EQ(port.ctrl(), 0x3F2F);
}

TEST_F(Sio0Test, TheSaveStateSectionRoundTripsAndRefusesBadValues) {
  machine.mask = 0x7FFF;
  select();
  exchange(0x01);
  port.dataWrite(0x42);
  psx::platform::BlobWriter out;
  port.save(out, 0x7FFF);
  FakeMachine otherMachine;
  otherMachine.ticks = machine.ticks;
  Sio0 restored(otherMachine);
  std::string error;
  std::uint16_t mask = 0;
  psx::platform::BlobReader in(out.data());
  ASSERT_TRUE(restored.load(in, mask, error)) << error;
  EXPECT_EQ(mask, 0x7FFF);
  EXPECT_EQ(restored.position(), 1);
  EXPECT_EQ(restored.ctrl(), 0x1003);
  otherMachine.ticks += 1088;
  EXPECT_EQ(restored.dataRead(), 0x41);

  std::vector<std::uint8_t> bad = out.data();
  bad[13] = 9;  // position 9 (after the layout, the mask and three halfwords, the received byte)
  psx::platform::BlobReader badIn(bad);
  Sio0 refused(otherMachine);
  mask = 0;
  EXPECT_FALSE(refused.load(badIn, mask, error));
  EXPECT_EQ(mask, 0);
  EXPECT_EQ(error, "sio section: the port state is out of range");
  EXPECT_EQ(refused.position(), -1);
}

}  // namespace
}  // namespace psx::input::test
