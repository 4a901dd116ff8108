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

/* The same command with its output read by the processor from the data port, word
   by word as it comes, with the DMA-out request off; the status's bits 16-18 before
   each word go to `read_blocks`. Answers the status afterwards, or 0xDEAD0000 + the
   word it waited for in vain. */
u8 read_blocks[256];
u32 mdec_decode_by_cpu(u32 command, u32 words, u32 out_words) {
  io_w32(DPCR, io_r32(DPCR) | 0x88);
  io_w32(MDEC_CONTROL, 0x80000000);
  io_w32(MDEC_CONTROL, 0x40000000);
  feed(quant_command, 33);
  feed(idct_command, 33);
  io_w32(MDEC_DATA, command);
  io_w32(DMA0_MADR, (u32)codes);
  io_w32(DMA0_BCR, ((words / 32) << 16) | 32);
  io_w32(DMA0_CHCR, 0x01000201);
  for (u32 i = 0; i < out_words; ++i) {
    u32 status = io_r32(MDEC_CONTROL);
    for (u32 polls = 0; status & 0x80000000u; ++polls) {
      if (polls == 100000) return 0xDEAD0000 | i;
      status = io_r32(MDEC_CONTROL);
    }
    read_blocks[i] = (u8)((status >> 16) & 7);
    pixels[i] = io_r32(MDEC_DATA);
  }
  wait_busy(DMA0_CHCR);
  return io_r32(MDEC_CONTROL);
}

/* --- MDEC picture: eight stripes side by side, each a column of `rows` units, fed
   whole by DMA channel 0 as a movie player feeds a frame and each stripe loaded into
   VRAM as it comes. `format` picks the output: bits 0-1 15-bit (0), 24-bit (1), 8-bit
   (2) or 4-bit (3) mono; bit 2 signed; bit 3 bit 15 set. A unit is a macroblock (16
   x 16 pixels, 6 blocks) in colour and a block (8 x 8, mono) otherwise. The tables come
   from the host as above; the codes are made here. --- */
enum { STRIPES = 8, MAX_ROWS = 15, MAX_STRIPE_WORDS = 192 * MAX_ROWS, PICTURE_WORDS = 32 * 256 };
u32 picture_codes[PICTURE_WORDS] __attribute__((aligned(4)));
u32 stripe[2][MAX_STRIPE_WORDS] __attribute__((aligned(4)));

static u32 seed;
/* AC codes in each block; with more than 7 the runs stay at 0 or 1 so that the
   block never overruns, and a macroblock takes more words than the input FIFO. */
u32 ac_per_block = 3;
static u32 random_bits(u32 n) {
  seed = seed * 1103515245u + 12345u;
  return (seed >> 16) & ((1u << n) - 1);
}

static u32 is_mono(u32 format) { return (format & 2) != 0; }
/* A unit's output words, and its width (halfwords) and height in VRAM. */
static u32 unit_words(u32 format) {
  static const u32 words[4] = {128, 192, 16, 8};
  return words[format & 3];
}
static u32 unit_width(u32 format) {
  static const u32 width[4] = {16, 24, 4, 2};
  return width[format & 3];
}
static u32 unit_height(u32 format) { return is_mono(format) ? 8 : 16; }
/* The decode command's bits for the format, without the word count. */
static u32 decode_bits(u32 format) {
  return 0x20000000 | (3 - (format & 3)) << 27 | (format & 4 ? 1u << 26 : 0) | (format & 8 ? 1u << 25 : 0);
}
/* The code halfwords of a block: a mono block takes a whole number of words so that a
   stripe's codes do too. */
static u32 block_halfwords(u32 format) {
  const u32 n = ac_per_block + 2;
  return is_mono(format) ? (n + 1) & ~1u : n;
}
/* The code words of a unit. */
static u32 unit_in_words(u32 format) { return block_halfwords(format) * (is_mono(format) ? 1 : 6) / 2; }

/* Each block a DC at q scale 2, AC codes, then the end code; padded with end codes to
   a whole number of 32-word DMA blocks, the decode command first. Answers the words
   in all. */
static u32 build_picture_codes(u32 units, u32 format) {
  unsigned short* h = (unsigned short*)(picture_codes + 1);
  const u32 blocks = units * (is_mono(format) ? 1 : 6);
  const u32 acs = block_halfwords(format) - 2;
  u32 n = 0;
  seed = 7;
  for (u32 block = 0; block < blocks; ++block) {
    h[n++] = (unsigned short)(2u << 10 | random_bits(10));
    for (u32 ac = 0; ac < acs; ++ac) {
      h[n++] = (unsigned short)(random_bits(acs > 7 ? 1 : 3) << 10 | ((random_bits(6) - 32) & 0x3FF));
    }
    h[n++] = 0xFE00;
  }
  u32 words = 1 + (n + 1) / 2;
  words = (words + 31) & ~31u;
  while (n < 2 * (words - 1)) h[n++] = 0xFE00;
  picture_codes[0] = decode_bits(format) | (words - 1);
  return words;
}

/* The data port gives a colour macroblock as four 8 x 8 blocks one after another (Y1
   top left, Y2 top right, Y3 bottom left, Y4 bottom right), each 8 rows of 8 pixels;
   a program reading it lays each macroblock out in 16 x 16 rows itself, as DMA
   channel 1 does on its own. Mono blocks come as they lie. */
static u32 unit_rows[192];
static void blocks_to_rows(u32* from, u32 rows, u32 format) {
  if (is_mono(format)) return;
  const u32 w = (format & 3) == 1 ? 6 : 4; /* words in a block's row: 24 or 15 bits */
  for (u32 unit = 0; unit < rows; ++unit, from += 32 * w) {
    for (u32 i = 0; i < 32 * w; ++i) {
      const u32 block = i / (8 * w), row = (i / w) % 8;
      unit_rows[((block >> 1) * 8 + row) * 2 * w + (block & 1) * w + i % w] = from[i];
    }
    for (u32 i = 0; i < 32 * w; ++i) from[i] = unit_rows[i];
  }
}

/* Channel 1's blocks for a stripe: 32 words, or 8 where 32 do not divide it. */
static u32 out_bcr(u32 words) { return words % 32 == 0 ? (words / 32) << 16 | 32 : (words / 8) << 16 | 8; }

static void load_stripe(const u32* from, u32 x, u32 y, u32 width, u32 height, u32 words) {
  io_w32(GP0, 0xA0000000);
  io_w32(GP0, y << 16 | x);
  io_w32(GP0, height << 16 | width);
  for (u32 i = 0; i < words; ++i) io_w32(GP0, from[i]);
}

/* The same by GPU DMA channel 2 in blocks of 8 words (every unit is whole blocks). */
static void load_stripe_by_dma(const u32* from, u32 x, u32 y, u32 width, u32 height, u32 words) {
  io_w32(GP1, 0x04000002); /* DMA direction: to GP0 */
  io_w32(GP0, 0xA0000000);
  io_w32(GP0, y << 16 | x);
  io_w32(GP0, height << 16 | width);
  io_w32(DMA2_MADR, (u32)from);
  io_w32(DMA2_BCR, (words / 8) << 16 | 8);
  io_w32(DMA2_CHCR, 0x01000201);
  wait_busy(DMA2_CHCR);
}

/* Decodes the picture into VRAM at `at` (y << 16 | x). With by_cpu the stripes are
   read word by word from the data port, each read after polling the status until
   the output FIFO is not empty, with the MDEC's DMA-out request off (1) or on (2),
   and their macroblocks laid out in rows; otherwise DMA channel 1 takes them.
   Answers the status once the frame is done, or 0xDEAD0000 + where it gave up
   waiting. */
u32 mdec_picture(u32 at, u32 by_cpu, u32 rows, u32 format) {
  if (rows == 0 || rows > MAX_ROWS) return 0xBAD;
  const u32 stripe_words = unit_words(format) * rows;
  io_w32(DPCR, io_r32(DPCR) | 0x88);
  io_w32(MDEC_CONTROL, 0x80000000);
  io_w32(MDEC_CONTROL, by_cpu == 1 ? 0x40000000 : 0x60000000);
  feed(quant_command, 33);
  feed(idct_command, 33);
  for (u32 polls = 0; io_r32(MDEC_CONTROL) & (1u << 29); ++polls) {
    if (polls == 100000) return 0xDEAD0000; /* the tables never finished */
  }
  const u32 words = build_picture_codes(STRIPES * rows, format);
  io_w32(DMA0_MADR, (u32)picture_codes);
  io_w32(DMA0_BCR, (words / 32) << 16 | 32);
  io_w32(DMA0_CHCR, 0x01000201);
  for (u32 s = 0; s < STRIPES; ++s) {
    u32* const out = stripe[0];
    if (by_cpu) {
      for (u32 i = 0; i < stripe_words; ++i) {
        for (u32 polls = 0; io_r32(MDEC_CONTROL) & 0x80000000u; ++polls) {
          if (polls == 100000) return 0xDEAD0000 | s << 12 | i;
        }
        out[i] = io_r32(MDEC_DATA);
      }
      blocks_to_rows(out, rows, format);
    } else {
      io_w32(DMA1_MADR, (u32)out);
      io_w32(DMA1_BCR, out_bcr(stripe_words));
      io_w32(DMA1_CHCR, 0x01000200);
      wait_busy(DMA1_CHCR);
      if (io_r32(DMA1_CHCR) & (1u << 24)) return 0xDEAD0000 | s << 12 | 0xFFF;
    }
    const u32 width = unit_width(format);
    load_stripe(out, (at & 0xFFFF) + width * s, at >> 16, width, unit_height(format) * rows, stripe_words);
  }
  wait_busy(DMA0_CHCR);
  if (io_r32(DMA0_CHCR) & (1u << 24)) return 0xDEADFFFF;
  return io_r32(MDEC_CONTROL);
}

/* Channel 0's transfers chained from its completion interrupt: the next stripe's
   codes, until all are in. */
static u32 chain_at, chain_left, chain_bcr, chain_words, chain_callbacks;
void dma0_done(void) {
  ++chain_callbacks;
  io_w32(DICR, (io_r32(DICR) & 0x00FFFFFF) | 1u << 24); /* acknowledge channel 0 */
  if (chain_left == 0) return;
  --chain_left;
  io_w32(DMA0_MADR, chain_at);
  io_w32(DMA0_BCR, chain_bcr);
  io_w32(DMA0_CHCR, 0x01000201);
  chain_at += 4 * chain_words;
}

/* The callbacks dma0_done took in the last chained picture. */
u32 dma0_callbacks(void) { return chain_callbacks; }

/* The status as a program reads its top bits: the whole word (0), the top byte (1) or
   the top halfword (2), in place. */
static u32 status_by(u32 lanes) {
  if (lanes == 1) return io_r8(MDEC_CONTROL + 3) << 24;
  if (lanes == 2) return io_r16(MDEC_CONTROL + 2) << 16;
  return io_r32(MDEC_CONTROL);
}

/* The same picture taken the other ways players and tests take it; `how` picks:
   bits 0-1 the output: 0 DMA channel 1, 1 the processor polling status bit 31 with
   the DMA-out request off, 2 the same with it on, 3 the processor polling bit 27
   (DMA-out request) with it on (the processor lays each stripe's macroblocks out in
   rows once it is read); bit 2 a decode command per stripe through the data
   port, its codes by a DMA channel 0 transfer of its own (else one command and one
   transfer for the frame); bit 3 channel 0 in sync mode 0 (else 1, blocks of 32, or
   of one unit's words per stripe); bit 4 waits for channel 0 to finish
   before a stripe is read; bit 5 polls once per unit and then reads its words
   in a tight loop; bit 6 starts the next stripe's input before this stripe is read;
   bit 7 one command for the frame through the data port and its codes a channel 0
   transfer per stripe, each next one started by channel 0's completion interrupt;
   bit 8 each stripe goes to VRAM by GPU DMA channel 2, the stripes in two buffers
   in turn; bit 9 resets the MDEC (and enables its requests again) between stripes,
   once a stripe is read; bit 10 polls once per stripe and then reads all its words in a tight loop.
   Answers as mdec_picture does. */
u32 mdec_picture_by(u32 at, u32 how, u32 rows, u32 format) {
  if (rows == 0 || rows > MAX_ROWS) return 0xBAD;
  const u32 out = how & 3, per_stripe = how & 4, sync0 = how & 8, wait_in = how & 16, tight = how & 32,
            ahead = how & 64, chained = how & 128, gpu_dma = how & 256, reset = how & 512, stripe_tight = how & 1024,
            lanes = (how >> 11) & 3;
  const u32 mb_words = unit_words(format);
  const u32 stripe_words = mb_words * rows;
  const u32 control = out == 1 ? 0x40000000 : 0x60000000;
  io_w32(DPCR, io_r32(DPCR) | 0x888);
  io_w32(MDEC_CONTROL, 0x80000000);
  io_w32(MDEC_CONTROL, control);
  feed(quant_command, 33);
  feed(idct_command, 33);
  for (u32 polls = 0; io_r32(MDEC_CONTROL) & (1u << 29); ++polls) {
    if (polls == 100000) return 0xDEAD0000;
  }
  const u32 words = build_picture_codes(STRIPES * rows, format);
  const u32 unit_in = unit_in_words(format);
  const u32 stripe_in = unit_in * rows;
  const u32 depth = decode_bits(format);
  const u32 dicr = io_r32(DICR) & 0x00FFFFFF;
  chain_callbacks = 0;
  if (chained) {
    /* Armed: master enable (23) and channel 0 (16). */
    io_w32(DICR, dicr | 1u << 23 | 1u << 16);
    io_w32(MDEC_DATA, depth | STRIPES * stripe_in);
    chain_at = (u32)(picture_codes + 1 + stripe_in);
    chain_left = STRIPES - 1;
    chain_bcr = rows << 16 | unit_in;
    chain_words = stripe_in;
    io_w32(DMA0_MADR, (u32)(picture_codes + 1));
    io_w32(DMA0_BCR, chain_bcr);
    io_w32(DMA0_CHCR, 0x01000201);
  }
  for (u32 s = 0; s < STRIPES; ++s) {
    if (!chained && (per_stripe ? (s == 0 || !ahead) : s == 0)) {
      const u32 first = per_stripe ? s : 0;
      if (per_stripe) io_w32(MDEC_DATA, depth | stripe_in);
      io_w32(DMA0_MADR, (u32)(per_stripe ? picture_codes + 1 + stripe_in * first : picture_codes));
      const u32 n = per_stripe ? stripe_in : words;
      if (sync0) {
        io_w32(DMA0_BCR, n);
        io_w32(DMA0_CHCR, 0x11000001);
      } else {
        io_w32(DMA0_BCR, per_stripe ? (rows << 16 | unit_in) : ((n / 32) << 16 | 32));
        io_w32(DMA0_CHCR, 0x01000201);
      }
    }
    if (wait_in) {
      wait_busy(DMA0_CHCR);
      if (io_r32(DMA0_CHCR) & (1u << 24)) return 0xDEAD0000 | s << 12 | 0xFFE;
    }
    if (per_stripe && ahead && s + 1 < STRIPES) {
      /* The channel finishes once the FIFO holds the last words; the command waits
         in the FIFO behind them until this stripe's codes are decoded. */
      wait_busy(DMA0_CHCR);
      if (io_r32(DMA0_CHCR) & (1u << 24)) return 0xDEAD0000 | s << 12 | 0xFFD;
      io_w32(MDEC_DATA, depth | stripe_in);
      io_w32(DMA0_MADR, (u32)(picture_codes + 1 + stripe_in * (s + 1)));
      io_w32(DMA0_BCR, rows << 16 | unit_in);
      io_w32(DMA0_CHCR, 0x01000201);
    }
    u32* const to = stripe[gpu_dma ? s & 1 : 0];
    if (out) {
      const u32 bit = out == 3 ? 1u << 27 : 1u << 31;
      const u32 want = out == 3 ? bit : 0;
      for (u32 i = 0; i < stripe_words; ++i) {
        if (stripe_tight ? i == 0 : !tight || i % mb_words == 0) {
          for (u32 polls = 0; (status_by(lanes) & bit) != want; ++polls) {
            if (polls == 100000) return 0xDEAD0000 | s << 12 | i;
          }
        }
        to[i] = io_r32(MDEC_DATA);
      }
      blocks_to_rows(to, rows, format);
    } else {
      io_w32(DMA1_MADR, (u32)to);
      io_w32(DMA1_BCR, out_bcr(stripe_words));
      io_w32(DMA1_CHCR, 0x01000200);
      wait_busy(DMA1_CHCR);
      if (io_r32(DMA1_CHCR) & (1u << 24)) return 0xDEAD0000 | s << 12 | 0xFFF;
    }
    if (reset && s + 1 < STRIPES) {
      /* The stripe's command has taken all its words: a reset loses nothing but the
         enables, which come back with the next control write. */
      wait_busy(DMA0_CHCR);
      io_w32(MDEC_CONTROL, 0x80000000);
      io_w32(MDEC_CONTROL, control);
    }
    const u32 width = unit_width(format);
    const u32 x = (at & 0xFFFF) + width * s, height = unit_height(format) * rows;
    if (gpu_dma) {
      load_stripe_by_dma(to, x, at >> 16, width, height, stripe_words);
    } else {
      load_stripe(to, x, at >> 16, width, height, stripe_words);
    }
  }
  wait_busy(DMA0_CHCR);
  if (chained) io_w32(DICR, dicr);
  if (io_r32(DMA0_CHCR) & (1u << 24)) return 0xDEADFFFF;
  return io_r32(MDEC_CONTROL);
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
