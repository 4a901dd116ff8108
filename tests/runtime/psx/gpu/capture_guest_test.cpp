// The guest program of the GPU guest tests draws through a DMA ordering table on
// the executor; the record the GPU device's tap made of it must hold the drawing
// the chip did: every fill, upload and primitive, in list order, stamped as drawn.
#include <gtest/gtest.h>

#include <string>

#include "runtime/psx/gpu/gpu_device.h"
#include "tests/runtime/cpu/machine.h"

namespace psx::cpu::test {
namespace {

using psx::present::DrawPrimitive;
using psx::present::FrameRecord;
using psx::present::PrimitiveKind;
using psx::present::VramFill;
using psx::present::VramUpload;

constexpr int kOx = 8, kOy = 4;

class CaptureGuestTest : public MachineFixture {
 protected:
  FrameRecord runAndSeal() {
    program = load("gpu_ordering_table");
    const ExecutionResult r = call(program.entry);
    EXPECT_EQ(r.reason, ExecutionExitReason::guest_return) << r.message;
    FrameRecord out;
    core->gpuDevice().sealRecord(out);
    return out;
  }
  std::uint16_t px(int x, int y) {
    return core->gpuDevice().vram()[static_cast<std::size_t>(y) * psx::gpu::kVramWidth + x];
  }
  std::uint32_t node(const std::string& symbol) { return program.at(symbol) | 0x80000000; }

  GuestProgram program;
};

TEST_F(CaptureGuestTest, TheRecordHoldsWhatTheChipDrew) {
  const FrameRecord r = runAndSeal();
  ASSERT_TRUE(r.intact);
  ASSERT_EQ(r.entries.size(), 8u);

  // The background fill, by the GP0 port.
  const auto& fill = std::get<VramFill>(r.entries[0]);
  EXPECT_EQ(fill.x, 0);
  EXPECT_EQ(fill.width, 320);
  EXPECT_EQ(fill.height, 240);
  EXPECT_EQ(fill.colour, 0x0842);
  EXPECT_EQ(fill.parity, -1);  // drawing to the displayed field is on

  // The texture and the CLUT, by block DMA: the record's pixels are the chip's VRAM.
  const auto& texture = std::get<VramUpload>(r.entries[1]);
  const auto& clut = std::get<VramUpload>(r.entries[2]);
  EXPECT_EQ(texture.x, 640);
  EXPECT_EQ(texture.width, 4);
  EXPECT_EQ(texture.height, 16);
  EXPECT_EQ(clut.y, 480);
  EXPECT_EQ(clut.width, 16);
  for (const VramUpload* u : {&texture, &clut}) {
    const auto pixels = r.pixels(*u);
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(u->width * u->height));
    for (int i = 0; i < u->width * u->height; ++i) {
      EXPECT_EQ(pixels[i], px(u->x + i % u->width, u->y + i / u->width)) << "upload pixel " << i;
    }
  }

  // The list, slot 3 down to slot 0: rectangle, quad, triangle, sprite, line.
  const auto prim = [&](std::size_t i) { return std::get<DrawPrimitive>(r.entries.at(i)); };
  const DrawPrimitive rect = prim(3), quad = prim(4), tri = prim(5), sprite = prim(6), line = prim(7);
  EXPECT_EQ(rect.kind, PrimitiveKind::sprite);
  EXPECT_EQ(rect.vertices[0].x, 14 + kOx);
  EXPECT_EQ(rect.vertices[0].y, 44 + kOy);
  EXPECT_EQ(rect.spriteWidth, 16);
  EXPECT_EQ(rect.vertices[0].r, 0xF8);
  EXPECT_EQ(rect.packetAddress, node("rect"));
  EXPECT_EQ(rect.wordAddress, node("rect") + 4);
  EXPECT_EQ(rect.command, 0x60);
  // The guest code that stored the packet is its writer.
  const psx::present::GuestWriter* writer = core->ownerLedger.writer(rect.writer);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->kind, psx::present::WriterKind::guest);
  EXPECT_EQ(rect.writer, core->ownerLedger.ownerOf(node("rect") + 4));

  EXPECT_EQ(quad.kind, PrimitiveKind::polygon);
  EXPECT_EQ(quad.vertexCount, 4u);
  EXPECT_TRUE(quad.gouraud);
  const int qx[] = {20, 52, 20, 52}, qy[] = {20, 20, 52, 52}, qr[] = {1, 129, 1, 129}, qg[] = {1, 1, 129, 129};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(quad.vertices[i].x, qx[i] + kOx) << i;
    EXPECT_EQ(quad.vertices[i].y, qy[i] + kOy) << i;
    EXPECT_EQ(quad.vertices[i].r, qr[i]) << i;
    EXPECT_EQ(quad.vertices[i].g, qg[i]) << i;
  }
  EXPECT_EQ(quad.packetAddress, node("quad"));

  EXPECT_EQ(tri.vertexCount, 3u);
  EXPECT_EQ(tri.vertices[2].y, 42 + kOy);
  EXPECT_EQ(tri.vertices[1].g, 0xF8);

  EXPECT_TRUE(sprite.textured);
  EXPECT_FALSE(sprite.modulated);
  EXPECT_EQ(sprite.vertices[0].x, 100 + kOx);
  EXPECT_EQ(sprite.vertices[0].u, 4);
  EXPECT_EQ(sprite.vertices[0].v, 2);
  EXPECT_EQ(sprite.spriteWidth, 12);
  EXPECT_EQ(sprite.spriteHeight, 14);
  EXPECT_EQ(sprite.clutWord, 480 << 6);
  EXPECT_EQ(sprite.state.pageX, 640);
  EXPECT_EQ(sprite.state.mode, 0);
  // The palette as the chip cached it for the sprite: the CLUT row it drew with.
  const auto palette = r.clut(sprite);
  ASSERT_EQ(palette.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(palette[i], px(i, 480)) << "CLUT entry " << i;

  EXPECT_EQ(line.kind, PrimitiveKind::line);
  EXPECT_EQ(line.vertices[0].x, 220 + kOx);
  EXPECT_EQ(line.vertices[1].y, 250 + kOy);

  // Every primitive carries the draw state the chip drew it under.
  for (const DrawPrimitive& p : {rect, quad, tri, sprite, line}) {
    EXPECT_EQ(p.state.offsetX, kOx);
    EXPECT_EQ(p.state.offsetY, kOy);
    EXPECT_EQ(p.state.areaRight, 255);
    EXPECT_EQ(p.state.areaBottom, 239);
    EXPECT_EQ(p.state.skip, -1);
  }

  // One chain run over the list's entries, from the head the DMA was given.
  ASSERT_EQ(r.chainRuns.size(), 1u);
  EXPECT_EQ(r.chainRuns[0].head, (node("ot") + 12) & 0x00FFFFFFu) << "the head as the port passes it: the 24-bit address register";
  EXPECT_EQ(r.chainRuns[0].begin, 3u);
  EXPECT_EQ(r.chainRuns[0].end, 8u);
}

}  // namespace
}  // namespace psx::cpu::test
