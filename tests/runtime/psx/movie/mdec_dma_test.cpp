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

// Both MDEC registers are 32 bits wide and answer at each of their bytes: a byte or
// halfword load takes its lanes of the word, as a program polling the status's top
// bits (31 out empty, 30 in full, 29 busy, 28 in request, 27 out request) reads them,
// and a store to the control's top byte sets its bits. After an 8-bit signed decode
// command of 3 words with both requests enabled: out empty, busy and in request
// (0xB), depth 1 and signed (0x3), block 4 (mono), 3 words minus 1.
TEST_F(MdecDma, TheRegistersAnswerAtEachOfTheirBytes) {
  constexpr auto kCpu = psx::cpu::ExecutableWriteSource::cpu;
  core->mem_w32(0x1F801824, 0x60000000, kCpu);
  core->mem_w32(0x1F801820, mdec::decodeCommand(mdec::kDepth8, true, false, 3), kCpu);
  ASSERT_EQ(core->mem_r32(0x1F801824), 0xB3040002u);
  EXPECT_EQ(core->mem_r16(0x1F801824), 0x0002u);
  EXPECT_EQ(core->mem_r16(0x1F801826), 0xB304u);
  const std::uint8_t bytes[4] = {0x02, 0x00, 0x04, 0xB3};
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(core->mem_r8(0x1F801824 + i), bytes[i]) << "byte " << i;

  // Reset by the top byte alone (bit 31; the requests, bits 30 and 29, off): the
  // status the console resets to, 0x80040000.
  core->mem_w8(0x1F801827, 0x80, kCpu);
  EXPECT_EQ(core->mem_r32(0x1F801824), 0x80040000u);
  // The requests back on by the top halfword: the in request (28) shows, as the
  // input FIFO has room.
  core->mem_w16(0x1F801826, 0x6000, kCpu);
  EXPECT_EQ(core->mem_r32(0x1F801824), 0x90040000u);
  // A narrow load of the data port takes an output word and answers its lanes. One
  // signed 8-bit block, DC level 0x40 at scale 0 then the end code: 128 after
  // dequantisation, (128 x 2896 + 0xFFF) >> 13 = 45 after the first IDCT pass and
  // (45 x 2896 + 0xFFF) >> 13 = 16 after the second, every sample 0x10.
  core->mem_w32(0x1F801820, mdec::decodeCommand(mdec::kDepth8, true, false, 1), kCpu);
  core->mem_w32(0x1F801820, 0xFE000040u, kCpu);
  EXPECT_EQ(core->mem_r8(0x1F801827) & 0x88u, 0x08u) << "output waits: not empty, out request";
  EXPECT_EQ(core->mem_r16(0x1F801822), 0x1010u);
  EXPECT_EQ(core->mem_r8(0x1F801820), 0x10u);
  EXPECT_EQ(core->mem_r32(0x1F801824) & 0xFFFFu, 0xFFFFu) << "the command has taken its word";
}

}  // namespace
}  // namespace psx::movie
