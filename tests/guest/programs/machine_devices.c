/* The sound chip's status, the MDEC through DMA channels 0 and 1 and the CD
   controller's position commands, each driven through the console's ports as a
   program does it. The host fills the tables and codes before the calls. */
#include "console_ports.h"

typedef unsigned int u32;
typedef unsigned char u8;

int main(void) { return 0; }

/* --- SPU: the status after a control write, and a start-up routine's wait. --- */
u32 spu_status_after(u32 control) {
  io_w16(SPU_CONTROL, control);
  return io_r16(SPU_STATUS);
}

/* Writes the mode bits and waits until the status shows them; answers the polls
   it took, or 0xFFFFFFFF when it gave up. */
u32 spu_set_mode_and_wait(u32 mode) {
  io_w16(SPU_CONTROL, 0xC000 | (mode & 0x3F));
  for (u32 polls = 1; polls <= 100000; ++polls) {
    if ((io_r16(SPU_STATUS) & 0x3F) == (mode & 0x3F)) return polls;
  }
  return 0xFFFFFFFF;
}

/* --- MDEC: tables, then a decode command, all input by DMA channel 0 and all
   output by channel 1. --- */
u32 quant_command[1 + 32] __attribute__((aligned(4)));
u32 idct_command[1 + 32] __attribute__((aligned(4)));
u32 codes[256] __attribute__((aligned(4)));
u32 pixels[256] __attribute__((aligned(4)));

static void wait_busy(u32 chcr) {
  for (u32 i = 0; i < 1000000 && (io_r32(chcr) & (1u << 24)) != 0; ++i) {
  }
}

static void feed(const u32* words, u32 count) {
  io_w32(DMA0_MADR, (u32)words);
  io_w32(DMA0_BCR, (count << 16) | 1);
  io_w32(DMA0_CHCR, 0x01000201);
  wait_busy(DMA0_CHCR);
}

/* The decode command goes through the data port, its `words` code words by DMA in
   blocks of 32, its `out_words` by DMA out; answers the channel 1 CHCR afterwards. */
u32 mdec_decode(u32 command, u32 words, u32 out_words) {
  io_w32(DPCR, io_r32(DPCR) | 0x88);
  io_w32(MDEC_CONTROL, 0x80000000);
  io_w32(MDEC_CONTROL, 0x60000000);
  feed(quant_command, 33);
  feed(idct_command, 33);
  io_w32(MDEC_DATA, command);
  io_w32(DMA0_MADR, (u32)codes);
  io_w32(DMA0_BCR, ((words / 32) << 16) | 32);
  io_w32(DMA0_CHCR, 0x01000201);
  io_w32(DMA1_MADR, (u32)pixels);
  io_w32(DMA1_BCR, ((out_words / 32) << 16) | 32);
  io_w32(DMA1_CHCR, 0x01000200);
  wait_busy(DMA1_CHCR);
  return io_r32(DMA1_CHCR);
}

/* --- CD: a command and its responses through the controller's ports. --- */
u8 response[16];
u32 response_length;

/* Waits for a response and takes it into `response`; answers its type (0 when
   none came). */
static u32 take_response(void) {
  u32 type = 0;
  for (u32 i = 0; i < 20000000 && type == 0; ++i) {
    io_w8(CD_INDEX, 1);
    type = io_r8(CD_3) & 7;
  }
  response_length = 0;
  io_w8(CD_INDEX, 0);
  while ((io_r8(CD_INDEX) & 0x20) != 0 && response_length < sizeof response) response[response_length++] = (u8)io_r8(CD_1);
  io_w8(CD_INDEX, 1);
  io_w8(CD_3, 0x07);
  io_w8(CD_INDEX, 0);
  return type;
}

static void command(u32 cmd, const u8* parameters, u32 count) {
  io_w8(CD_INDEX, 0);
  for (u32 i = 0; i < count; ++i) io_w8(CD_2, parameters[i]);
  io_w8(CD_1, cmd);
}

/* Setloc to the BCD address, SeekL, then GetlocL: answers the types of the
   responses, one a byte (Setloc, SeekL first and second, GetlocL), with the
   GetlocL bytes in `response`. */
u32 seek_and_getloc(u32 minute, u32 second, u32 sector) {
  const u8 where[3] = {(u8)minute, (u8)second, (u8)sector};
  command(0x02, where, 3);
  u32 types = take_response();
  command(0x15, 0, 0);
  types |= take_response() << 8;
  types |= take_response() << 16;
  command(0x10, 0, 0);
  types |= take_response() << 24;
  return types;
}

/* Getstat polled right after SeekL starts: answers the status byte it showed in
   the low byte and the seek's second response type above it. */
u32 status_while_seeking(u32 minute, u32 second, u32 sector) {
  const u8 where[3] = {(u8)minute, (u8)second, (u8)sector};
  command(0x02, where, 3);
  take_response();
  command(0x15, 0, 0);
  take_response();
  command(0x01, 0, 0);
  take_response();
  const u32 status = response[0];
  return status | take_response() << 8;
}

/* GetlocP where the head is: answers the response type, the bytes in `response`. */
u32 getloc_p(void) {
  command(0x11, 0, 0);
  return take_response();
}
