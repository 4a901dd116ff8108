/* Pad 1 read the way a title reads it: InitPad and StartPad hand the BIOS two
   pad buffers, and each field the pad is also polled on the serial port (the
   digital pad's 01 42 00 00 00 exchange, bounded). A field moves a player by the
   pressed directions and counts Cross presses. */
#include "bios_calls.h"
#include "console_ports.h"

typedef unsigned short u16;
typedef unsigned char u8;

u8 pad_buffer1[34];
u8 pad_buffer2[34];
u32 sio_bytes[5];
int player_x = 160;
int player_y = 120;
u32 cross_presses;
u32 last_buttons = 0xFFFF;

int main(void) {
  bios_init_pad(pad_buffer1, sizeof pad_buffer1, pad_buffer2, sizeof pad_buffer2);
  return bios_start_pad();
}

int stop_pad(void) { return bios_stop_pad(); }

u32 acks;

/* 0x100 when the byte never arrives. An acknowledged byte is followed by the
   pad's /ACK, which latches JOY_STAT bit 9; it is taken before the next byte. */
static u32 exchange(u32 byte, int acknowledged) {
  io_w8(SIO_DATA, byte);
  u32 reply = 0x100;
  for (u32 i = 0; i < 2000; ++i) {
    if (io_r16(SIO_STAT) & 2) {
      reply = io_r8(SIO_DATA);
      break;
    }
  }
  if (!acknowledged) return reply;
  for (u32 i = 0; i < 2000; ++i) {
    if (io_r16(SIO_STAT) & 0x200) {
      ++acks;
      io_w16(SIO_CTRL, 0x1013);
      break;
    }
  }
  return reply;
}

u32 read_pad(void) {
  io_w16(SIO_CTRL, 0x1003);
  sio_bytes[0] = exchange(0x01, 1);
  sio_bytes[1] = exchange(0x42, 1);
  sio_bytes[2] = exchange(0x00, 1);
  sio_bytes[3] = exchange(0x00, 1);
  sio_bytes[4] = exchange(0x00, 0);
  io_w16(SIO_CTRL, 0);
  if (sio_bytes[1] != 0x41) return 0xFFFF;
  return sio_bytes[3] | sio_bytes[4] << 8;
}

/* One field; answers a summary of the player's state. */
u32 field(void) {
  const u32 buttons = read_pad();
  if ((buttons & 0x80) == 0) player_x -= 2;
  if ((buttons & 0x20) == 0) player_x += 2;
  if ((buttons & 0x10) == 0) player_y -= 2;
  if ((buttons & 0x40) == 0) player_y += 2;
  if ((buttons & 0x4000) == 0 && (last_buttons & 0x4000) != 0) ++cross_presses;
  last_buttons = buttons;
  return (u32)player_x << 20 | (u32)player_y << 8 | cross_presses;
}
