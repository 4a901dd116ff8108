// Packet-chain capture: what a walk copies and in which order, where a chain
// ends, and a cycle refused without latching the renderer's fault.
#include "runtime/psx/present/packet_chain.h"

#include <gtest/gtest.h>

#include "runtime/psx/gpu/gp0_decode.h"
#include "tests/runtime/psx/core/fixture.h"

namespace psx::present {
namespace {

using psx::gpu::CapturedPacket;

constexpr std::uint32_t kA = 0x80020000, kB = 0x80020010, kC = 0x80020020;

class PacketChainTest : public psx::test::CoreFixture {
 protected:
  // A node: header (count << 24 | link), then its words.
  void node(std::uint32_t at, std::uint32_t link, std::vector<std::uint32_t> words) {
    poke32(at, static_cast<std::uint32_t>(words.size()) << 24 | (link & 0xFFFFFF));
    for (std::size_t i = 0; i < words.size(); ++i) poke32(at + 4 + 4 * static_cast<std::uint32_t>(i), words[i]);
  }
  bool walk(std::uint32_t head, std::uint32_t limit = 0xFFFFFFFF) {
    PacketChainWalker walker(EmitMemory(*core), limit);
    const bool ok = walker.capture(head, packets, words, places);
    walked = walker.walked();
    return ok;
  }

  std::vector<CapturedPacket> packets;
  std::vector<std::uint32_t> words;
  std::vector<std::optional<GtePlace>> places;
  std::uint32_t walked = 0;
};

TEST_F(PacketChainTest, CopiesEveryPacketWithTheHostPacketsAroundItsNodes) {
  node(kA, kB, {0x60FF0000, 0x00100010});
  node(kB, kC, {});  // no words: no packet, the walk goes on at its link
  node(kC, 0xFFFFFF, {0xE1000000});
  const std::uint32_t before[] = {0x02000001};
  const std::uint32_t after[] = {0x02000002, 0x00000003};
  core->hostPackets.insertBefore(*core, kA, kC, before);
  core->hostPackets.insertAfter(*core, kA, kA, psx::gpu::PacketView{after, {}}, 0x80011111);
  core->vertexPlaces.track(true);
  psx::cpu::NotedPlace noted;
  noted.place = {16.25f, 16.5f, 3.0f, 1.0f, 0};
  noted.site = 0x80012222;
  core->vertexPlaces.note(kA + 8, 0x00100010, noted);

  ASSERT_TRUE(walk(kA));
  EXPECT_EQ(walked, 3u);
  EXPECT_EQ(packets, (std::vector<CapturedPacket>{{kA, 0, 2, 0x80012222},
                                                  {kA, 2, 2, 0x80011111},
                                                  {kC, 4, 1, 0},
                                                  {kC, 5, 1, 0}}));
  EXPECT_EQ(words, (std::vector<std::uint32_t>{0x60FF0000, 0x00100010, 0x02000002, 0x00000003, 0x02000001,
                                               0xE1000000}));
  ASSERT_EQ(places.size(), words.size());
  EXPECT_FALSE(places[0]);
  ASSERT_TRUE(places[1]);
  EXPECT_EQ(places[1]->x, 16.25f);
  for (std::size_t i = 2; i < places.size(); ++i) EXPECT_FALSE(places[i]) << i;
  EXPECT_TRUE(owner->drawListCycles.empty());
}

TEST_F(PacketChainTest, ALinkOfZeroOrAllOnesEndsTheChain) {
  for (const std::uint32_t end : {0x00FFFFFFu, 0x00000000u, 0x80FFFFFFu}) {
    SCOPED_TRACE(end);
    packets.clear();
    words.clear();
    places.clear();
    node(kA, kB, {0x01000000});
    poke32(kB, 1u << 24 | (end & 0xFFFFFF));
    poke32(kB + 4, 0x02000000);
    node(kC, 0xFFFFFF, {0x03000000});
    ASSERT_TRUE(walk(kA));
    EXPECT_EQ(walked, 2u);
    EXPECT_EQ(words, (std::vector<std::uint32_t>{0x01000000, 0x02000000}));
  }
  // A head that is itself an end walks nothing.
  words.clear();
  ASSERT_TRUE(walk(0x00FFFFFF));
  EXPECT_EQ(walked, 0u);
  EXPECT_TRUE(words.empty());
}

TEST_F(PacketChainTest, ACycleRefusesTheCaptureWithoutLatchingTheRenderer) {
  node(kA, kB, {0x01000000});
  node(kB, kA, {0x02000000});
  EXPECT_FALSE(walk(kA));
  // A, B, then A again: the saved node after two packets.
  EXPECT_TRUE(log->contains(ostrel::Level::warn,
                            "the chain from link 0x80020000 into slot 0:0 returns to it after 2 packets"));
  EXPECT_TRUE(owner->drawListCycles.empty());

  // A -> B -> C -> B: the refusal comes when B's link leads back to C, the saved node.
  node(kB, kC, {0x02000000});
  node(kC, kB, {0x03000000});
  packets.clear();
  EXPECT_FALSE(walk(kA));
  EXPECT_EQ(walked, 4u);
  EXPECT_TRUE(owner->drawListCycles.empty());
}

TEST_F(PacketChainTest, MorePacketsThanTheLimitIsFatal) {
  node(kA, kB, {0x01000000});
  node(kB, 0xFFFFFF, {0x02000000});
  EXPECT_DEATH((log.reset(), walk(kA, 1)), "a 1-word packet at 0x80020010 past 1 packets or outside \\[0x00000000,\\+0x0\\)");
}

}  // namespace
}  // namespace psx::present
