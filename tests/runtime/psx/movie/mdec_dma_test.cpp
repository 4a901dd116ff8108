// The MDEC device under the Core's DMA channels 0 and 1, against the decoder core.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "chips/mdec/mdec.h"
#include "runtime/psx/movie/mdec_device.h"
#include "tests/runtime/psx/core/fixture.h"
#include "tests/runtime/psx/movie/mdec_test_util.h"

namespace psx::movie {
namespace {

constexpr std::uint32_t kStart = 1u << 24;

using test::monoBlocks;
using test::referenceOutput;

class MdecDma : public psx::test::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    device.bind();
    test::loadTables(device);
    // The machine's device in place of the scripted decoder.
    psx::MachineDevices devices = core->devices();
    devices.mdec = &device;
    core->bindDevices(devices);
    core->io_write(0x1F8010F4, 0x00FF0000, 4);
    core->io_write(0x1F8010F0, 0x00000088, 4);  // DPCR: channels 0 and 1 enabled
  }
  void TearDown() override {
    device.release();
    CoreFixture::TearDown();
  }
  void start(std::uint32_t channel, std::uint32_t madr, std::uint32_t bcr, std::uint32_t chcr) {
    const std::uint32_t base = 0x1F801080 + 16 * channel;
    core->io_write(base, madr, 4);
    core->io_write(base + 4, bcr, 4);
    core->io_write(base + 8, chcr, 4);
  }
  std::uint32_t chcr(std::uint32_t channel) { return core->io_read(0x1F801088 + 16 * channel, 4); }

  MdecDevice device;
};

TEST_F(MdecDma, ChannelsZeroAndOneMoveWordsThroughTheDevice) {
  const std::vector<std::uint32_t> in = monoBlocks();
  device.release();
  const std::vector<std::uint32_t> want = referenceOutput(in);
  ASSERT_EQ(want.size(), 64u);
  device.bind();
  for (std::size_t i = 0; i < in.size(); ++i) poke32(0x8000 + 4 * static_cast<std::uint32_t>(i), in[i]);
  for (std::uint32_t i = 0; i < 80; ++i) poke32(0x9000 + 4 * i, 0xDEADBEEF);
  // Output first, in blocks of 16 words: it waits for the decoder.
  start(1, 0x80009000, 0x00040010, kStart | 0x200);
  EXPECT_NE(chcr(1) & kStart, 0u);
  start(0, 0x80008000, static_cast<std::uint32_t>(in.size()), kStart | 1);
  EXPECT_EQ(chcr(0) & kStart, 0u);
  EXPECT_EQ(chcr(1) & kStart, 0u);
  for (std::uint32_t i = 0; i < 64; ++i) ASSERT_EQ(peek32(0x9000 + 4 * i), want[i]) << i;
  EXPECT_EQ(peek32(0x9000 + 4 * 64), 0xDEADBEEFu);
  EXPECT_EQ(core->dma.mdecInCursor, 0x8000u + 4 * static_cast<std::uint32_t>(in.size()));
}

TEST_F(MdecDma, InputBehindUnreadOutputWaitsUntilChannelOneReads) {
  // Many blocks: the decoder stalls on its first unread output and input backs up.
  std::vector<std::uint32_t> many = {mdec::decodeCommand(mdec::kDepth8, false, false, 200)};
  for (int i = 0; i < 200; ++i) many.push_back(0xFE000400 | static_cast<std::uint32_t>(i & 0x1FF));
  for (std::size_t i = 0; i < many.size(); ++i) poke32(0x8000 + 4 * static_cast<std::uint32_t>(i), many[i]);
  start(0, 0x80008000, static_cast<std::uint32_t>(many.size()), kStart | 1);
  EXPECT_GT(core->dma.mdecInRemaining, 0);
  EXPECT_NE(chcr(0) & kStart, 0u);
  start(1, 0x8000A000, 200 * 16, kStart);
  EXPECT_EQ(core->dma.mdecInRemaining, 0);
  EXPECT_EQ(core->dma.mdecOutRemaining, 0);
  EXPECT_EQ(chcr(0) & kStart, 0u);
  EXPECT_EQ(chcr(1) & kStart, 0u);
  // Each block decodes to 16 words of one flat level; neighbours differ.
  for (std::uint32_t b = 0; b < 200; ++b) {
    const std::uint32_t first = peek32(0xA000 + 64 * b);
    for (std::uint32_t w = 1; w < 16; ++w) ASSERT_EQ(peek32(0xA000 + 64 * b + 4 * w), first) << b;
  }
  EXPECT_NE(peek32(0xA000), peek32(0xA000 + 64 * 100));
}

}  // namespace
}  // namespace psx::movie
