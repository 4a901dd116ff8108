// The title's draw replay on hand-built guest tables: which instance-pool records
// are alive for each record size, the walk's bounds, the view pose blend and the
// draw section's remembered heads before any draw.
#include "game/draw_replay.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "game/title.h"
#include "tests/runtime/psx/core/fixture.h"

namespace {

using tvl::InstancePool;

constexpr std::uint32_t kBase = 0x80100000;
constexpr std::uint32_t kStride = 0x184;

class DrawReplayPool : public psx::test::CoreFixture {
 protected:
  std::uint32_t record(std::uint32_t index) const { return kBase + index * kStride; }
  // The in-use list through these records in this order, and the live count.
  void list(const std::vector<std::uint32_t>& nodes, std::uint32_t count, std::uint32_t size = kStride) {
    poke32(tvl::draw::kPoolBase, kBase);
    poke32(tvl::draw::kPoolRecordSize, size);
    poke32(tvl::draw::kPoolCount, count);
    poke32(tvl::draw::kPoolHead, nodes.empty() ? 0 : nodes.front());
    for (std::size_t i = 0; i < nodes.size(); ++i) poke32(nodes[i], i + 1 < nodes.size() ? nodes[i + 1] : 0);
  }
  std::vector<std::uint32_t> liveIndices(InstancePool& pool, std::uint32_t upTo = 130) {
    pool.sample(*core);
    std::vector<std::uint32_t> live;
    for (std::uint32_t i = 0; i < upTo; ++i) {
      if (pool.live(record(i))) live.push_back(i);
    }
    return live;
  }
};

TEST_F(DrawReplayPool, OnlyThePoolOfTheCurrentRecordSizeHasLiveRecords) {
  list({record(2), record(1), record(0)}, 3);
  for (const std::uint32_t stride : tvl::draw::kInstanceStrides) {
    InstancePool pool(stride);
    pool.sample(*core);
    if (stride == kStride) {
      EXPECT_EQ(pool.liveCount(), 3u);
      EXPECT_TRUE(pool.live(record(0)) && pool.live(record(1)) && pool.live(record(2)));
      EXPECT_FALSE(pool.live(record(3)));
      EXPECT_FALSE(pool.live(record(1) + 4)) << "not a record boundary";
      EXPECT_FALSE(pool.live(kBase - kStride)) << "below the base";
    } else {
      EXPECT_EQ(pool.liveCount(), 0u) << "stride " << stride;
    }
  }
}

// Each row: the list's nodes (as record indices, or a raw address), the live count,
// and the records found alive.
TEST_F(DrawReplayPool, TheWalkVisitsTheLiveCountAndIndicesAreBoundedByTheSlots) {
  struct Row {
    const char* what;
    std::vector<std::uint32_t> nodes;
    std::uint32_t count;
    std::vector<std::uint32_t> live;
  };
  std::vector<std::uint32_t> long_;
  std::vector<std::uint32_t> first128;
  for (std::uint32_t i = 0; i < 130; ++i) long_.push_back(record(i));
  for (std::uint32_t i = 0; i < 128; ++i) first128.push_back(i);
  const std::vector<Row> rows = {
      {"every listed record below the count", {record(2), record(0), record(1)}, 3, {0, 1, 2}},
      // Five records allocated newest first, then 1 and 2 freed: the live count is 3,
      // yet records 4 and 3 lie at indices at or above it.
      {"freed out of order", {record(4), record(3), record(0)}, 3, {0, 3, 4}},
      {"a list longer than the count is cut after count visits", {record(0), record(1), record(2)}, 2, {0, 1}},
      {"a node off a record boundary ends the walk", {record(0), record(1), record(2) + 4, record(3)}, 4, {0, 1}},
      {"a list longer than the pool stops at slot 128", long_, 130, first128},
      {"no live count", {record(0)}, 0, {}},
      {"no head", {}, 5, {}},
  };
  for (const Row& row : rows) {
    list(row.nodes, row.count);
    InstancePool pool(kStride);
    EXPECT_EQ(liveIndices(pool), row.live) << row.what;
  }
}

TEST_F(DrawReplayPool, ALoopingListIsCutAfter128Visits) {
  list({record(0), record(1)}, 200);  // the count past the slots: 128 visits
  poke32(record(1), record(0));  // 0 -> 1 -> 0 -> ...
  InstancePool pool(kStride);
  EXPECT_EQ(liveIndices(pool), (std::vector<std::uint32_t>{0, 1}));
}

TEST_F(DrawReplayPool, ALinkOutOfGuestMemoryEndsTheWalk) {
  list({record(0), record(1)}, 2);
  poke32(record(1), 0x1F801810);  // the GPU port: never read
  InstancePool pool(kStride);
  EXPECT_EQ(liveIndices(pool), (std::vector<std::uint32_t>{0, 1}));
}

// Positions blend as signed halves, angles the shortest way round 4096 units.
TEST(ViewPose, BlendsPositionsLinearlyAndAnglesTheShortWay) {
  const std::array<std::uint32_t, 3> previous{0xFFEC000A, 0x0FFA0064, 0x07D0000A};  // x 10, y -20; z 100, yaw 4090; pitch 10, roll 2000
  const std::array<std::uint32_t, 3> current{0xFFF60014, 0x000600C8, 0x08340FA0};   // x 20, y -10; z 200, yaw 6; pitch 4000, roll 2100
  std::array<std::uint32_t, 3> out{};
  tvl::ViewPose().blend({0x80096C88, previous, current}, 0.5f, out);
  // x 15, y -15; z 150, yaw 4090 + 12 / 2 = 4096 (not masked); pitch 10 - 106 / 2 = -43, roll 2050.
  EXPECT_EQ(out[0], 0xFFF1000Fu);
  EXPECT_EQ(out[1], 0x10000096u);
  EXPECT_EQ(out[2], 0x0802FFD5u);
}

// A camera cut in a view pose: a position beyond a third of a 320 x 240 display
// (106.7 across and in depth, 80 down) or an angle turned beyond a quarter (1024
// units the short way round). Words: x | y << 16, z | yaw << 16, pitch | roll << 16.
TEST(ViewPose, ACutIsAPlaceBeyondTheBoundsOrMoreThanAQuarterTurn) {
  struct Row {
    const char* what;
    std::array<std::uint32_t, 3> to;
    bool cut;
  };
  const std::array<std::uint32_t, 3> from{0x00000000, 0x0FA00100, 0x00000000};  // z 256, yaw 4000
  const std::vector<Row> rows = {
      {"x 106", {0x0000006A, 0x0FA00100, 0}, false},
      {"x -107", {0x0000FF95, 0x0FA00100, 0}, true},
      {"y 80", {0x00500000, 0x0FA00100, 0}, false},
      {"y -81", {0xFFAF0000, 0x0FA00100, 0}, true},
      {"z 107 nearer", {0, 0x0FA00095, 0}, true},
      {"yaw 4000 to 100 (196 the short way)", {0, 0x00640100, 0}, false},
      {"yaw 4000 to 928 (1024)", {0, 0x03A00100, 0}, false},
      {"yaw 4000 to 929 (1025)", {0, 0x03A10100, 0}, true},
      {"pitch 0 to 3072 (-1024)", {0, 0x0FA00100, 0x00000C00}, false},
      {"roll 0 to 2048", {0, 0x0FA00100, 0x08000000}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(tvl::ViewPose().jumps({0x80096C88, from, row.to}, psx::present::JumpBounds::ofDisplay(320, 240)),
              row.cut);
  }
}

TEST(DrawSection, LinksNoHeadBeforeItsFirstDraw) {
  const tvl::DrawSection section;
  EXPECT_FALSE(section.linked(0));
  EXPECT_FALSE(section.linked(0x80120FFC));
}

}  // namespace
