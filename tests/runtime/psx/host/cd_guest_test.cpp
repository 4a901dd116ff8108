// The CD controller on the Game's machine, commanded by a program through its ports
// with the demo disc in the drive: SeekL ends on a sector whose header GetlocL then
// answers, and a Getstat polled during the seek shows the seek bit without ending it.
// The native libcd's CdRead on the same machine tells the title where it landed.
#include "runtime/psx/hle/stock_libcd.h"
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

// A native CdRead of sector 16 (Setloc 00:02:16) into RAM: the title hears of the
// landing and answers the window a code image of it must lie within.
class StockReadGuest : public CdGuest {
 protected:
  static constexpr std::uint32_t kParams = 0x80180000;
  static constexpr std::uint32_t kDest = 0x80120000;

  void SetUp() override {
    CdGuest::SetUp();
    if (HasFatalFailure()) return;
    libcd.bind(game.core);
  }
  void TearDown() override { game.core.bindLibcd(nullptr); }

  std::uint32_t serve(void (*entry)(Core&), std::uint32_t a0, std::uint32_t a1, std::uint32_t a2) {
    game.core.regs[psx::cpu::kA0] = a0;
    game.core.regs[psx::cpu::kA1] = a1;
    game.core.regs[psx::cpu::kA2] = a2;
    entry(game.core);
    return game.core.regs[psx::cpu::kV0];
  }
  // Setloc to 00:02:16, then CdRead of one 2,048-byte sector (mode 0) to the address.
  void readSector16(std::uint32_t destination) {
    writeWords(kParams, {0x00160200});  // minutes 00, seconds 02, frames 16 (BCD)
    ASSERT_EQ(serve(&psx::cd::StockLibcd::serveControl, 0x02, kParams, 0), 1u);
    ASSERT_EQ(serve(&psx::cd::StockLibcd::serveRead, 1, destination, 0), 1u);
  }

  psx::cd::StockLibcd libcd;
};

TEST_F(StockReadGuest, TheTitleHearsWhereTheReadLanded) {
  readSector16(kDest);
  ASSERT_EQ(runtime.landings.size(), 1u);
  EXPECT_EQ(runtime.landings[0].lba, 16u);
  EXPECT_EQ(runtime.landings[0].sectors, 1u);
  EXPECT_EQ(runtime.landings[0].address, kDest);
  EXPECT_EQ(runtime.landings[0].length, 2048u);
}

// Each read lands 2,048 bytes at its own place, physical [p, p + 0x800). An empty
// window means anywhere; a window around the landed bytes publishes them; a window
// elsewhere in RAM, or one holding only part of them, does not.
TEST_F(StockReadGuest, TheTitlesWindowDecidesWhetherTheBytesBecomeACodeImage) {
  const struct {
    std::uint32_t physical;
    GuestAddressRange window;
    bool published;
  } cases[] = {
      {0x120000, {}, true},
      {0x130000, {0x130000, 0x130800}, true},
      {0x140000, {0x100000, 0x110000}, false},
      {0x150000, {0x150000, 0x150400}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "landing at 0x" << std::hex << c.physical);
    runtime.landingWindow = c.window;
    readSector16(0x80000000u | c.physical);
    EXPECT_EQ(game.core.imageCatalog().resolve(GuestAddressRange{c.physical, c.physical + 0x800}).has_value(),
              c.published);
  }
}

}  // namespace
}  // namespace psx::host::test
