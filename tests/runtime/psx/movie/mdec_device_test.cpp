/*
 * Exercises MdecDevice on its own, without DMA channels. One static slot holds the device
 * currently bound; bind powers a device only the first time and makes it current, and release
 * clears the slot only when called by the bound device. Decoded output must be read out before
 * more input is taken in, and a device driven while another is bound ends the process.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "chips/mdec/mdec.h"
#include "runtime/psx/movie/mdec_device.h"
#include "tests/runtime/psx/movie/mdec_test_util.h"

namespace psx::movie {
namespace {

using test::monoBlocks;
using test::referenceOutput;

TEST(MdecDevice, DmaOutDeliversEveryDecodedWordThenStops) {
  const std::vector<std::uint32_t> out = referenceOutput(monoBlocks());
  // referenceOutput asks for 80 words but gets 64: four blocks of 16. Each block decodes to one
  // flat value repeated 16 times, and neighbouring blocks differ.
  ASSERT_EQ(out.size(), 64u);  // 80 asked for, 4 blocks of 16 decoded
  for (std::size_t b = 0; b < 4; ++b) {
    for (std::size_t w = 1; w < 16; ++w) ASSERT_EQ(out[16 * b + w], out[16 * b]) << b;
  }
  EXPECT_NE(out[0], out[16]);
  EXPECT_NE(out[16], out[32]);
}

// bound() names the last device bound; binding b does not disturb a's stored enables.
TEST(MdecDevice, BindingPowersOnceAndKeepsEachMachinesState) {
  MdecDevice a;
  MdecDevice b;
  EXPECT_EQ(MdecDevice::bound(), nullptr);
  a.bind();
  EXPECT_TRUE(a.powered());
  a.write(mdec::kPortControl, 0x60000000);  // both DMA requests on
  EXPECT_NE(a.read(mdec::kPortControl) & mdec::kStatusInRequest, 0u);
  b.bind();
  EXPECT_EQ(MdecDevice::bound(), &b);
  EXPECT_EQ(b.read(mdec::kPortControl) & mdec::kStatusInRequest, 0u);
  a.bind();  // no second power-on: the enables survive
  EXPECT_NE(a.read(mdec::kPortControl) & mdec::kStatusInRequest, 0u);
  b.release();  // not bound: leaves a alone
  EXPECT_EQ(MdecDevice::bound(), &a);
  a.release();
  EXPECT_EQ(MdecDevice::bound(), nullptr);
}

// A 100-word decode command; the input FIFO accepts words only until unread output fills the core,
// so fewer than 100 go in and a further single word is refused.
TEST(MdecDevice, DmaInTakesNothingWhileTheCoreIsFullAndOutputWaits) {
  MdecDevice device;
  device.bind();
  device.write(mdec::kPortControl, 0x60000000);
  device.write(mdec::kPortData, mdec::decodeCommand(mdec::kDepth8, false, false, 100));
  const std::vector<std::uint32_t> words(100, 0xFE000440);
  const std::size_t taken = device.dmaIn(words.data(), words.size());
  EXPECT_LT(taken, words.size());
  EXPECT_EQ(device.dmaIn(words.data(), 1), 0u);
  // Reading the output lets input flow again.
  std::uint32_t out[16];
  EXPECT_EQ(device.dmaOut(out, 16), 16u);
  EXPECT_GT(device.dmaIn(words.data() + taken, words.size() - taken), 0u);
  device.release();
}

// a is built and bound first, then b takes the slot, so a's dmaIn runs against state that is not
// bound and aborts with this message.
TEST(MdecDeviceDeath, AnUnboundDeviceStops) {
  EXPECT_DEATH(
      {
        MdecDevice a;
        MdecDevice b;
        a.bind();
        b.bind();
        const std::uint32_t w = 0;
        a.dmaIn(&w, 1);
      },
      "MDEC device whose state is not bound");
}

}  // namespace
}  // namespace psx::movie
