/* Draws a small scene the way a title does: display and drawing environment by GP1
   and GP0 port writes, a 4-bit texture and its CLUT uploaded by DMA channel 2 in
   block mode, an ordering table cleared by DMA channel 6, primitives linked into it
   and the whole list sent by DMA channel 2 in linked-list mode. The DICR and CHCR
   values seen along the way are kept for the host to check. */
typedef unsigned int u32;

#include "console_ports.h"

enum {
  STAT_READY_CMD = 1u << 26,
  STAT_READY_DMA = 1u << 28,
  CHCR_BUSY = 1u << 24,
  OT_LEN = 4,
  /* Drawing offset: every vertex below lands this far right and down in VRAM. */
  OFFSET_X = 8,
  OFFSET_Y = 4,
  /* The 4-bit texture page and the CLUT row. */
  PAGE_X = 640,
  CLUT_Y = 480,
};

static inline void io_w(u32 address, u32 value) { *(volatile u32*)address = value; }
static inline u32 io_r(u32 address) { return *(volatile u32*)address; }
static inline u32 xy(u32 x, u32 y) { return (y << 16) | (x & 0xFFFF); }
static inline u32 rgb(u32 r, u32 g, u32 b) { return (b << 16) | (g << 8) | r; }

static void wait_status(u32 bit) {
  while ((io_r(GP1) & bit) == 0) {
  }
}

static void wait_dma(u32 chcr) {
  while (io_r(chcr) & CHCR_BUSY) {
  }
}

static void gp0(u32 word) {
  wait_status(STAT_READY_CMD);
  io_w(GP0, word);
}

/* Acknowledges channel 2's completion flag, keeping the enables. */
static void ack_dma2(void) { io_w(DICR, (io_r(DICR) & 0x00FFFFFF) | (1u << 26)); }

/* Ordering table, cleared by DMA channel 6; the copy taken right after the clear. */
u32 ot[OT_LEN];
u32 ot_after_clear[OT_LEN];
/* DICR after the clear, after the texture upload, after its acknowledgement, after the draw. */
u32 dicr_log[4];
/* CHCR of channel 6 after the clear and of channel 2 after the draw. */
u32 chcr_log[2];
u32 gpustat_end;

/* 16x16 texels of 4 bits, texel (u, v) = CLUT index (u + v) & 15: 4 halfwords a row. */
static u32 texture[32];
static u32 clut[8];

static u32 quad[9];
static u32 rect[4];
static u32 tri[5];
static u32 sprite[5];
static u32 line[4];

static void add_prim(u32* slot, u32* packet, u32 words) {
  packet[0] = (words << 24) | (*slot & 0x00FFFFFF);
  *slot = (*slot & 0xFF000000) | ((u32)packet & 0x00FFFFFF);
}

static u32 clut_colour(u32 i) {
  if (i == 14) return 0x8000; /* black with the mask bit: drawn, not transparent */
  if (i == 15) return 0x801F;
  return i * 0x0421; /* 0 stays transparent */
}

static void build_texture(void) {
  for (u32 v = 0; v < 16; ++v) {
    for (u32 g = 0; g < 4; ++g) {
      u32 half = 0;
      for (u32 k = 0; k < 4; ++k) half |= ((4 * g + k + v) & 15) << (4 * k);
      texture[v * 2 + g / 2] |= half << (16 * (g & 1));
    }
  }
  for (u32 i = 0; i < 16; ++i) clut[i / 2] |= clut_colour(i) << (16 * (i & 1));
}

/* CPU-to-VRAM copy: the command by the GP0 port, the pixels by block DMA, 8 words a block. */
static void upload(u32 x, u32 y, u32 w, u32 h, const u32* pixels, u32 words) {
  gp0(0xA0000000);
  io_w(GP0, xy(x, y));
  io_w(GP0, xy(w, h));
  wait_status(STAT_READY_DMA);
  io_w(DMA2_MADR, (u32)pixels);
  io_w(DMA2_BCR, ((words / 8) << 16) | 8);
  io_w(DMA2_CHCR, 0x01000201);
  wait_dma(DMA2_CHCR);
}

static void setup_display(void) {
  io_w(GP1, 0x00000000);  /* reset */
  io_w(GP1, 0x04000002);  /* DMA direction: CPU to GP0 */
  io_w(GP1, 0x05000000);  /* display start (0, 0) */
  io_w(GP1, 0x06C60260);  /* horizontal range */
  io_w(GP1, 0x07040010);  /* vertical range, 240 lines */
  io_w(GP1, 0x08000001);  /* 320x240, NTSC, 15-bit */
  io_w(GP1, 0x03000000);  /* display on */
}

static void setup_drawing(void) {
  gp0(0xE1000400 | (PAGE_X / 64));                   /* texture page, 4-bit, no dither, draw to display */
  gp0(0xE2000000);                                    /* no texture window */
  gp0(0xE3000000);                                    /* area top-left (0, 0) */
  gp0(0xE4000000 | (239u << 10) | 255u);              /* area bottom-right (255, 239) */
  gp0(0xE5000000 | (OFFSET_Y << 11) | OFFSET_X);      /* offset */
  gp0(0xE6000000);                                    /* mask bit neither set nor checked */
  gp0(0x02000000 | rgb(0x10, 0x10, 0x10));            /* background fill, unclipped */
  io_w(GP0, xy(0, 0));
  io_w(GP0, xy(320, 240));
}

static void build_primitives(void) {
  /* Gouraud quad 32x32 at (20, 20): red grows by 4 a column, green by 4 a row. */
  quad[1] = 0x38000000 | rgb(1, 1, 0x80);
  quad[2] = xy(20, 20);
  quad[3] = rgb(129, 1, 0x80);
  quad[4] = xy(52, 20);
  quad[5] = rgb(1, 129, 0x80);
  quad[6] = xy(20, 52);
  quad[7] = rgb(129, 129, 0x80);
  quad[8] = xy(52, 52);
  /* Red 16x16 rectangle under the quad's lower-left corner: same slot, added later, drawn first. */
  rect[1] = 0x60000000 | rgb(0xF8, 0, 0);
  rect[2] = xy(14, 44);
  rect[3] = xy(16, 16);
  /* Flat green right triangle over the quad's top-left. */
  tri[1] = 0x20000000 | rgb(0, 0xF8, 0);
  tri[2] = xy(10, 10);
  tri[3] = xy(42, 10);
  tri[4] = xy(10, 42);
  /* Raw-textured 12x14 sprite from texel (4, 2) through the CLUT at (0, CLUT_Y). */
  sprite[1] = 0x65808080;
  sprite[2] = xy(100, 20);
  sprite[3] = ((CLUT_Y << 6) << 16) | (2 << 8) | 4;
  sprite[4] = xy(12, 14);
  /* Yellow 45-degree line running out of the drawing area. */
  line[1] = 0x40000000 | rgb(0xF8, 0xF8, 0);
  line[2] = xy(220, 200);
  line[3] = xy(270, 250);

  /* The list runs from ot[OT_LEN - 1] down to ot[0]: higher slots are drawn first. */
  add_prim(&ot[3], quad, 8);
  add_prim(&ot[3], rect, 3);
  add_prim(&ot[2], tri, 4);
  add_prim(&ot[1], sprite, 4);
  add_prim(&ot[0], line, 3);
}

int main(void) {
  setup_display();
  setup_drawing();

  io_w(DPCR, io_r(DPCR) | 0x08000800); /* enable channels 2 and 6 */
  io_w(DICR, 0x00840000);              /* master enable and channel 2 only */

  io_w(DMA6_MADR, (u32)&ot[OT_LEN - 1]);
  io_w(DMA6_BCR, OT_LEN);
  io_w(DMA6_CHCR, 0x11000002);
  wait_dma(DMA6_CHCR);
  chcr_log[0] = io_r(DMA6_CHCR);
  dicr_log[0] = io_r(DICR);
  for (u32 i = 0; i < OT_LEN; ++i) ot_after_clear[i] = ot[i];

  build_texture();
  upload(PAGE_X, 0, 4, 16, texture, 32);
  dicr_log[1] = io_r(DICR);
  ack_dma2();
  dicr_log[2] = io_r(DICR);
  upload(0, CLUT_Y, 16, 1, clut, 8);
  ack_dma2();

  build_primitives();
  wait_status(STAT_READY_CMD);
  io_w(DMA2_MADR, (u32)&ot[OT_LEN - 1]);
  io_w(DMA2_BCR, 0);
  io_w(DMA2_CHCR, 0x01000401);
  wait_dma(DMA2_CHCR);
  chcr_log[1] = io_r(DMA2_CHCR);
  dicr_log[3] = io_r(DICR);

  wait_status(STAT_READY_CMD);
  gpustat_end = io_r(GP1);
  return 0x600D;
}
