#include <gtest/gtest.h>

#include <memory>

#include "chips/gpu/gpu.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "tests/runtime/psx/core/fixture.h"

namespace psx::test {
namespace {

constexpr std::uint32_t kStart = 1u << 24;
constexpr std::uint32_t kGp0 = 0x1F801810;
constexpr std::uint32_t kGp1 = 0x1F801814;

class GpuPortsTest : public CoreFixture {
 protected:
  // Starts DMA channel 2.
  void dma2(std::uint32_t madr, std::uint32_t bcr, std::uint32_t chcr) {
    core->io_write(0x1F8010F0, 0x00000800, 4);  // DPCR: channel 2 enabled
    core->io_write(0x1F8010A0, madr, 4);
    core->io_write(0x1F8010A4, bcr, 4);
    core->io_write(0x1F8010A8, chcr, 4);
  }
  void pokeWords(std::uint32_t address, std::initializer_list<std::uint32_t> words) {
    for (std::uint32_t w : words) {
      poke32(address, w);
      address += 4;
    }
  }
  std::uint16_t px(int x, int y) { return core->gpuDevice().vram()[static_cast<std::size_t>(y) * 1024 + x]; }
  std::uint64_t commands() const { return varnelt_gpu_census[kGpuCensusCommands]; }
};

TEST_F(GpuPortsTest, PortsReachTheDeviceAtTheMachinesTime) {
  owner->advanceClockTo(4096);
  core->io_write(kGp1, 0x08000003, 4);  // 640 wide, at the emulated time
  EXPECT_EQ(core->gpuDevice().clockTicks(), psx::frame::CpuTicks{4096});
  owner->advanceClockTo(9000);
  EXPECT_EQ((core->io_read(kGp1, 4) >> 17) & 3, 3u);
  EXPECT_EQ(core->gpuDevice().clockTicks(), psx::frame::CpuTicks{9000});

  // An upload and a download through the GP0 port and GPUREAD.
  for (std::uint32_t w : {0xA0000000u, 0x00050004u, 0x00010002u, 0x12345678u}) core->io_write(kGp0, w, 4);
  EXPECT_EQ(px(4, 5), 0x5678u);
  EXPECT_EQ(px(5, 5), 0x1234u);
  for (std::uint32_t w : {0xC0000000u, 0x00050004u, 0x00010002u}) core->io_write(kGp0, w, 4);
  EXPECT_EQ(core->io_read(kGp0, 4), 0x12345678u);
}

// A halfword or byte load of GPUSTAT reads its own lanes (a poll of the ready bits by
// the top halfword), and one of GPUREAD takes a whole word and keeps its lanes.
TEST_F(GpuPortsTest, NarrowLoadsReadTheirLanesOfTheRegister) {
  core->io_write(kGp1, 0x08000003, 4);  // 640 wide: GPUSTAT bits 17-18 set
  const std::uint32_t status = core->io_read(kGp1, 4);
  EXPECT_EQ(status & 0x00060000u, 0x00060000u);
  EXPECT_EQ(core->io_read(kGp1 + 2, 2), status >> 16);
  EXPECT_EQ(core->io_read(kGp1 + 3, 1) & 0xFF, status >> 24);
  EXPECT_EQ(core->io_read(kGp1 + 2, 2) & 0x0400, 0x0400u);  // bit 26: ready for a command

  for (std::uint32_t w : {0xA0000000u, 0x00050004u, 0x00010004u, 0x12345678u, 0x9ABCDEF0u}) core->io_write(kGp0, w, 4);
  for (std::uint32_t w : {0xC0000000u, 0x00050004u, 0x00010004u}) core->io_write(kGp0, w, 4);
  EXPECT_EQ(core->io_read(kGp0 + 2, 2) & 0xFFFF, 0x1234u);  // the first word, its top half
  EXPECT_EQ(core->io_read(kGp0, 4), 0x9ABCDEF0u);            // the second word
}

TEST_F(GpuPortsTest, BlockDmaUploadsFromGuestRamAndDownloadsIntoIt) {
  // 4 blocks of 4 words: an upload of 26 pixels in 13 words.
  pokeWords(0x20000, {0xA0000000, 0x00000010, 0x0001001A});
  for (std::uint32_t i = 0; i < 13; ++i) poke32(0x2000C + 4 * i, (2 * i + 1) | ((2 * i + 2) << 16));
  dma2(0x80020000, 0x00040004, kStart | 0x201);
  for (int x = 0; x < 26; ++x) EXPECT_EQ(px(16 + x, 0), x + 1) << x;

  // From the GPU: a download of the same pixels into RAM, word for word.
  for (std::uint32_t w : {0xC0000000u, 0x00000010u, 0x0001001Au}) core->io_write(kGp0, w, 4);
  seams().notices.clear();
  dma2(0x80030000, 0x00000000 | 13, kStart | 0x000);
  for (std::uint32_t i = 0; i < 13; ++i) EXPECT_EQ(peek32(0x30000 + 4 * i), peek32(0x2000C + 4 * i)) << i;
  EXPECT_EQ(peek32(0x30000 + 4 * 13), 0u);
  ASSERT_FALSE(seams().notices.empty());
  EXPECT_EQ(seams().notices[0].source, psx::cpu::ExecutableWriteSource::mapped_store);

  // A zero-length block moves nothing.
  const std::uint64_t before = commands();
  pokeWords(0x40000, {0xE1000123});
  dma2(0x80040000, 0, kStart | 0x601);
  EXPECT_EQ(commands(), before);
}

TEST_F(GpuPortsTest, LinkedListFeedsEveryNodeUntilTheTerminator) {
  core->io_write(kGp0, 0xE3000000, 4);
  core->io_write(kGp0, 0xE4000000 | (511u << 10) | 1023u, 4);
  // head -> empty node -> fill node -> flat triangle node -> end (link 0).
  pokeWords(0x1000, {0x00002000});
  pokeWords(0x2000, {0x03003000, 0x020000FF, 0x00000000, 0x00020010});  // red 16x2 at (0, 0)
  pokeWords(0x3000, {0x04000000, 0x2000FF00, 0x00100000, 0x00100010, 0x00200000});
  const std::uint64_t before = commands();
  dma2(0x80001000, 0, kStart | 0x401);
  EXPECT_EQ(commands() - before, 2u);
  EXPECT_EQ(core->lastDisplayListHead, 0x1000u);
  EXPECT_EQ(px(15, 1), 0x001Fu);
  EXPECT_EQ(px(1, 17), 0x03E0u);  // inside the green triangle (0,16)-(16,16)-(0,32)
}

TEST_F(GpuPortsTest, CyclicListsEndWithoutHanging) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> nodes;  // address, link
    std::uint64_t fed;                                          // nodes whose word reached the GPU
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"self link", {{0x5000, 0x5000}}, 1, "node 0x80005000 links back to it after 2 nodes"},
      {"A B C B", {{0x5000, 0x5100}, {0x5100, 0x5200}, {0x5200, 0x5100}}, 4,
       "node 0x80005100 links back to it after 5 nodes"},
  };
  for (const Case& c : cases) {
    for (const auto& [address, link] : c.nodes) pokeWords(address, {0x01000000 | link, 0xE1000000});
    const std::uint64_t before = commands();
    dma2(0x80000000 | c.nodes.front().first, 0, kStart | 0x401);
    EXPECT_EQ(commands() - before, c.fed) << c.name;
    EXPECT_TRUE(logged(c.refusal)) << c.name;
  }

  // A long loop behind a tail: walked a bounded number of times, then refused.
  for (std::uint32_t i = 0; i < 100; ++i) pokeWords(0x10000 + 8 * i, {0x01000000 | (0x10000 + 8 * (i + 1)), 0xE1000000});
  pokeWords(0x10000 + 8 * 100, {0x01000000 | (0x10000 + 8 * 99), 0xE1000000});
  const std::uint64_t before = commands();
  dma2(0x80010000, 0, kStart | 0x401);
  EXPECT_LT(commands() - before, 400u);
  EXPECT_TRUE(logged("links back to"));
}

// An owner that counts the shows it was asked for.
class ShowCountingOwner : public FakeOwner {
 public:
  using FakeOwner::FakeOwner;
  void showIfDue() override { ++shows; }
  int shows = 0;
};

TEST_F(GpuPortsTest, BlockTransfersOfferADueShowBeforeEveryBlock) {
  ShowCountingOwner counting(*core);
  struct Case {
    std::uint32_t bcr, chcr;
    int shows;
  };
  for (const Case c : {Case{0x00030010, kStart | 0x201, 3}, Case{0x00000000, kStart | 0x001, 0},
                       Case{0x00040008, kStart | 0x200, 4}}) {
    counting.shows = 0;
    dma2(0x80020000, c.bcr, c.chcr);
    EXPECT_EQ(counting.shows, c.shows) << std::hex << c.bcr;
  }
  core->setOwner(owner.get());
}

TEST_F(GpuPortsTest, TwoMachinesKeepTheirOwnGpu) {
  NullRuntime otherRuntime;
  auto other = std::make_unique<Core>(otherRuntime);
  FakeOwner otherOwner(*other);
  core->io_write(kGp0, 0x02FF0000, 4);  // blue fill 16x1 at (0, 0)
  core->io_write(kGp0, 0x00000000, 4);
  core->io_write(kGp0, 0x00010010, 4);
  other->io_write(kGp0, 0xE1000200, 4);
  EXPECT_EQ(other->gpuDevice().vram()[0], 0u);
  EXPECT_EQ(px(0, 0), 0x7C00u);
  EXPECT_EQ(core->io_read(kGp1, 4) & 0x7FF, 0u);
  EXPECT_EQ(other->io_read(kGp1, 4) & 0x7FF, 0x200u);
}

}  // namespace
}  // namespace psx::test
