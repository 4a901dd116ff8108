// The CD controller on the Game's machine, commanded by a program through its ports
// with the demo disc in the drive: SeekL ends on a sector whose header GetlocL then
// answers, and a Getstat polled during the seek shows the seek bit without ending it.
#include "tests/runtime/psx/host/game_guest.h"

namespace psx::host::test {
namespace {

class CdGuest : public GameGuest {
 protected:
  void SetUp() override {
    GameGuest::SetUp();
    ASSERT_TRUE(game.disc.openImage(TVL_DEMO_DISC));
  }
};

// LBA 16, the volume descriptor: address 16 + 150 = 166 = 00:02:16, mode 2.
TEST_F(CdGuest, GetlocLAfterSeekLAnswersTheHeaderItArrivedAt) {
  const std::uint32_t types = call("seek_and_getloc", {0x00, 0x02, 0x16});
  EXPECT_EQ(types, 0x03020303u) << "Setloc INT3, SeekL INT3 then INT2, GetlocL INT3";
  ASSERT_EQ(game.core.mem_r32(at("response_length")), 8u);
  const std::uint32_t r = at("response");
  EXPECT_EQ(game.core.mem_r8(r + 0), 0x00);
  EXPECT_EQ(game.core.mem_r8(r + 1), 0x02);
  EXPECT_EQ(game.core.mem_r8(r + 2), 0x16);
  EXPECT_EQ(game.core.mem_r8(r + 3), 0x02) << "mode 2";
  EXPECT_EQ(game.core.mem_r8(r + 6) & 0x08, 0x08) << "a data sector's submode";
}

// GetlocP after the seek: track 1, index 1, 00:00:16 into the track (it starts at
// LBA 0), 00:02:16 on the disc.
TEST_F(CdGuest, GetlocPAnswersAllEightPositionBytes) {
  call("seek_and_getloc", {0x00, 0x02, 0x16});
  ASSERT_EQ(call("getloc_p", {}), 3u);
  ASSERT_EQ(game.core.mem_r32(at("response_length")), 8u);
  const std::uint8_t want[8] = {0x01, 0x01, 0x00, 0x00, 0x16, 0x00, 0x02, 0x16};
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(game.core.mem_r8(at("response") + i), want[i]) << "byte " << i;
}

// Status 0x42: motor on, seeking; then the seek's INT2 still comes.
TEST_F(CdGuest, GetstatDuringASeekShowsTheSeekBit) {
  EXPECT_EQ(call("status_while_seeking", {0x00, 0x02, 0x16}), 0x0242u);
}

}  // namespace
}  // namespace psx::host::test
