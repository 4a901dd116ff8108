#include <gtest/gtest.h>

#include "chips/mdec/mdec.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/movie/frame_decoder.h"
#include "tests/runtime/psx/core/fixture.h"

namespace psx::test {
namespace {

using psx::cpu::ExecutableWriteSource;
using DmaTest = CoreFixture;

constexpr std::uint32_t kStart = 1u << 24;
constexpr std::uint32_t kTrigger = 1u << 28;

std::uint32_t channelBase(std::uint32_t channel) {
  return channel == 6 ? 0x1F8010E0 : 0x1F801080 + 16 * channel;
}

class DmaFixture : public CoreFixture {
 protected:
  // Every channel enabled in DPCR, as a program that runs transfers leaves it.
  void SetUp() override {
    CoreFixture::SetUp();
    core->io_write(0x1F8010F0, 0x0FEDCBA9, 4);
  }
  void start(std::uint32_t channel, std::uint32_t madr, std::uint32_t bcr, std::uint32_t chcr) {
    core->io_write(channelBase(channel), madr, 4);
    core->io_write(channelBase(channel) + 4, bcr, 4);
    core->io_write(channelBase(channel) + 8, chcr, 4);
  }
  std::uint32_t chcr(std::uint32_t channel) { return core->io_read(channelBase(channel) + 8, 4); }
  void armAll() { core->io_write(0x1F8010F4, 0x00FF0000, 4); }
};

using DmaTransferTest = DmaFixture;

TEST(DmaRegisters, DicrStoreTable) {
  struct Case {
    std::uint32_t old;
    std::uint32_t address;
    std::uint32_t width;
    std::uint32_t value;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {0x7F7F0000, 0x1F8010F4, 4, 0xFF000000, 0x00000000},  // acknowledges every flag, enables as written
      {0x047F803F, 0x1F8010F6, 1, 0x80, 0x0480803F},        // master enable on, 16..22 cleared, flags kept
      {0x00000000, 0x1F8010F4, 4, 0xFFFFFFFF, 0x00FF803F},  // only the writable bits take the value
      {0x0C000000, 0x1F8010F7, 1, 0x04, 0x08000000},        // byte 3 acknowledges channel 2 only
      {0x00FF803F, 0x1F8010F4, 2, 0x0000, 0x00FF0000},      // low halfword leaves bits 16..23
      {0x00FF803F, 0x1F8010F6, 2, 0x0001, 0x0001803F},      // high halfword leaves bits 0..15
      {0x7F000000, 0x1F8010F4, 1, 0xFF, 0x7F00003F},        // byte 0 touches no flag
  };
  for (const Case& c : cases) {
    EXPECT_EQ(psx::dma::storeDicr(c.old, GuestStore{c.address, c.value, c.width}), c.expected)
        << std::hex << c.address << " w" << c.width << " " << c.value;
  }
}

TEST(DmaRegisters, DicrReadComputesTheMasterFlag) {
  struct Case {
    std::uint32_t stored, read;
  };
  for (const Case c : {Case{0x00008000, 0x80008000}, Case{0x04840000, 0x84840000}, Case{0x04040000, 0x04040000},
                       Case{0x04800000, 0x04800000}, Case{0x7FFF803F, 0xFFFF803F}}) {
    EXPECT_EQ(psx::dma::dicrRead(c.stored), c.read) << std::hex << c.stored;
  }
}

TEST_F(DmaTest, DpcrAndDicrByteLanes) {
  core->io_write(0x1F8010F1, 0xAB, 1);
  EXPECT_EQ(core->io_read(0x1F8010F0, 4), 0x0765AB21u);
  core->io_write(0x1F8010F2, 0x1234, 2);
  EXPECT_EQ(core->io_read(0x1F8010F0, 4), 0x1234AB21u);
  EXPECT_EQ(core->io_read(0x1F8010F3, 1), 0x12u);
  EXPECT_EQ(core->io_read(0x1F8010F2, 2), 0x1234u);
  core->io_write(0x1F8010F0, 0x07654321, 4);
  EXPECT_EQ(core->io_read(0x1F8010F0, 4), 0x07654321u);

  core->dma.dicr = 0x04848000;
  EXPECT_EQ(core->io_read(0x1F8010F4, 4), 0x84848000u);
  EXPECT_EQ(core->io_read(0x1F8010F7, 1), 0x84u);
  EXPECT_EQ(core->io_read(0x1F8010F6, 2), 0x8484u);
  core->io_write(0x1F8010F6, 0x80, 1);
  EXPECT_EQ(core->dma.dicr, 0x04808000u);
  EXPECT_TRUE(logged("[dmairq] w DICR8[2] = 00000080 -> 04808000 (armed channel mask 00)"));
}

TEST_F(DmaTransferTest, OrderingTableClearWritesTheExactWords) {
  armAll();
  start(6, 0x80000100, 4, kStart | kTrigger);
  EXPECT_EQ(peek32(0x100), 0x0FCu);
  EXPECT_EQ(peek32(0x0FC), 0x0F8u);
  EXPECT_EQ(peek32(0x0F8), 0x0F4u);
  EXPECT_EQ(peek32(0x0F4), 0x00FFFFFFu);
  EXPECT_EQ(peek32(0x0F0), 0u);
  EXPECT_EQ(peek32(0x104), 0u);
  ASSERT_EQ(seams().notices.size(), 1u);
  EXPECT_EQ(seams().notices[0].range, (GuestAddressRange{0xF4, 0x104}));
  EXPECT_EQ(seams().notices[0].source, ExecutableWriteSource::dma);
  EXPECT_EQ(chcr(6) & kStart, 0u);
  EXPECT_EQ(core->dma.dicr & (1u << 30), 1u << 30);
  EXPECT_EQ(core->dma.owedCallbacks, 1u << 6);
}

TEST_F(DmaTransferTest, OrderingTableClearOfZeroMeans65536Words) {
  start(6, 0x801FFFFC, 0, kStart | kTrigger);
  EXPECT_EQ(peek32(0x1FFFFC), 0x1FFFF8u);
  EXPECT_EQ(peek32(0x1C0000), 0x00FFFFFFu);
  EXPECT_EQ(peek32(0x1BFFFC), 0u);
}

TEST_F(DmaTransferTest, OrderingTableClearBelowZeroIsRefused) {
  start(6, 0x80000008, 16, kStart | kTrigger);
  EXPECT_TRUE(logged("[dma:warn] DMA6 ordering-table clear of 16 words at 0x00000008 runs below address 0; "
                     "refusing the 13 words beyond it and clearing the 3 that fit"));
  EXPECT_EQ(peek32(0x8), 0x4u);
  EXPECT_EQ(peek32(0x4), 0x0u);
  EXPECT_EQ(peek32(0x0), 0xFFFFFCu);
  EXPECT_EQ(peek32(0x1FFFFC), 0u);  // nothing wrapped to the top of RAM
  EXPECT_EQ(seams().notices[0].range, (GuestAddressRange{0x0, 0xC}));
  EXPECT_EQ(chcr(6) & kStart, 0u);
}

TEST_F(DmaTransferTest, GpuTransfersByMode) {
  armAll();
  // Guest RAM is zero: a list head that ends at once, NOP words to the GPU, and
  // GPUREAD words back. What reaches VRAM is tested with the device (tests/runtime/psx/gpu).
  struct Case {
    std::uint32_t madr, bcr, chcr;
  };
  const Case cases[] = {
      {0x80010000, 0x00FFFFFF, kStart | 0x401},
      {0x80020000, 0x00040010, kStart | 0x201},
      {0x80030000, 0x00000020, kStart | 0x000},
      {0x80030000, 0x00000000, kStart | 0x601},
      // A block that would run past the end of RAM moves what fits.
      {0x801FFF00, 0x00100100, kStart | 0x201},
  };
  for (const Case& c : cases) {
    start(2, c.madr, c.bcr, c.chcr);
    EXPECT_EQ(chcr(2) & kStart, 0u) << std::hex << c.madr;
  }
  EXPECT_EQ(core->lastDisplayListHead, 0x10000u);
  // Completion sets the DICR flag and owes a callback; I_STAT bit 3 is never raised.
  EXPECT_EQ(core->dma.dicr & (1u << 26), 1u << 26);
  EXPECT_EQ(core->dma.owedCallbacks, 1u << 2);
  EXPECT_EQ(core->pendingWork & Core::kWorkInterrupt, Core::kWorkInterrupt);
  EXPECT_EQ(owner->istat & (1u << 3), 0u);
  EXPECT_TRUE(logged("DMA2 transfer of 4096 words at 0x001FFF00 runs past the end of guest RAM"));

  // Without the start bit nothing moves (a fill of the VRAM corner is not drawn);
  // unarmed completion owes nothing.
  poke32(0x10000, 0x03FFFFFF);
  poke32(0x10004, 0x02FFFFFF);
  poke32(0x10008, 0x00000000);
  poke32(0x1000C, 0x00010010);
  core->io_write(0x1F8010F4, 0x7F000000, 4);
  core->dma.owedCallbacks = 0;
  start(2, 0x80010000, 0, 0x401);
  EXPECT_EQ(core->gpuDevice().vram()[0], 0u);
  start(2, 0x80010000, 0, kStart | 0x401);
  EXPECT_EQ(core->gpuDevice().vram()[0], 0x7FFFu);
  EXPECT_EQ(core->dma.owedCallbacks, 0u);
  EXPECT_EQ(core->dma.dicr & 0x7F000000, 0u);
}

TEST_F(DmaTransferTest, CdBlockTakesTheFifoThenZeros) {
  armAll();
  owner->cdFifo = {0x11, 0x22, 0x33};
  poke32(0x3010, 0xFFFFFFFF);
  owner->cdEdge = true;  // the controller's edge is latched after the transfer
  start(3, 0x80003000, 0x00010005, kStart | 0x000);
  EXPECT_EQ(peek32(0x3000), 0x11u);
  EXPECT_EQ(peek32(0x3008), 0x33u);
  EXPECT_EQ(peek32(0x300C), 0u);
  EXPECT_EQ(peek32(0x3010), 0u);
  EXPECT_EQ(peek32(0x3014), 0u);
  EXPECT_EQ(seams().notices.size(), 1u);
  EXPECT_EQ(seams().notices[0].range, (GuestAddressRange{0x3000, 0x3014}));
  EXPECT_EQ(owner->landings, (std::vector<GuestAddressRange>{{0x3000, 0x3014}}));
  EXPECT_EQ(core->dma.channel[3].madr, 0x00003000u);  // not advanced, and without segment bits
  EXPECT_EQ(owner->istat & 4u, 4u);
  EXPECT_EQ(core->dma.dicr & (1u << 27), 1u << 27);
  EXPECT_TRUE(logged("[cdc] DMA3 5 words -> 0x80003000: FIFO 3 + controller-zero 2 (head LBA 150)"));
}

TEST_F(DmaTransferTest, CdBlockPastTheEndOfRamIsRefused) {
  core->ram()[0] = 0x5A;
  owner->cdFifo.assign(0x100, 0xC0C0C0C0);
  start(3, 0x801FFF00, 0x00000100, kStart);
  EXPECT_TRUE(logged("[dma:warn] DMA3 transfer of 256 words at 0x001FFF00 runs past the end of guest RAM; "
                     "refusing the 192 words beyond it and moving the 64 that fit"));
  EXPECT_EQ(peek32(0x1FFFFC), 0xC0C0C0C0u);
  EXPECT_EQ(core->ram()[0], 0x5A);  // nothing wrapped into the mirror
  EXPECT_EQ(owner->reached.front(), "cdDmaRead 64");
  EXPECT_EQ(seams().notices[0].range, (GuestAddressRange{0x1FFF00, 0x200000}));
  EXPECT_EQ(chcr(3) & kStart, 0u);

  // The largest count the registers can hold neither wraps nor leaves RAM.
  owner->reached.clear();
  start(3, 0x80000000, 0xFFFFFFFF, kStart);
  EXPECT_TRUE(logged("DMA3 transfer of 4294836225 words at 0x00000000 runs past the end of guest RAM"));
  EXPECT_EQ(owner->reached.front(), "cdDmaRead 65536");
  EXPECT_EQ(seams().notices.back().range, (GuestAddressRange{0, 0x200000}));
}

TEST_F(DmaTransferTest, CdChainCopiesNodeByNode) {
  poke32(0x1000, (3u << 24) | 0x2000);
  poke32(0x2000, (2u << 24) | 0xFFFFFF);
  owner->cdFifo = {1, 2, 3, 4, 5, 6};
  start(3, 0x80001000, 0, kStart | 0x400);
  EXPECT_EQ(peek32(0x1004), 1u);
  EXPECT_EQ(peek32(0x100C), 3u);
  EXPECT_EQ(peek32(0x1010), 0u);
  EXPECT_EQ(peek32(0x2004), 4u);
  EXPECT_EQ(peek32(0x2008), 5u);
  EXPECT_EQ(peek32(0x200C), 0u);
  EXPECT_EQ(owner->landings, (std::vector<GuestAddressRange>{{0x1004, 0x1010}, {0x2004, 0x200C}}));
  EXPECT_EQ(core->dma.channel[3].madr, 0x200Cu);
  EXPECT_TRUE(logged("[cdc] DMA3 chain 5 words, MADR advanced to 0x0000200C"));
  EXPECT_EQ(chcr(3) & kStart, 0u);
}

TEST_F(DmaTransferTest, CdChainOverTheCeilingIsRefusedWhole) {
  // 258 nodes of 255 words declare 65,790 words.
  for (std::uint32_t i = 0; i < 258; ++i) {
    const std::uint32_t node = 0x10000 + i * 0x400;
    poke32(node, (255u << 24) | (i == 257 ? 0xFFFFFF : node + 0x400));
  }
  start(3, 0x80010000, 0, kStart | 0x400);
  EXPECT_TRUE(logged("[dma:warn] chain at 0x00010000 declares 255 words at node 0x00050400 with 65535 already walked, "
                     "over the 65536-word ceiling; REFUSING the whole transfer rather than completing a partial one"));
  EXPECT_TRUE(std::none_of(owner->reached.begin(), owner->reached.end(),
                           [](const std::string& s) { return s.rfind("cdDmaRead", 0) == 0; }));
  EXPECT_EQ(peek32(0x10004), 0u);
  EXPECT_EQ(core->dma.channel[3].madr, 0x00010000u);
  EXPECT_EQ(chcr(3) & kStart, 0u);
}

TEST_F(DmaTransferTest, CdChainSelfLinkEndsTheWalk) {
  poke32(0x4000, (2u << 24) | 0x4000);
  owner->cdFifo = {7, 8};
  start(3, 0x80004000, 0, kStart | 0x400);
  EXPECT_TRUE(logged("chain at 0x00004000 links to itself at node 0x00004000; treating it as the end"));
  EXPECT_EQ(peek32(0x4004), 7u);
  EXPECT_EQ(peek32(0x4008), 8u);
  EXPECT_EQ(core->dma.channel[3].madr, 0x400Cu);
}

TEST_F(DmaTransferTest, SpuTransfersBothWays) {
  for (std::uint32_t i = 0; i < 8; ++i) poke32(0x5000 + 4 * i, 0x100 + i);
  core->io_write(0x1F801DA6, 0x0200, 2);
  start(4, 0x80005000, 0x00020004, kStart | 0x201);  // 2 blocks of 4 words to the SPU
  EXPECT_EQ(owner->spuRam, (std::vector<std::uint32_t>{0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107}));
  EXPECT_TRUE(logged("[spudma] RAM 0x00005000 -> SPU 0x001000  8 words (32 B)  pc="));
  EXPECT_TRUE(seams().notices.empty());
  EXPECT_EQ(owner->events, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0xF0000009, 0xFFFFFFFF}}));

  owner->spuRam = {0xA, 0xB, 0xC};
  start(4, 0x80006000, 3, kStart | 0x200);
  EXPECT_EQ(peek32(0x6000), 0xAu);
  EXPECT_EQ(peek32(0x6008), 0xCu);
  EXPECT_EQ(peek32(0x600C), 0u);
  ASSERT_EQ(seams().notices.size(), 1u);
  EXPECT_EQ(seams().notices[0].range, (GuestAddressRange{0x6000, 0x600C}));
  EXPECT_EQ(owner->events.size(), 2u);  // delivered whether or not the channel was armed
  EXPECT_EQ(chcr(4) & kStart, 0u);

  // An overlong transfer from the SPU writes only what fits in RAM.
  owner->reached.clear();
  start(4, 0x801FFFF8, 0x00100010, kStart | 0x200);
  EXPECT_EQ(owner->reached.front(), "spuDmaRead 2");
  EXPECT_TRUE(logged("DMA4 transfer of 256 words at 0x001FFFF8 runs past the end of guest RAM"));
}

TEST_F(DmaTransferTest, LargeSpuUploadNamesCandidateCallers) {
  core->regs[psx::cpu::kSp] = 0x801FFE00;
  poke32(0x1FFE04, 0x80020010);  // (0x020010 >> 13) = 16: a candidate
  poke32(0x1FFE08, 0x80001000);  // page 0: too low
  poke32(0x1FFE0C, 0x80020012);  // not word-aligned
  start(4, 0x80000000, (1u << 16) | 20001, kStart | 0x201);  // one block of 20,001 words
  EXPECT_TRUE(logged("[spudma]   [vab-caller-chain] 80020010"));

  // The walk stops at the end of RAM instead of reading the start of RAM through the mirror.
  core->regs[psx::cpu::kSp] = 0x801FFFF8;
  poke32(0x1FFFFC, 0x80030000);
  poke32(0x000000, 0x80040000);
  start(4, 0x80000000, (1u << 16) | 20001, kStart | 0x201);
  EXPECT_TRUE(logged("[spudma]   [vab-caller-chain] 80030000"));
  EXPECT_FALSE(logged("80030000 80040000"));
}

TEST_F(DmaTransferTest, MdecPumpAgainstAScriptedDecoder) {
  armAll();
  owner->mdecScripted = true;
  for (std::uint32_t i = 0; i < 64; ++i) poke32(0x8000 + 4 * i, i);
  // Output first: nothing to read yet, so the transfer waits.
  start(1, 0x80009000, 0x00040010, kStart | 0x200);
  EXPECT_TRUE(logged("[mdecdma] DMA1(out) deferred: 64 word(s) pending, awaiting decoder output"));
  EXPECT_NE(chcr(1) & kStart, 0u);
  // Input: the pump feeds, runs and drains until both complete.
  start(0, 0x80008000, 0x00040010, kStart | 0x201);
  EXPECT_EQ(chcr(0) & kStart, 0u);
  EXPECT_EQ(chcr(1) & kStart, 0u);
  for (std::uint32_t i = 0; i < 64; ++i) ASSERT_EQ(peek32(0x9000 + 4 * i), ~i) << i;
  EXPECT_EQ(peek32(0x9100), 0u);
  EXPECT_EQ(core->dma.mdecInCursor, 0x8100u);
  EXPECT_EQ(core->dma.mdecOutCursor, 0x9100u);
  EXPECT_EQ(core->dma.owedCallbacks, 3u);
  EXPECT_TRUE(logged("[mdecdma] DMA0(in)  complete"));
  EXPECT_TRUE(logged("[mdecdma] DMA1(out) complete"));
  ASSERT_FALSE(seams().notices.empty());
  for (const Notice& n : seams().notices) {
    EXPECT_GE(n.range.begin, 0x9000u);
    EXPECT_LE(n.range.end, 0x9100u);
    EXPECT_EQ(n.source, ExecutableWriteSource::dma);
  }
}

TEST_F(DmaTransferTest, MdecInputWaitsForOutputThenResumes) {
  owner->mdecScripted = true;
  for (std::uint32_t i = 0; i < 96; ++i) poke32(0x8000 + 4 * i, i);
  start(0, 0x80008000, 96, kStart);
  // 32 words decoded into output, 32 more waiting in the input FIFO, 32 left in RAM.
  EXPECT_EQ(core->dma.mdecInRemaining, 32);
  EXPECT_TRUE(logged("[mdecdma] DMA0(in)  deferred: 32 word(s) pending, decoder blocked on output"));
  // Touching an MDEC register pumps again, with no change: the state is not logged twice.
  core->io_read(0x1F801824, 4);
  EXPECT_EQ(countLogged("decoder blocked on output"), 1u);
  start(1, 0x8000A000, 96, kStart);
  EXPECT_EQ(core->dma.mdecInRemaining, 0);
  EXPECT_EQ(core->dma.mdecOutRemaining, 0);
  EXPECT_EQ(peek32(0xA000 + 4 * 95), ~95u);
  EXPECT_EQ(chcr(0) & kStart, 0u);
  EXPECT_EQ(chcr(1) & kStart, 0u);
}

TEST_F(DmaTransferTest, MdecForcedStopAndWedge) {
  // A decoder that accepts nothing: input waits with no decode command in flight.
  owner->mdecScripted = false;
  start(0, 0x80008000, 100, kStart);
  EXPECT_EQ(core->dma.mdecInRemaining, 100);
  EXPECT_TRUE(logged("DMA0(in)  deferred: 100 word(s) pending, no decode command in flight"));
  core->io_write(0x1F801088, 0, 4);
  EXPECT_TRUE(logged("[mdecdma] DMA0(in)  forced stop: 100 word(s) abandoned"));
  EXPECT_EQ(core->dma.mdecInRemaining, 0);

  // One that claims room but takes nothing is reported wedged once, not looped on.
  owner->mdecScripted = true;
  owner->mdecTakesNothing = true;
  owner->mdecStuck = true;
  owner->mdecIn = {1, 2};  // busy, and the decoder never gets further
  start(0, 0x80008000, 8, kStart);
  core->io_read(0x1F801820, 4);
  EXPECT_EQ(countLogged("[mdec:error] DMA pump wedged: no progress possible. DMA0 8 word(s) pending @00008000"), 1u);
  EXPECT_NE(chcr(0) & kStart, 0u);
}

// CHCR keeps only the console's bits; channel 6 keeps start, trigger and bit 30 and
// reads its backwards step bit as 1. DPCR off, so nothing starts.
TEST_F(DmaTest, ChcrKeepsTheConsolesBits) {
  core->io_write(0x1F8010F0, 0, 4);
  struct Case {
    std::uint32_t channel, written, read;
  };
  for (const Case c : {Case{2, 0xFFFFFFFF, 0x71770703}, Case{3, 0x8E88F8FC, 0x00000000},
                       Case{4, 0x11000201, 0x11000201}, Case{6, 0xFFFFFFFF, 0x51000002},
                       Case{6, 0x00000000, 0x00000002}, Case{6, 0x0000FFFF, 0x00000002}}) {
    core->io_write(channelBase(c.channel) + 8, c.written, 4);
    EXPECT_EQ(core->io_read(channelBase(c.channel) + 8, 4), c.read) << c.channel << " " << std::hex << c.written;
  }
}

TEST_F(DmaTest, ChannelSixNeedsTriggerAndItsDpcrEnable) {
  auto otc = [&](std::uint32_t chcr) {
    core->io_write(0x1F8010E0, 0x80000100, 4);
    core->io_write(0x1F8010E4, 2, 4);
    core->io_write(0x1F8010E8, chcr, 4);
  };
  core->io_write(0x1F8010F0, 0x08000000, 4);
  otc(kStart);  // start without trigger: a manual-sync channel waits
  EXPECT_EQ(peek32(0x100), 0u);
  EXPECT_EQ(core->io_read(0x1F8010E8, 4), 0x01000002u);
  otc(kStart | kTrigger);
  EXPECT_EQ(peek32(0x100), 0xFCu);
  EXPECT_EQ(peek32(0xFC), 0x00FFFFFFu);
  EXPECT_EQ(core->io_read(0x1F8010E8, 4), 0x00000002u);  // completion clears start and trigger

  // Requested while disabled: nothing moves until DPCR enables the channel.
  poke32(0x100, 0);
  poke32(0xFC, 0);
  core->io_write(0x1F8010F0, 0x07654321, 4);
  otc(kStart | kTrigger);
  EXPECT_EQ(peek32(0x100), 0u);
  EXPECT_EQ(core->io_read(0x1F8010E8, 4), 0x11000002u);
  core->io_write(0x1F8010F3, 0x08, 1);  // byte store of channel 6's nibble: enabled
  EXPECT_EQ(peek32(0x100), 0xFCu);
  EXPECT_EQ(peek32(0xFC), 0x00FFFFFFu);
  EXPECT_EQ(core->io_read(0x1F8010E8, 4), 0x00000002u);
}

// A completion flag follows the channel's enable bit without the master enable;
// bit 31 needs the master enable; a 1 written to a flag clears it.
TEST_F(DmaTest, DicrFlagsFollowTheChannelEnable) {
  core->io_write(0x1F8010F0, 0x08000000, 4);
  core->io_write(0x1F8010F4, 0x00400000, 4);
  core->io_write(0x1F8010E0, 0x80000100, 4);
  core->io_write(0x1F8010E4, 1, 4);
  core->io_write(0x1F8010E8, kStart | kTrigger, 4);
  EXPECT_EQ(core->io_read(0x1F8010F4, 4), 0x40400000u);
  EXPECT_EQ(core->dma.owedCallbacks, 0u);  // no master enable, no interrupt
  core->io_write(0x1F8010F4, 0x00C00000, 4);
  EXPECT_EQ(core->io_read(0x1F8010F4, 4), 0xC0C00000u);
  core->io_write(0x1F8010F4, 0x00C08000, 4);
  EXPECT_EQ(core->io_read(0x1F8010F4, 4), 0xC0C08000u);
  core->io_write(0x1F8010F4, 0x40400000, 4);  // acknowledge, master enable off, force off
  EXPECT_EQ(core->io_read(0x1F8010F4, 4), 0x00400000u);
  core->io_write(0x1F8010F4, 0x00008000, 4);  // force alone sets bit 31
  EXPECT_EQ(core->io_read(0x1F8010F4, 4), 0x80008000u);
}

TEST_F(DmaTransferTest, UnservedDmaSlots) {
  // The fourth word of each channel and channel 5 are not served.
  core->io_write(0x1F80108C, 0x12345678, 4);
  core->io_write(0x1F8010D8, kStart, 4);
  EXPECT_EQ(core->io_read(0x1F80108C, 4), 0u);
  EXPECT_TRUE(logged("[io] write32 @ 0x1F80108C = 0x12345678"));
  EXPECT_TRUE(logged("[io] write32 @ 0x1F8010D8"));
  // Channel 6 registers are exact addresses.
  core->io_write(0x1F8010E4, 0x55, 4);
  EXPECT_EQ(core->io_read(0x1F8010E4, 4), 0x55u);
  EXPECT_EQ(core->io_read(0x1F8010E6, 2), 0u);
}

TEST_F(DmaTransferTest, MdecPumpDrivesTheDecoderCore) {
  MdecState* state = MDEC_NewState();
  MDEC_BindState(state);
  MDEC_Power();
  // The port over the decoder core bound now, in place of the scripted decoder.
  psx::movie::BoundMdecPort decoder;
  psx::MachineDevices devices = core->devices();
  devices.mdec = &decoder;
  core->bindDevices(devices);
  core->io_write(mdec::kPortControl, 0x60000000, 4);  // both DMA requests on
  // One 4-bit mono block: the decode command, then a DC and the end of the block.
  poke32(0x8000, mdec::decodeCommand(mdec::kDepth4, false, false, 1));
  poke32(0x8004, 0xFE000400);
  for (std::uint32_t i = 0; i < 9; ++i) poke32(0x9000 + 4 * i, 0xDEADBEEF);
  core->io_write(0x1F801090, 0x80009000, 4);
  core->io_write(0x1F801094, 8, 4);
  core->io_write(0x1F801098, kStart | 0x200, 4);
  core->io_write(0x1F801080, 0x80008000, 4);
  core->io_write(0x1F801084, 2, 4);
  core->io_write(0x1F801088, kStart | 0x201, 4);
  EXPECT_EQ(chcr(0) & kStart, 0u);
  EXPECT_EQ(chcr(1) & kStart, 0u);
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_NE(peek32(0x9000 + 4 * i), 0xDEADBEEFu) << i;
  EXPECT_EQ(peek32(0x9020), 0xDEADBEEFu);
  MDEC_BindState(nullptr);
  MDEC_FreeState(state);
}

TEST(DmaCallbacks, RegistryExchangesPerChannel) {
  DmaCallbackRegistry registry;
  EXPECT_EQ(registry.exchange(psx::dma::DmaChannel::Gpu, 0x80010000), 0u);
  EXPECT_EQ(registry.exchange(psx::dma::DmaChannel::Gpu, 0x80020000), 0x80010000u);
  EXPECT_EQ(registry.current(psx::dma::DmaChannel::Gpu), 0x80020000u);
  EXPECT_EQ(registry.current(psx::dma::DmaChannel::Cd), 0u);
}

}  // namespace
}  // namespace psx::test
