/* A title of the selector's test catalogue: a 320 x 240 display filled with the
   title's colour (FILL, a GP0 colour word), with a white 16 x 16 square that moves
   along the top, one VSync per field. Linked with the demo's stub table, so the
   title runtime serves VSync natively. */
typedef unsigned int u32;

enum {
  GP0 = 0x1F801810,
  GP1 = 0x1F801814,
  STAT_READY_CMD = 1u << 26,
};

void VSync(int mode);

static inline void io_w(u32 address, u32 value) { *(volatile u32*)address = value; }
static inline u32 io_r(u32 address) { return *(volatile u32*)address; }
static inline u32 xy(u32 x, u32 y) { return (y << 16) | (x & 0xFFFF); }

static void gp0(u32 word) {
  for (u32 i = 0; i < 1000000 && (io_r(GP1) & STAT_READY_CMD) == 0; ++i) {
  }
  io_w(GP0, word);
}

int main(void) {
  io_w(GP1, 0x00000000);
  io_w(GP1, 0x04000002);
  io_w(GP1, 0x06C60260);
  io_w(GP1, 0x07042018);
  io_w(GP1, 0x08000001); /* 320x240, NTSC, 15-bit */
  for (u32 field = 0;; ++field) {
    const u32 top = (field & 1) * 240;
    gp0(0xE3000000 | (top << 10));
    gp0(0xE4000000 | ((top + 239) << 10) | 319);
    gp0(0xE5000000 | (top << 11));
    gp0(0x02000000 | FILL);
    io_w(GP0, xy(0, top));
    io_w(GP0, xy(320, 240));
    gp0(0x60FFFFFF); /* white square */
    io_w(GP0, xy((field * 2) % 304, 8));
    io_w(GP0, xy(16, 16));
    VSync(0);
    io_w(GP1, 0x05000000 | (top << 10));
    if (field == 0) io_w(GP1, 0x03000000);
  }
}
