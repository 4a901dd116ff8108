// GP0 scripts through a GPU device: the records its tap builds, and after every
// word the tap's framing and draw state against the chip's probe.
#include "runtime/psx/gpu/gp0_record_tap.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/platform/blob_codec.h"

namespace psx::gpu {
namespace {

using psx::present::DrawPrimitive;
using psx::present::FrameRecord;
using psx::present::PrimitiveKind;
using psx::present::VramCopy;
using psx::present::VramFill;
using psx::present::VramUpload;

// Same packing as the decoder tests: y high, x low and masked.
constexpr std::uint32_t vertexXy(int x, int y) {
  return (static_cast<std::uint32_t>(y) << 16) | (static_cast<std::uint32_t>(x) & 0xFFFF);
}

// Maps the tap's collecting state to the probe's mode so the two can be compared. Every other tap
// state must pair with ProbeMode::none.
ProbeMode modeOf(Gp0RecordTap::State s) {
  switch (s) {
    case Gp0RecordTap::State::quadSecondHalf: return ProbeMode::quad;
    case Gp0RecordTap::State::polyLine: return ProbeMode::polyLine;
    case Gp0RecordTap::State::upload: return ProbeMode::cpuToVram;
    case Gp0RecordTap::State::download: return ProbeMode::vramToCpu;
    default: return ProbeMode::none;
  }
}

class TapTest : public ::testing::Test {
 protected:
  // Sends words and checks the tap against the chip after each one.
  void send(std::initializer_list<std::uint32_t> words, const Gp0Origin& origin = {}) {
    // Each word goes alone and is checked at once, so a divergence is pinned to the word that
    // caused it.
    for (std::uint32_t w : words) {
      device.gp0(w, origin);
      expectInStep(w);
    }
  }
  void expectInStep(std::uint32_t word) {
    const Gp0RecordTap& tap = device.tap();
    const DeviceProbe probe = device.probe(device.censusMark());
    // ASSERT stops the check here, because modes and registers mean nothing once the tap is out of
    // step.
    ASSERT_TRUE(tap.synced()) << std::hex << "after 0x" << word;
    EXPECT_EQ(modeOf(tap.state()), probe.mode) << std::hex << "after 0x" << word;
    EXPECT_EQ(tap.drawState().registers(), probe.registers) << std::hex << "after 0x" << word;
  }
  FrameRecord seal() {
    FrameRecord out;
    device.sealRecord(out);
    return out;
  }
  // Sets the drawing area to (0,0)-(1023,511), all of VRAM.
  void fullArea() { send({0xE3000000, 0xE4000000 | (511u << 10) | 1023u}); }

  GpuDevice device;
};

TEST_F(TapTest, AFlatQuadIsOneEntryOfFourVertices) {
  fullArea();
  // Offset (2,3), so every vertex below lands 2 right and 3 down.
  send({0xE5000000 | (3u << 11) | 2u});
  // The Gp0Origin fields are, in order, the word address, the packet address and the writer, as
  // the assertions on p show.
  send({0x28FF8040, vertexXy(10, 10), vertexXy(20, 10), vertexXy(10, 20), vertexXy(20, 20)}, Gp0Origin{0x80010000, 0x8000FFFC, 5, {}});
  const FrameRecord r = seal();
  // A device's first sealed record is numbered 1.
  EXPECT_EQ(r.number, 1u);
  EXPECT_TRUE(r.intact);
  ASSERT_EQ(r.entries.size(), 1u);
  const auto& p = std::get<DrawPrimitive>(r.entries[0]);
  EXPECT_EQ(p.kind, PrimitiveKind::polygon);
  EXPECT_EQ(p.vertexCount, 4u);
  const int xs[] = {12, 22, 12, 22}, ys[] = {13, 13, 23, 23};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(p.vertices[i].x, xs[i]) << i;
    EXPECT_EQ(p.vertices[i].y, ys[i]) << i;
    EXPECT_EQ(p.vertices[i].r, 0x40) << i;
    EXPECT_EQ(p.vertices[i].b, 0xFF) << i;
  }
  EXPECT_EQ(p.command, 0x28);
  EXPECT_EQ(p.wordAddress, 0x80010000u);
  EXPECT_EQ(p.packetAddress, 0x8000FFFCu);
  EXPECT_EQ(p.writer, 5u);
  EXPECT_EQ(p.state.offsetX, 2);
  EXPECT_EQ(p.state.areaRight, 1023);
}

TEST_F(TapTest, SealingBetweenTheQuadHalvesLeavesTheNextRecordIncomplete) {
  fullArea();
  // Only three of the quad's four vertices have arrived when the seal comes.
  send({0x28000000, vertexXy(0, 0), vertexXy(8, 0), vertexXy(0, 8)});
  const FrameRecord first = seal();
  ASSERT_EQ(first.entries.size(), 1u);
  EXPECT_EQ(std::get<DrawPrimitive>(first.entries[0]).vertexCount, 3u);
  EXPECT_TRUE(first.intact);
  // The record opened by the seal is already marked incomplete, because it starts in the middle of
  // a packet.
  EXPECT_FALSE(device.tap().record().intact);
  send({vertexXy(8, 8)});
  const FrameRecord second = seal();
  EXPECT_EQ(second.number, 2u);
  EXPECT_FALSE(second.intact);
  // The quad's second half lands in record 2, which keeps no entry and is not intact. Record 3
  // then starts clean.
  EXPECT_TRUE(second.entries.empty());
  EXPECT_TRUE(device.tap().record().intact);
  EXPECT_EQ(device.tap().record().number, 3u);
}

TEST_F(TapTest, PolyLinesGiveOneSegmentPerPairOfPoints) {
  fullArea();
  // Offset (1,1).
  send({0xE5000000 | (1u << 11) | 1u});
  send({0x48112233, vertexXy(0, 0), vertexXy(10, 0), vertexXy(10, 10), 0x55555555}, Gp0Origin{0x80020000, 0, 9, {}});
  // Gouraud: the 0x50005000 pattern as a point's position is a vertex, not the end.
  send({0x58000010, vertexXy(0, 0), 0x00000020, vertexXy(10, 0), 0x00000030, 0x50005000, 0x55555555});
  const FrameRecord r = seal();
  ASSERT_EQ(r.entries.size(), 4u);
  const auto& a = std::get<DrawPrimitive>(r.entries[0]);
  const auto& b = std::get<DrawPrimitive>(r.entries[1]);
  EXPECT_EQ(a.kind, PrimitiveKind::line);
  // Three points give two segments that share the command's colour; x 0 and 10 become 1 and 11.
  EXPECT_EQ(a.vertices[0].x, 1);
  EXPECT_EQ(a.vertices[1].x, 11);
  EXPECT_EQ(b.vertices[0].x, 11);
  EXPECT_EQ(b.vertices[1].y, 11);
  EXPECT_EQ(b.vertices[1].r, 0x33);
  // Every segment carries the packet's command and the origin sent with it.
  EXPECT_EQ(b.command, 0x48);
  EXPECT_EQ(b.wordAddress, 0x80020000u);
  EXPECT_EQ(b.writer, 9u);
  // The gouraud line's second segment runs from the colour-0x20 point to the colour-0x30 point,
  // whose 0x50005000 word has 11-bit fields of 0.
  const auto& d = std::get<DrawPrimitive>(r.entries[3]);
  EXPECT_TRUE(d.gouraud);
  EXPECT_EQ(d.vertices[0].r, 0x20);
  EXPECT_EQ(d.vertices[1].r, 0x30);
  EXPECT_EQ(d.vertices[1].x, 1);  // (0, 0) plus the offset
  EXPECT_EQ(d.vertices[1].y, 1);
}

TEST_F(TapTest, PlacesGiveFractionsAndTheSharedSite) {
  fullArea();
  const auto placed = [](float x, float y, std::uint32_t site) {
    Gp0Origin o;
    o.place = psx::cpu::NotedPlace{GtePlace{x, y, 7.0f, 0.0f, 3}, site};
    return o;
  };
  // Each vertex word arrives with its own origin and place.
  send({0x20000000});
  send({vertexXy(10, 10)}, placed(10.5f, 10.25f, 0x80050000));
  send({vertexXy(20, 10)}, placed(20, 10, 0x80050000));
  send({vertexXy(10, 20)}, placed(10, 20.75f, 0x80050000));
  send({0x20000000});
  send({vertexXy(10, 10)}, placed(10, 10, 0x80050000));
  send({vertexXy(20, 10)}, placed(20, 10, 0x80060000));
  send({vertexXy(10, 20)});
  const FrameRecord r = seal();
  ASSERT_EQ(r.entries.size(), 2u);
  const auto& same = std::get<DrawPrimitive>(r.entries[0]);
  // All three places of the first triangle name site 0x80050000, so the entry takes it. Fractions
  // are place minus vertex: 10.5 - 10 = 0.5.
  EXPECT_EQ(same.site, 0x80050000u);
  EXPECT_EQ(same.vertices[0].fracX, 0.5f);
  EXPECT_EQ(same.vertices[0].fracY, 0.25f);
  EXPECT_EQ(same.vertices[2].fracY, 0.75f);
  EXPECT_EQ(same.vertices[1].depth, 7.0f);
  // The second triangle's sites differ and its last vertex has none, so its site is 0.
  EXPECT_EQ(std::get<DrawPrimitive>(r.entries[1]).site, 0u);
}

TEST_F(TapTest, ATexturedSpriteSamplingWhatWasDrawnBecomesAnUploadOfTheChipsPixels) {
  fullArea();
  send({0xE1000101});  // page x 64, 15-bit
  // Colour 0x0000FF makes 15-bit red 0x001F across x 64-71, inside page x 64.
  send({0x600000FF, vertexXy(64, 0), vertexXy(8, 8)});  // red 8x8 inside the page
  // This textured sprite samples the page just drawn, so the tap records an upload of the chip's
  // resulting pixels at (200,100), not a primitive.
  send({0x65000000, vertexXy(200, 100), 0x00000000, vertexXy(8, 8)}, Gp0Origin{0x80030000, 0, 0, {}});
  const FrameRecord r = seal();
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(std::get<DrawPrimitive>(r.entries[0]).kind, PrimitiveKind::sprite);
  const auto& u = std::get<VramUpload>(r.entries[1]);
  EXPECT_EQ(u.x, 200);
  EXPECT_EQ(u.y, 100);
  EXPECT_EQ(u.width, 8);
  EXPECT_EQ(u.height, 8);
  EXPECT_FALSE(u.maskSet);
  EXPECT_EQ(u.wordAddress, 0x80030000u);
  const auto pixels = r.pixels(u);
  ASSERT_EQ(pixels.size(), 64u);
  for (std::uint16_t px : pixels) EXPECT_EQ(px, 0x001F);
  // A texture page elsewhere samples nothing drawn: a plain primitive.
  send({0xE1000102, 0x65000000, vertexXy(300, 100), 0x00000000, vertexXy(8, 8)});
  const FrameRecord next = seal();
  ASSERT_EQ(next.entries.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<DrawPrimitive>(next.entries[0]));
}

TEST_F(TapTest, APaletteIsCapturedOncePerKeyAndAgainAfterAnUpload) {
  fullArea();
  // A 16-entry CLUT at (0, 480): CLUT word 480 << 6.
  send({0xA0000000, vertexXy(0, 480), vertexXy(16, 1)});
  // A 16x1 upload is eight words of two pixels each, low half first: 0x100 through 0x10F.
  for (std::uint32_t i = 0; i < 8; ++i) send({(0x100u + 2 * i) | ((0x101u + 2 * i) << 16)});
  const std::uint32_t clut = 480u << 6;
  send({0xE1000000});  // 4-bit, page 0
  send({0x7D000000, vertexXy(300, 300), clut << 16});
  send({0x7D000000, vertexXy(320, 300), clut << 16});
  // Setting bit 0 of the CLUT word moves the palette 16 pixels right, which makes it a different
  // key with its own pool slot.
  send({0x7D000000, vertexXy(340, 300), (clut | 1) << 16});
  FrameRecord r = seal();
  ASSERT_EQ(r.entries.size(), 4u);  // the upload and three sprites
  EXPECT_EQ(r.clutPool.size(), 32u);
  EXPECT_EQ(std::get<DrawPrimitive>(r.entries[1]).clutOffset, 0u);
  EXPECT_EQ(std::get<DrawPrimitive>(r.entries[2]).clutOffset, 0u);
  // The first two sprites share a key and so share offset 0. The third gets offset 16.
  EXPECT_EQ(std::get<DrawPrimitive>(r.entries[3]).clutOffset, 16u);
  for (std::uint16_t i = 0; i < 16; ++i) EXPECT_EQ(r.clutPool[i], 0x100 + i);
  EXPECT_EQ(r.clut(std::get<DrawPrimitive>(r.entries[2])).size(), 16u);

  // New palette values under the same CLUT word are captured anew.
  send({0x7D000000, vertexXy(300, 300), clut << 16});
  // Overwrites the first two palette entries with 0x111 and 0x222.
  send({0xA0000000, vertexXy(0, 480), vertexXy(2, 1), 0x02220111});
  send({0x7D000000, vertexXy(300, 300), clut << 16});
  r = seal();
  ASSERT_EQ(r.clutPool.size(), 32u);
  EXPECT_EQ(r.clutPool[0], 0x100);
  // The second sprite under the same key is captured again after the upload, at offset 16. Only
  // its first two entries differ from offset 0.
  EXPECT_EQ(r.clutPool[16], 0x111);
  EXPECT_EQ(r.clutPool[17], 0x222);
  EXPECT_EQ(r.clutPool[18], 0x102);
}

TEST_F(TapTest, FillsCopiesAndUploads) {
  fullArea();
  // Mask set on, which both the copy and the upload below inherit.
  send({0xE6000001});
  send({0x02F80008, vertexXy(0x3F5, 7), vertexXy(20, 3)});
  send({0x80000000, vertexXy(1, 2), vertexXy(3, 4), vertexXy(5, 6)});
  send({0xA0000000, vertexXy(100, 200), vertexXy(3, 1), 0x22221111}, Gp0Origin{0x80040000, 0, 0, {}});
  // The third pixel is the low half of this word; the upload completes here.
  send({0x00003333});
  const FrameRecord r = seal();
  ASSERT_EQ(r.entries.size(), 3u);
  const auto& f = std::get<VramFill>(r.entries[0]);
  // x 0x3F5 rounds down to 0x3F0 and width 20 rounds up to 32.
  EXPECT_EQ(f.x, 0x3F0);
  EXPECT_EQ(f.y, 7);
  EXPECT_EQ(f.width, 32);
  EXPECT_EQ(f.height, 3);
  EXPECT_EQ(f.colour, 0x7C01);  // red 8 >> 3, blue 0xF8 >> 3
  EXPECT_EQ(f.parity, -1);
  const auto& c = std::get<VramCopy>(r.entries[1]);
  EXPECT_EQ(c.srcX, 1u);
  EXPECT_EQ(c.dstY, 4u);
  EXPECT_EQ(c.width, 5u);
  EXPECT_TRUE(c.maskSet);
  const auto& u = std::get<VramUpload>(r.entries[2]);
  EXPECT_EQ(u.width, 3);
  EXPECT_EQ(u.wordAddress, 0x80040000u);
  EXPECT_TRUE(u.maskSet);
  const auto pixels = r.pixels(u);
  ASSERT_EQ(pixels.size(), 3u);
  EXPECT_EQ(pixels[0], 0x1111);
  EXPECT_EQ(pixels[1], 0x2222);
  EXPECT_EQ(pixels[2], 0x3333);
}

TEST_F(TapTest, AnUploadRunningAtASealLandsWholeInTheNextRecord) {
  send({0xA0000000, vertexXy(0, 0), vertexXy(4, 1), 0x00020001});
  const FrameRecord first = seal();
  // An upload unfinished at the seal leaves that record incomplete and is not in it.
  EXPECT_FALSE(first.intact);
  send({0x00040003});
  const FrameRecord second = seal();
  // The upload lands whole in the next record, which is intact.
  EXPECT_TRUE(second.intact);
  ASSERT_EQ(second.entries.size(), 1u);
  const auto pixels = second.pixels(std::get<VramUpload>(second.entries[0]));
  EXPECT_EQ(std::vector<std::uint16_t>(pixels.begin(), pixels.end()), (std::vector<std::uint16_t>{1, 2, 3, 4}));
}

TEST_F(TapTest, ReadingVramBackAndAGp0WordMeanwhile) {
  // A 2x1 read-back is a single word.
  send({0xC0000000, vertexXy(0, 0), vertexXy(2, 1)});
  EXPECT_EQ(device.tap().state(), Gp0RecordTap::State::download);
  // One read drains it, returning the tap to command state with the record intact.
  device.read();
  EXPECT_EQ(device.tap().state(), Gp0RecordTap::State::command);
  EXPECT_TRUE(device.tap().synced());
  EXPECT_TRUE(device.tap().record().intact);

  // A GP0 word before the read is done: the tap loses step and the record its contents.
  send({0x02000000, 0, vertexXy(16, 1)});
  // A 4x4 read-back is pending while E3h is written to GP0.
  device.gp0(0xC0000000, {});
  device.gp0(vertexXy(0, 0), {});
  device.gp0(vertexXy(4, 4), {});
  device.gp0(0xE3000000, {});
  EXPECT_FALSE(device.tap().synced());
  EXPECT_FALSE(device.tap().record().intact);
  // The next access that finds the chip idle takes the chip's state over.
  device.gp0(0xE4000000 | (100u << 10) | 100u, {});
  EXPECT_TRUE(device.tap().synced());
  expectInStep(0);
  // The record that lost contents seals as incomplete. The next one starts intact.
  EXPECT_FALSE(seal().intact);
  EXPECT_TRUE(device.tap().record().intact);
}

TEST_F(TapTest, SlotsOpenAndCloseTables) {
  using psx::present::OtSlot;
  // enterSlot with nullopt and nothing open records nothing.
  device.enterSlot(std::nullopt, true);
  device.enterSlot(OtSlot{1, 5}, true);
  send({0x02000000, 0, vertexXy(16, 1)});
  // Re-entering the open slot adds no start. A new bucket in the same table adds one at the next
  // entry index, 1 after the fill. A different table also closes table 1.
  device.enterSlot(OtSlot{1, 5}, true);  // same slot: nothing
  device.enterSlot(OtSlot{1, 4}, true);  // same table, next bucket
  device.enterSlot(OtSlot{2, 0}, false);  // another table
  // Leaving all slots closes table 2, so there are two exits in table order.
  device.enterSlot(std::nullopt, true);
  const FrameRecord r = seal();
  ASSERT_EQ(r.slotStarts.size(), 3u);
  EXPECT_EQ(r.slotStarts[1].slot, (OtSlot{1, 4}));
  EXPECT_EQ(r.slotStarts[1].entry, 1u);
  EXPECT_FALSE(r.slotStarts[2].descending);
  ASSERT_EQ(r.tableExits.size(), 2u);
  EXPECT_EQ(r.tableExits[0].table, 1);
  EXPECT_EQ(r.tableExits[1].table, 2);
}

TEST_F(TapTest, SavedTapsResume) {
  fullArea();
  send({0x02000000, 0, vertexXy(16, 1)});
  psx::platform::BlobWriter w;
  device.tap().save(w);
  TapResume resume;
  std::string error;
  psx::platform::BlobReader r(w.data());
  // The saved record round-trips with equal entries. nextNumber is 2 because record 1 is still
  // open.
  ASSERT_TRUE(Gp0RecordTap::read(r, resume, error)) << error;
  ASSERT_TRUE(resume.record);
  EXPECT_EQ(resume.record->entries, device.tap().record().entries);
  EXPECT_EQ(resume.nextNumber, 2u);

  // Half a packet collected: the record is not saved and resumes incomplete.
  send({0x20000000, vertexXy(0, 0)});
  psx::platform::BlobWriter half;
  device.tap().save(half);
  // With half a packet pending the blob holds no record, only 17 bytes of tap state.
  EXPECT_EQ(half.size(), 17u);
  psx::platform::BlobReader hr(half.data());
  ASSERT_TRUE(Gp0RecordTap::read(hr, resume, error));
  EXPECT_FALSE(resume.record);
  device.tap().resume(std::move(resume));
  // The resumed record is incomplete and keeps number 1.
  EXPECT_FALSE(device.tap().record().intact);
  EXPECT_EQ(device.tap().record().number, 1u);

  std::vector<std::uint8_t> bad = half.data();
  bad[8] = 1;  // next number 1, not above the record number
  psx::platform::BlobReader br(bad);
  EXPECT_FALSE(Gp0RecordTap::read(br, resume, error));
  // The reader rejects a blob whose next number is not above its record's number, with this exact
  // message.
  EXPECT_EQ(error, "record tap: its sequences do not decode");
}

TEST_F(TapTest, ALoadedChipStateDropsTheRecordAndTakesTheChipsDrawState) {
  fullArea();
  send({0xE5000000 | 7u});
  // The saved chip state holds offset 7.
  const std::vector<std::uint8_t> state = device.saveState();
  send({0xE5000000 | 3u, 0x02000000, 0, vertexXy(16, 1)});
  // Loading discards the later offset 3 and the fill.
  ASSERT_TRUE(device.loadState(state, std::nullopt));
  EXPECT_TRUE(device.tap().synced());  // the chip is idle: back in step at once
  EXPECT_FALSE(device.tap().record().intact);
  // The tap takes its draw state from the loaded chip, not from words it saw.
  EXPECT_EQ(device.tap().drawState().state().offsetX, 7);
  // Every pixel counts as drawn until the texture page changes.
  EXPECT_TRUE(device.tap().feedback().map().test(1000, 500));
  send({0xE1000001});
  // After an E1h page change the whole-VRAM drawn mark is gone.
  EXPECT_FALSE(device.tap().feedback().map().test(1000, 500));
  EXPECT_FALSE(seal().intact);
  EXPECT_TRUE(device.tap().record().intact);
}

TEST_F(TapTest, ACommandResetAcrossAFieldChangeKeepsTheSkipInStep) {
  // 480-line interlace with drawing to the displayed field off.
  device.gp1(0x08000024, 1000);
  send({0xE1000000});
  const std::int32_t before = device.tap().drawState().registers().displaySkip;
  ASSERT_NE(before, -1);
  // About one NTSC field later.
  device.gp1(0x01000000, 1000 + 570000);
  send({0xE3000000});
  // After the command reset a field later, the tap's displaySkip follows the chip's new field.
  // send's check has already compared it with the chip's.
  EXPECT_NE(device.tap().drawState().registers().displaySkip, before);
}

// Many well-formed packets of every class, with texture-disable switches, 480-line
// interlace and reads in between: the tap never leaves step with the chip.
TEST_F(TapTest, ALongMixedStreamStaysInStep) {
  // A fixed-seed linear congruential generator makes every run the same stream. Shifting by 8
  // drops the weakest low bits.
  std::uint32_t seed = 12345;
  const auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  psx::frame::CpuTicks now = 100;
  // Picks one of E1h-E6h, masking the random value to that command's parameter bits.
  const auto env = [&] {
    const std::uint32_t r = next();
    switch (r % 6) {
      case 0: return 0xE1000000 | (next() & 0x3FFF);
      case 1: return 0xE2000000 | (next() & 0xFFFFF);
      case 2: return 0xE3000000 | (next() & 0xFFFFF);
      case 3: return 0xE4000000 | (next() & 0xFFFFF);
      case 4: return 0xE5000000 | (next() & 0x3FFFFF);
      default: return 0xE6000000 | (next() & 3);
    }
  };
  // 3000 rounds, each chosen by kind: environment, polygon, line or poly-line, sprite, fill, copy,
  // upload, read-back, a GP1 09h switch, or a GP1 08h mode change.
  for (int round = 0; round < 3000; ++round) {
    const std::uint32_t kind = next() % 10;
    const std::uint32_t colour = next() & 0xFFFFFF;
    const auto pos = [&] { return vertexXy(static_cast<int>(next() % 300), static_cast<int>(next() % 200)); };
    const auto uv = [&] { return (next() & 0x7FFF0000) | (next() & 0xFFFF); };
    switch (kind) {
      case 0: send({env()}); break;
      case 1: {
        const std::uint32_t op = 0x20 | (next() & 0x1F);
        // Opcode bit 2 marks textured, bit 3 quad and bit 4 gouraud. Gouraud vertices after the
        // first carry their own colour word.
        const bool textured = op & 4, gouraud = op & 0x10, quad = op & 8;
        std::vector<std::uint32_t> w = {(op << 24) | colour};
        for (int v = 0; v < (quad ? 4 : 3); ++v) {
          if (v > 0 && gouraud) w.push_back(next() & 0xFFFFFF);
          w.push_back(pos());
          if (textured) w.push_back(uv());
        }
        for (std::uint32_t word : w) send({word});
        break;
      }
      case 2: {
        const std::uint32_t op = 0x40 | (next() & 0x1F);
        const bool gouraud = op & 0x10;
        send({(op << 24) | colour, pos()});
        if (gouraud) send({next() & 0xFFFFFF});
        send({pos()});
        // Bit 3 makes a poly-line: 0 to 2 extra points, then the terminator.
        if (op & 8) {
          for (std::uint32_t k = next() % 3; k > 0; --k) {
            if (gouraud) send({next() & 0xFFFFFF});
            send({pos()});
          }
          send({0x55555555});
        }
        break;
      }
      case 3: {
        const std::uint32_t op = 0x60 | (next() & 0x1F);
        send({(op << 24) | colour, pos()});
        if (op & 4) send({uv()});
        // Only size bits 3-4 equal to 0 need a size word.
        if (((op >> 3) & 3) == 0) send({vertexXy(static_cast<int>(next() % 64), static_cast<int>(next() % 64))});
        break;
      }
      case 4: send({0x02000000 | colour, pos(), vertexXy(static_cast<int>(next() % 64), static_cast<int>(next() % 32))}); break;
      // The +1 keeps each copy size between 1 and 32, never the 0 that decodes as full VRAM.
      case 5: send({0x80000000, pos(), pos(), vertexXy(static_cast<int>(next() % 32) + 1, static_cast<int>(next() % 32) + 1)}); break;
      case 6: {
        const int w = static_cast<int>(next() % 5) + 1, h = static_cast<int>(next() % 3) + 1;
        send({0xA0000000, pos(), vertexXy(w, h)});
        // Two pixels per word, so an odd count rounds up: 5x3 needs 8 words.
        for (int i = 0; i < (w * h + 1) / 2; ++i) send({next()});
        break;
      }
      case 7: {
        // Three pixels take two words, so both reads are needed before the tap is idle.
        // expectInStep is called directly because reads do not pass through send.
        send({0xC0000000, pos(), vertexXy(3, 1)});
        device.read();
        device.read();
        expectInStep(0);
        break;
      }
      case 8:
        // Each GP1 write carries a later tick, so field timing moves on between writes.
        device.gp1(0x09000000 | (next() & 1), now += 3000);
        expectInStep(0x09000000);
        break;
      default:
        device.gp1(0x08000000 | ((next() & 1) ? 0x24 : 0x01), now += 200000);
        // A status read at a later tick lets the chip advance its field before the check.
        device.status(now += 300000);
        expectInStep(0x08000000);
        break;
    }
  }
  // Across the whole stream the record never lost contents.
  EXPECT_TRUE(seal().intact);
}

// A probe in which the chip agrees with a tap that has just seen one E3h command.
DeviceProbe probeAfterOneCommand() {
  // This probe matches a tap that has run one command and has both skips at -1.
  DeviceProbe p;
  p.commandsRun = 1;
  p.registers.state.skip = -1;
  p.registers.displaySkip = -1;
  return p;
}

// Until the tap syncs again, every record it opens stays incomplete.
TEST(TapProbe, AFramingMismatchMarksTheRecordAndResyncsOnAnIdleChip) {
  Gp0RecordTap tap;
  DeviceProbe probe = probeAfterOneCommand();
  probe.commandsRun = 0;  // the chip ran nothing
  probe.fifoDepth = 1;
  // The chip reports no command run and one word queued, disagreeing with the tap's framing, so
  // the tap leaves step and marks the record.
  tap.onGp0(0xE6000000, {}, probe);
  EXPECT_FALSE(tap.synced());
  EXPECT_FALSE(tap.record().intact);
  // An empty FIFO is the resync point. A depth of 1 keeps the tap out of step.
  tap.onDeviceStep(probe);  // still not idle
  EXPECT_FALSE(tap.synced());
  probe.fifoDepth = 0;
  probe.registers.state.areaLeft = 9;
  // Once idle, the tap takes the chip's draw state wholesale, including areaLeft 9.
  tap.onDeviceStep(probe);
  EXPECT_TRUE(tap.synced());
  EXPECT_EQ(tap.drawState().state().areaLeft, 9);
  // Out of step on a word, idle on the same probe: back at once.
  probe.dropped = true;
  // A dropped word with an idle probe puts the tap out of step and back in step in one call.
  tap.onGp0(0xE6000000, {}, probe);
  EXPECT_TRUE(tap.synced());
}

TEST(TapProbeDeathTest, ADrawStateDivergenceInStepIsFatal) {
  Gp0RecordTap tap;
  const DeviceProbe probe = probeAfterOneCommand();
  // While in step, a decoded state that differs from the device's aborts with both states printed.
  // E3h's 5 sets area left 5 against the probe's 0.
  EXPECT_DEATH(tap.onGp0(0xE3000005, {}, probe),
               "draw state after GP0 0xE3000005 decodes as \\[area \\(5,0\\)-\\(0,0\\).*\\] but the device holds "
               "\\[area \\(0,0\\)-\\(0,0\\)");
}

TEST(TapProbeDeathTest, APaletteDivergenceIsFatal) {
  Gp0RecordTap tap;
  DeviceProbe probe = probeAfterOneCommand();
  probe.cachedClut = 0x00001234;
  const std::vector<std::uint16_t> cache(256, 0);
  probe.clutCache = cache;
  DeviceProbe collecting;
  collecting.registers = probe.registers;
  collecting.fifoDepth = 1;
  // The sprite's command and position words are collected against a probe whose FIFO depth grows
  // with the tap's.
  tap.onGp0(0x7D000000, {}, collecting);
  collecting.fifoDepth = 2;
  tap.onGp0(0, {}, collecting);
  // The third word's top half, 0x7800, is the decoded CLUT, which disagrees with the cached 0x1234
  // and aborts.
  EXPECT_DEATH(tap.onGp0(0x78000000, {}, probe),
               "CLUT 0x7800 at texture mode 0 decoded but the device cached 0x00001234");
}

}  // namespace
}  // namespace psx::gpu
