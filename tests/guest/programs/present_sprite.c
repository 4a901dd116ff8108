/* A title's frame at its smallest: main sets up a 320 x 240 display, and each
   call of draw_frame clears the drawing buffer and draws a 16 x 16 rectangle that
   moves four pixels right per frame, all through GP0 port writes. */
typedef unsigned int u32;

#include "console_ports.h"

enum {
  STAT_READY_CMD = 1u << 26,
};

static inline void io_w(u32 address, u32 value) { *(volatile u32*)address = value; }
static inline u32 io_r(u32 address) { return *(volatile u32*)address; }
static inline u32 xy(u32 x, u32 y) { return (y << 16) | (x & 0xFFFF); }

static void gp0(u32 word) {
  while ((io_r(GP1) & STAT_READY_CMD) == 0) {
  }
  io_w(GP0, word);
}

void draw_frame(u32 step) {
  gp0(0xE3000000);                      /* drawing area from 0,0 */
  gp0(0xE4000000 | (239u << 10) | 319); /* to 319,239 */
  gp0(0xE5000000);                      /* no drawing offset */
  gp0(0x02000000);                      /* clear to black */
  io_w(GP0, xy(0, 0));                  /* parameters go in without waiting for a command slot */
  io_w(GP0, xy(320, 240));
  gp0(0x60808080); /* grey rectangle */
  io_w(GP0, xy(10 + 4 * step, 100));
  io_w(GP0, xy(16, 16));
}

int main(void) {
  io_w(GP1, 0x00000000); /* reset */
  io_w(GP1, 0x08000001); /* 320 wide, NTSC */
  io_w(GP1, 0x06C60260); /* horizontal range */
  io_w(GP1, 0x07040010); /* lines 16 to 256 */
  io_w(GP1, 0x03000000); /* display on */
  return 0;
}
