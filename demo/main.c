/* The demo scene: a cube turned and projected by the geometry coprocessor, textured
   sprites (one moved by pad 1) and text from a font texture, all linked into an
   ordering table and drawn by DMA; a tune on the sound chip, a sprite texture
   loaded from the disc with libcd and an XA stream read from it; and, when Start is
   pressed, a short movie streamed from the disc through the MDEC. */
#include "demo_abi.h"
#include "font.h"
#include "gte.h"
#include "libcd.h"
#include "skeleton.h"
#include "spu.h"

enum {
  SCREEN_W = 320,
  SCREEN_H = 240,
  OT_LEN = TITLE_OT_ENTRIES,
  FONT_PAGE_X = 640,  /* 4-bit page */
  SPRITE_PAGE_X = 704, /* 15-bit page */
  CLUT_Y = 480,
  CUBE = 96,
  PAD_UP = 1 << 4,
  PAD_RIGHT = 1 << 5,
  PAD_DOWN = 1 << 6,
  PAD_LEFT = 1 << 7,
  PAD_START = 1 << 3,
  STAT_READY_CMD = 1u << 26,
  STAT_READY_DMA = 1u << 28,
  CHCR_BUSY = 1u << 24,
};

static volatile u32* const status = (volatile u32*)DEMO_STATUS;
static volatile u32* const movie_status = (volatile u32*)DEMO_MOVIE;

static u32 movie_playing(void) { return movie_status[DEMO_MOVIE_STATE / 4] == DEMO_MOVIE_PLAYING; }

/* The draw section's ordering table and packet space, from its arguments. */
static u32* ot_base;
static u32* packet_next;
static u32* packet_end;
static u32 font_texels[FONT_TEXTURE_WORDS];
static u32 sprite_texels[16 * 16 / 2 + 512];  /* one sector's worth for the read */
static CdlFILE sprite_file, music_file, archive_file, movie_file;
static u32 sector[512];
static u32 sprite_ready;
static u32 music_fields;
static s32 player_x = SCREEN_W / 2 - 8, player_y = SCREEN_H - 48;

/* --- Sine: Bhaskara's rational form over a half circle of 2048 steps. --- */
s32 isin(s32 angle) {
  angle &= 4095;
  const s32 sign = angle >= 2048 ? -1 : 1;
  const s32 a = angle & 2047;
  const s32 p = (a * (2048 - a)) >> 8;
  return sign * (16 * 4096 * p / (81920 - 4 * p));
}

/* --- GPU ports and DMA. --- */
static void wait_gpu(u32 bit) {
  for (u32 i = 0; i < 1000000 && (io_r32(GP1) & bit) == 0; ++i) {
  }
}

static void wait_dma(u32 chcr) {
  for (u32 i = 0; i < 1000000 && (io_r32(chcr) & CHCR_BUSY) != 0; ++i) {
  }
}

/* The drawing queue's wait, under the title's GPU timeout. */
static void wait_draw(void) {
  GpuTimeoutArm();
  while ((io_r32(DMA2_CHCR) & CHCR_BUSY) != 0) GpuTimeoutCheck();
}

static void gp0(u32 word) {
  wait_gpu(STAT_READY_CMD);
  io_w32(GP0, word);
}

static u32 xy(s32 x, s32 y) { return ((u32)y << 16) | ((u32)x & 0xFFFF); }

static void upload(u32 x, u32 y, u32 w, u32 h, const u32* pixels) {
  const u32 words = (w * h + 1) / 2;
  gp0(0x01000000); /* flush the texture cache */
  gp0(0xA0000000);
  io_w32(GP0, xy(x, y));
  io_w32(GP0, xy(w, h));
  wait_gpu(STAT_READY_DMA);
  io_w32(DMA2_MADR, (u32)pixels);
  io_w32(DMA2_BCR, (words << 16) | 1);
  io_w32(DMA2_CHCR, 0x01000201);
  wait_dma(DMA2_CHCR);
}

static void setup_display(void) {
  io_w32(DPCR, io_r32(DPCR) | 0x08000800u | 0x00000900u);
  io_w32(GP1, 0x00000000);
  io_w32(GP1, 0x04000002);
  io_w32(GP1, 0x06C60260);
  io_w32(GP1, 0x07042018);
  io_w32(GP1, 0x08000001); /* 320x240, NTSC, 15-bit */
}

static void set_draw_buffer(u32 buffer) {
  const u32 top = buffer * SCREEN_H;
  gp0(0xE3000000 | (top << 10));
  gp0(0xE4000000 | ((top + SCREEN_H - 1) << 10) | (SCREEN_W - 1));
  gp0(0xE5000000 | (top << 11));
}

/* --- Ordering table. --- */
static u32* ot_of(u32 buffer) { return (u32*)(SKELETON_OT + buffer * OT_LEN * 4); }
static u32* packets_of(u32 buffer) { return (u32*)(SKELETON_PACKETS + buffer * SKELETON_PACKET_WORDS * 4); }

static u32* alloc_packet(u32 words) {
  if (packet_next + words + 1 > packet_end) return 0;
  u32* p = packet_next;
  packet_next += words + 1;
  return p;
}

static void link(u32* slot, u32* packet, u32 words) {
  packet[0] = (words << 24) | (*slot & 0x00FFFFFF);
  *slot = (*slot & 0xFF000000) | ((u32)packet & 0x00FFFFFF);
}

static void clear_ot(u32 buffer) {
  io_w32(DMA6_MADR, (u32)&ot_of(buffer)[OT_LEN - 1]);
  io_w32(DMA6_BCR, OT_LEN);
  io_w32(DMA6_CHCR, 0x11000002);
  wait_dma(DMA6_CHCR);
}

static void draw_ot(u32 buffer) {
  wait_gpu(STAT_READY_DMA);
  io_w32(DMA2_MADR, (u32)&ot_of(buffer)[OT_LEN - 1]);
  io_w32(DMA2_BCR, 0);
  io_w32(DMA2_CHCR, 0x01000401);
  wait_draw();
}

/* One drawing-mode word: texture page x (in 64-texel steps), depth, drawing allowed. */
static void add_mode(u32* slot, u32 page_x, u32 depth) {
  u32* p = alloc_packet(1);
  if (!p) return;
  p[1] = 0xE1000000 | (1u << 10) | (depth << 7) | (page_x / 64);
  link(slot, p, 1);
}

/* --- Scene parts. --- */
static void add_text(s32 x, s32 y, const char* text) {
  u32* slot = &ot_base[0];
  for (; *text; ++text, x += 8) {
    if (*text == ' ') continue;
    const u32 g = font_glyph(*text);
    u32* p = alloc_packet(3);
    if (!p) return;
    p[1] = 0x75808080;  /* 8x8 sprite, textured, raw */
    p[2] = xy(x, y);
    p[3] = ((CLUT_Y << 6) << 16) | (((g / FONT_COLUMNS) * 8) << 8) | ((g % FONT_COLUMNS) * 8);
    link(slot, p, 3);
  }
}

static void add_sprite(u32* slot, s32 x, s32 y) {
  u32* p = alloc_packet(3);
  if (!p) return;
  p[1] = 0x7D808080;  /* 16x16 sprite, textured, raw */
  p[2] = xy(x, y);
  p[3] = 0;
  link(slot, p, 3);
}

static char* put_number(char* out, u32 value) {
  char digits[10];
  u32 n = 0;
  do {
    digits[n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n) *out++ = digits[--n];
  return out;
}

static char* put_text(char* out, const char* text) {
  while (*text) *out++ = *text++;
  return out;
}

static const struct {
  s8 n[3], u[3], v[3];
  u8 r, g, b;
} kFaces[6] = {
    {{0, 0, -1}, {1, 0, 0}, {0, 1, 0}, 0xE0, 0x40, 0x40},
    {{0, 0, 1}, {-1, 0, 0}, {0, 1, 0}, 0x40, 0xE0, 0x40},
    {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}, 0x40, 0x40, 0xE0},
    {{-1, 0, 0}, {0, 0, -1}, {0, 1, 0}, 0xE0, 0xE0, 0x40},
    {{0, -1, 0}, {1, 0, 0}, {0, 0, -1}, 0x40, 0xE0, 0xE0},
    {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}, 0xE0, 0x40, 0xE0},
};

static void add_cube(u32 field) {
  const s32 ay = (s32)field * 24, ax = (s32)field * 14;
  const s32 cy = icos(ay), sy = isin(ay), cx = icos(ax), sx = isin(ax);
  const s32 m[9] = {cy, (sy * sx) >> 12, (sy * cx) >> 12, 0, cx, -sx, -sy, (cy * sx) >> 12, (cy * cx) >> 12};
  gte_set_matrix(m, 0, 0, 640);
  for (u32 f = 0; f < 6; ++f) {
    Vec3 v[4];
    for (u32 k = 0; k < 4; ++k) {
      const s32 du = (k & 1) ? 1 : -1, dv = (k & 2) ? 1 : -1;
      v[k].x = (s16)(CUBE * (kFaces[f].n[0] + du * kFaces[f].u[0] + dv * kFaces[f].v[0]));
      v[k].y = (s16)(CUBE * (kFaces[f].n[1] + du * kFaces[f].u[1] + dv * kFaces[f].v[1]));
      v[k].z = (s16)(CUBE * (kFaces[f].n[2] + du * kFaces[f].u[2] + dv * kFaces[f].v[2]));
    }
    gte_load3(&v[0], &v[1], &v[2]);
    GTE_RTPT();
    GTE_NCLIP();
    s32 facing;
    GTE_MFC(24, facing);
    if (facing <= 0) continue;
    u32 s0, s1, s2, s3, otz;
    GTE_MFC(12, s0);
    GTE_MFC(13, s1);
    GTE_MFC(14, s2);
    gte_load1(&v[3]);
    GTE_RTPS();
    GTE_MFC(14, s3);
    GTE_AVSZ4();
    GTE_MFC(7, otz);
    u32 depth = 2 + (otz >> 5);
    if (depth > OT_LEN - 2) depth = OT_LEN - 2;
    u32* p = alloc_packet(8);
    if (!p) return;
    const u32 base = ((u32)kFaces[f].b << 16) | ((u32)kFaces[f].g << 8) | kFaces[f].r;
    const u32 dark = (base >> 1) & 0x7F7F7F;
    p[1] = 0x38000000 | base;
    p[2] = s0;
    p[3] = dark;
    p[4] = s1;
    p[5] = dark;
    p[6] = s2;
    p[7] = base;
    p[8] = s3;
    link(&ot_base[depth], p, 8);
  }
}

static void add_background(u32 buffer, u32 field) {
  u32* p = alloc_packet(3);
  if (!p) return;
  const u32 shade = 0x20 + ((field >> 2) & 0x1F);
  p[1] = 0x02000000 | (shade << 16) | 0x1008;
  p[2] = xy(0, (s32)(buffer * SCREEN_H));
  p[3] = xy(SCREEN_W, SCREEN_H);
  link(&ot_base[OT_LEN - 1], p, 3);
}

static void add_sprites(u32 field) {
  u32* slot = &ot_base[1];
  if (sprite_ready) {
    add_sprite(slot, player_x, player_y);
    for (u32 i = 0; i < 6; ++i) {
      const s32 a = (s32)(field * 16 + i * 683);
      add_sprite(slot, SCREEN_W / 2 - 8 + ((icos(a) * 120) >> 12), SCREEN_H / 2 - 8 + ((isin(a) * 80) >> 12));
    }
  }
  add_mode(slot, SPRITE_PAGE_X, 2);
}

/* --- Pad 1 through the serial port: the digital pad's poll, bounded. --- */
static u32 pad_exchange(u32 byte) {
  io_w8(SIO_DATA, byte);
  for (u32 i = 0; i < 2000; ++i) {
    if (io_r16(SIO_STAT) & 2) return io_r8(SIO_DATA);
  }
  return 0xFF;
}

static u32 read_pad(void) {
  io_w16(SIO_CTRL, 0x0013);
  pad_exchange(0x01);
  const u32 id = pad_exchange(0x42);
  pad_exchange(0x00);
  const u32 lo = pad_exchange(0x00);
  const u32 hi = pad_exchange(0x00);
  io_w16(SIO_CTRL, 0);
  if (id != 0x41 && id != 0x73) return 0xFFFF;
  return lo | hi << 8;
}

static void move_player(u32 buttons) {
  if ((buttons & PAD_LEFT) == 0 && player_x > 0) player_x -= 2;
  if ((buttons & PAD_RIGHT) == 0 && player_x < SCREEN_W - 16) player_x += 2;
  if ((buttons & PAD_UP) == 0 && player_y > 16) player_y -= 2;
  if ((buttons & PAD_DOWN) == 0 && player_y < SCREEN_H - 16) player_y += 2;
}

/* --- Disc: the sprite texture read with libcd, then the XA stream. --- */
static void start_music(void) {
  static const u8 filter[2] = {1, 0};
  const u8 mode = CdlModeSpeed | CdlModeXa | CdlModeFilter;
  u8 result[8];
  CdControl(CdlSetfilter, filter, result);
  CdControl(CdlSetmode, &mode, result);
  CdControl(CdlSetloc, &music_file.pos.minute, result);
  CdControl(CdlReadS, 0, result);
  music_fields = 0;
}

static CdlLOC loc_of(u32 lba) {
  const u32 a = lba + 150;
  const u32 m = a / 4500, sec = a / 75 % 60, f = a % 75;
  CdlLOC loc = {(u8)(m / 10 << 4 | m % 10), (u8)(sec / 10 << 4 | sec % 10), (u8)(f / 10 << 4 | f % 10), 0};
  return loc;
}

static u32 le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }

/* Reads sectors from an LBA with no completion callback: the caller polls. */
static void read_sectors(u32 lba, u32 count, u32* buffer, u8 mode) {
  u8 result[8];
  CdlLOC loc = loc_of(lba);
  CdControl(CdlSetmode, &mode, result);
  CdControl(CdlSetloc, &loc.minute, result);
  CdRead((int)count, buffer, mode);
  while (CdReadSync(1, 0) > 0) {
  }
}

/* The record of a name in the directory at an LBA (one sector), into file; 0 when absent. */
static u32 find_entry(u32 lba, const char* name, CdlFILE* file) {
  *(volatile u32*)TITLE_LIBCD_READ_CALLBACK = 0;
  read_sectors(lba, 1, sector, CdlModeSpeed);
  const u8* p = (const u8*)sector;
  for (u32 at = 0; at < 2048 && p[at] != 0; at += p[at]) {
    const u8* r = p + at;
    u32 n = 0;
    while (name[n] != 0 && n < r[32] && r[33 + n] == (u8)name[n]) ++n;
    if (name[n] == 0 && n == r[32]) {
      file->pos = loc_of(le32(r + 2));
      file->size = le32(r + 10);
      return le32(r + 2);
    }
  }
  return 0;
}

static u32 archive_lba, movie_lba;

static void start_disc(void) {
  /* CD audio to the sound chip at full volume, straight through. */
  io_w8(CD_INDEX, 2);
  io_w8(CD_INDEX + 2, 0x80);
  io_w8(CD_INDEX + 3, 0x00);
  io_w8(CD_INDEX, 3);
  io_w8(CD_INDEX + 1, 0x80);
  io_w8(CD_INDEX + 2, 0x00);
  io_w8(CD_INDEX + 3, 0x20);

  /* The volume descriptor, the root directory and DATA. */
  *(volatile u32*)TITLE_LIBCD_READ_CALLBACK = 0;
  read_sectors(16, 1, sector, CdlModeSpeed);
  const u32 root = le32((const u8*)sector + 156 + 2);
  CdlFILE data;
  const u32 data_lba = find_entry(root, "DATA", &data);
  archive_lba = find_entry(root, "HOARDPK.DAT;1", &archive_file);
  const u32 sprite_lba = data_lba != 0 ? find_entry(data_lba, "SPRITE.BIN;1", &sprite_file) : 0;
  movie_lba = data_lba != 0 ? find_entry(data_lba, "MOVIE.STR;1", &movie_file) : 0;
  if (archive_lba == 0 || sprite_lba == 0 || find_entry(data_lba, "MUSIC.XA;1", &music_file) == 0) {
    status[DEMO_STATUS_DISC / 4] = DEMO_DISC_FAILED;
    return;
  }
  u8 result[8];
  const u8 mode = CdlModeSpeed;
  CdlLOC loc = loc_of(sprite_lba);
  CdControl(CdlSetmode, &mode, result);
  CdControl(CdlSetloc, &loc.minute, result);
  CdRead(1, sprite_texels, mode);
  status[DEMO_STATUS_DISC / 4] = DEMO_DISC_READING;
}

static void disc_field(void) {
  const u32 stage = status[DEMO_STATUS_DISC / 4];
  if (stage == DEMO_DISC_READING && CdReadSync(1, 0) <= 0) {
    upload(SPRITE_PAGE_X, 0, 16, 16, sprite_texels);
    sprite_ready = 1;
    start_music();
    status[DEMO_STATUS_DISC / 4] = DEMO_DISC_STREAMING;
  } else if (stage == DEMO_DISC_STREAMING && !movie_playing()) {
    /* Start over when the file's sectors have gone by: 150 a second at double speed. */
    if (++music_fields * 150 >= (music_file.size / 2048) * 60) start_music();
  }
}

/* --- Overlays: images of the archive loaded over one another, 2, 4, 3 and 2 again,
   each with the loader's completion callback. --- */
static const Overlay overlays[6] = {
    {225, 53414, 2828, 0x8009F6FC},  {226, 53416, 44216, 0x800A0CB8}, {229, 53477, 34388, 0x800A0CB8},
    {230, 53494, 44612, 0x800AB9F0}, {231, 53516, 60248, 0x800AB9F0}, {233, 53566, 56844, 0x800AB9F0},
};
static const u8 overlay_order[4] = {1, 3, 2, 1};
enum { OVERLAY_FIRST_FIELD = 4, OVERLAY_EVERY = 3 };
static const Overlay* overlay_loading;
static u32 overlay_due;

static void load_overlay(const Overlay* o) {
  u8 result[8];
  const u8 mode = CdlModeSpeed;
  CdlLOC loc = loc_of(archive_lba + o->sector_offset);
  *(volatile u32*)TITLE_LIBCD_READ_CALLBACK = (u32)overlay_loaded;
  overlay_loading = o;
  CdControl(CdlSetmode, &mode, result);
  CdControl(CdlSetloc, &loc.minute, result);
  CdRead((int)((o->bytes + 2047) / 2048), (u32*)o->load_address, mode);
  /* The load moved the head: the tune starts over. */
  start_music();
}

/* Called by the completion callback: the image is in place; the next frame runs it. */
void overlay_arrived(void) {
  status[DEMO_STATUS_OVERLAY_LOADS / 4] += 1;
  overlay_due = 1;
}

static void overlay_field(u32 field) {
  if (overlay_due) {
    overlay_due = 0;
    const u32 entry = ((u32(*)(void))overlay_loading->load_address)();
    status[DEMO_STATUS_OVERLAY / 4] = entry;
    *(volatile u32*)(DEMO_GP + TITLE_GP_SCENE) = entry;
  }
  if (status[DEMO_STATUS_DISC / 4] != DEMO_DISC_STREAMING || field < OVERLAY_FIRST_FIELD) return;
  const u32 n = (field - OVERLAY_FIRST_FIELD) / OVERLAY_EVERY;
  if ((field - OVERLAY_FIRST_FIELD) % OVERLAY_EVERY == 0 && n < sizeof overlay_order) {
    load_overlay(&overlays[overlay_order[n]]);
  }
}

/* --- The movie: Start on pad 1 plays it once the disc streams. The drive streams the
   file (ReadS, whole sectors, XA on and filtered to the movie's audio channel): its
   audio sectors go from the drive to the sound chip's CD input, and each video sector
   raises a data-ready interrupt whose libcd ready callback moves it by DMA channel 3
   into a ring. Once a field the player hands the ring's sectors to the movie routine,
   which gathers a frame's chunks and writes the frame's codes; the MDEC decodes them
   to 15-bit pixels through DMA channels 0 and 1, a column of macroblocks at a time
   lands in VRAM beside the display buffers, and a sprite shows it. --- */
int MovieStart(void);
int MovieVlc(const u32* sectors, u32 count, u32* codes, u32 capacity);

enum {
  MOVIE_W = 64,
  MOVIE_H = 48,
  MOVIE_CODE_CAPACITY = 0x8000, /* halfwords */
  MOVIE_PIXEL_WORDS = MOVIE_W * MOVIE_H / 2,
  MDEC_DECODE_15BIT = 0x38000000,
  MOVIE_AUDIO_FILE = 1,
  MOVIE_AUDIO_CHANNEL = 2,
  MOVIE_SECTOR_WORDS = 2340 / 4, /* a whole sector from its header on */
  MOVIE_RING = 16,               /* sectors; a frame's slot is 10 */
  MOVIE_FIELD_LIMIT = 600,       /* a stream that stalls ends the movie after 10 s */
};
#define MOVIE_CODES ((u32*)0x80161000)
#define MOVIE_PIXELS ((u32*)0x80171000)
#define MOVIE_RING_BASE ((u32*)0x80180000)

static u32 movie_fields_per_frame, movie_wait, movie_fields, start_held;
/* The ring: sectors the callback put in and the player took; the stream is done once
   the file's last sector arrived. */
static volatile u32 ring_in, ring_out, movie_stream_done;

static u32 from_bcd(u32 v) { return (v >> 4) * 10 + (v & 15); }

static void movie_sector_ready(int ready, u8* result) {
  (void)result;
  const u32 sectors = (movie_file.size + 2047) / 2048;
  /* With the ring full the sector is left, and the head reads past it. */
  if (ready != CdlDataReady || movie_stream_done || ring_in - ring_out >= MOVIE_RING) return;
  u32* slot = MOVIE_RING_BASE + (ring_in % MOVIE_RING) * MOVIE_SECTOR_WORDS;
  io_w8(CD_INDEX, 0);
  io_w8(CD_INDEX + 3, 0x80); /* the sector into the data FIFO */
  io_w32(DMA3_MADR, (u32)slot);
  io_w32(DMA3_BCR, MOVIE_SECTOR_WORDS);
  io_w32(DMA3_CHCR, 0x11000000);
  wait_dma(DMA3_CHCR);
  io_w8(CD_INDEX, 0);
  io_w8(CD_INDEX + 3, 0x00); /* request off until the next sector */
  const u8* header = (const u8*)slot;
  const u32 lba = (from_bcd(header[0]) * 60 + from_bcd(header[1])) * 75 + from_bcd(header[2]) - 150;
  if (lba < movie_lba || lba >= movie_lba + sectors) return; /* not the movie's */
  ++ring_in;
  if (lba + 1 == movie_lba + sectors) movie_stream_done = 1;
}

static void movie_stream(void) {
  static const u8 filter[2] = {MOVIE_AUDIO_FILE, MOVIE_AUDIO_CHANNEL};
  const u8 mode = CdlModeSpeed | CdlModeXa | CdlModeFilter | CdlModeSize1;
  u8 result[8];
  ring_in = 0;
  ring_out = 0;
  movie_stream_done = 0;
  /* Responses left from earlier commands would hold the data-ready ones back. */
  io_w8(CD_INDEX, 1);
  for (u32 i = 0; i < 8; ++i) io_w8(CD_INDEX + 3, 0x1F);
  io_w32(I_STAT, ~4u);
  *(volatile u32*)TITLE_LIBCD_READY_CALLBACK = (u32)movie_sector_ready;
  io_w32(I_MASK, io_r32(I_MASK) | 4u);
  CdControl(CdlSetfilter, filter, result);
  CdControl(CdlSetmode, &mode, result);
  CdControl(CdlSetloc, &movie_file.pos.minute, result);
  CdControl(CdlReadS, 0, result);
}

static void movie_end(u32 state) {
  *(volatile u32*)TITLE_LIBCD_READY_CALLBACK = 0;
  io_w32(I_MASK, io_r32(I_MASK) & ~4u);
  movie_status[DEMO_MOVIE_STATE / 4] = state;
  start_music(); /* the movie moved the head */
}

static void movie_decode(u32 halfwords) {
  const u32 words = halfwords / 2;
  io_w32(MDEC_CONTROL, 0x60000000); /* both transfer requests on */
  io_w32(MDEC_DATA, MDEC_DECODE_15BIT | words);
  io_w32(DMA0_MADR, (u32)MOVIE_CODES);
  io_w32(DMA0_BCR, ((words / 32) << 16) | 32);
  io_w32(DMA0_CHCR, 0x01000201);
  io_w32(DMA1_MADR, (u32)MOVIE_PIXELS);
  io_w32(DMA1_BCR, ((MOVIE_PIXEL_WORDS / 32) << 16) | 32);
  io_w32(DMA1_CHCR, 0x01000200);
  wait_dma(DMA1_CHCR);
  /* The macroblocks come a column at a time, each column a 16-pixel-wide image. */
  for (u32 c = 0; c < MOVIE_W / 16; ++c) {
    upload(DEMO_MOVIE_VRAM_X + c * 16, 0, 16, MOVIE_H, MOVIE_PIXELS + c * (16 * MOVIE_H / 2));
  }
  movie_status[DEMO_MOVIE_FRAMES / 4] += 1;
}

static void movie_field(u32 buttons, u32 now) {
  /* Start held plays the movie once; it plays again after Start was let go. */
  const u32 start = (buttons & PAD_START) == 0;
  if (!start) start_held = 0;
  if (!movie_playing()) {
    if (!start || start_held || movie_lba == 0 || now < DEMO_MOVIE_FIRST_FIELD ||
        status[DEMO_STATUS_DISC / 4] != DEMO_DISC_STREAMING) {
      return;
    }
    start_held = 1;
    io_w32(DPCR, io_r32(DPCR) | 0x8088u); /* CD in, MDEC in and out */
    movie_fields_per_frame = (u32)MovieStart();
    movie_wait = 0;
    movie_fields = 0;
    movie_status[DEMO_MOVIE_FRAMES / 4] = 0;
    movie_status[DEMO_MOVIE_SECTORS / 4] = 0;
    movie_status[DEMO_MOVIE_STATE / 4] = DEMO_MOVIE_PLAYING;
    movie_stream();
    return;
  }
  if (++movie_fields > MOVIE_FIELD_LIMIT) {
    movie_end(DEMO_MOVIE_STOPPED);
    return;
  }
  if (movie_wait > 0) {
    --movie_wait;
    return;
  }
  while (ring_out != ring_in) {
    const s32 codes = MovieVlc(MOVIE_RING_BASE + (ring_out % MOVIE_RING) * MOVIE_SECTOR_WORDS, 1, MOVIE_CODES,
                               MOVIE_CODE_CAPACITY);
    ++ring_out;
    movie_status[DEMO_MOVIE_SECTORS / 4] = ring_out;
    if (codes < 0) {
      movie_end(DEMO_MOVIE_STOPPED);
      return;
    }
    if (codes > 0) {
      movie_decode((u32)codes);
      movie_wait = movie_fields_per_frame - 1;
      return;
    }
  }
  if (movie_stream_done) movie_end(DEMO_MOVIE_ENDED);
}

/* The movie's picture, while it plays, over the scene and under the sprites. */
static void add_movie(u32* slot) {
  if (movie_status[DEMO_MOVIE_STATE / 4] != DEMO_MOVIE_PLAYING || movie_status[DEMO_MOVIE_FRAMES / 4] == 0) return;
  u32* p = alloc_packet(4);
  if (!p) return;
  p[1] = 0x65808080; /* free-size sprite, textured, raw */
  p[2] = xy(SCREEN_W - MOVIE_W - 8, 32);
  p[3] = 0;
  p[4] = xy(MOVIE_W, MOVIE_H);
  link(slot, p, 4);
  add_mode(slot, DEMO_MOVIE_VRAM_X, 2);
}

/* --- The title's frame: its game state, the view it projects, the callbacks. --- */
u8 game_state[TITLE_STATE_BYTES] __attribute__((aligned(4)));
static const struct {
  u32 words[6];
  u32 distance; /* +0x18 */
  u32 pad;
  s16 width, height; /* +0x20, +0x22 */
} view = {{0}, 320, 0, SCREEN_W, SCREEN_H};

/* The countdown keeps the drawing pending for the fields a longer cadence adds. */
static void drawsync_done(void) {
  volatile s32* const countdown = (volatile s32*)(DEMO_GP + TITLE_GP_COUNTDOWN);
  if (*countdown > 0) {
    *countdown -= 1;
    return;
  }
  game_state[TITLE_STATE_DRAWSYNC_PENDING] = 0;
  status[DEMO_STATUS_DRAWSYNC / 4] += 1;
}

static void spu_dma_done(void) { status[DEMO_STATUS_SPU_DMA / 4] += 1; }

static u32 field;

/* The race: entered once the overlays are in; a requested level is loaded at the
   next frame. */
static void race_field(void) {
  volatile u32* const gp = (volatile u32*)DEMO_GP;
  if (field == TITLE_RACE_FIELD) {
    gp[TITLE_GP_SCENE / 4] = TITLE_SCENE_RACE;
    *(volatile u32*)(game_state + TITLE_STATE_FLAGS) |= TITLE_FLAG_RACE_WAIT;
  }
  const u32 pending = gp[TITLE_GP_PENDING_LOAD / 4];
  if (pending != 0xFFFFFFFFu) {
    *(volatile u32*)(game_state + TITLE_STATE_LEVEL) = pending;
    gp[TITLE_GP_PENDING_LOAD / 4] = 0xFFFFFFFFu;
  }
}

static void move_instances(u32 frame);
static void prepare_draw(void);

void frame_logic(void) {
  if (field > 0) {
    io_w32(GP1, 0x05000000 | (((field - 1) & 1) * SCREEN_H << 10));
    if (field == 1) io_w32(GP1, 0x03000000);
  }
  const u32 buttons = read_pad();
  move_player(buttons);
  spu_field(field, movie_playing());
  disc_field();
  overlay_field(field);
  movie_field(buttons, field);
  race_field();
  set_projection(&view);
  frame_timing_query();
  status[DEMO_STATUS_BUTTONS / 4] = buttons;
  move_instances(field);
  prepare_draw();
}

/* --- The title's instance pool and view: five instances in the pool's in-use list
   (a stack, newest first), two of them freed out of order in frame 20; instance 4
   moves 6 pixels a frame, instance 3 turns. --- */
/* The instances lie in front of the cube (its faces sort from about bucket 19). */
enum { INSTANCES = 5, FREED_AT = 20, MOVER = 4, TURNER = 3, MOVER_Y = 150, INSTANCE_BUCKET = 8 };
static const u32 kInstanceColours[INSTANCES] = {0x00C000, 0xC00000, 0xC00000, 0x00C0C0, 0x0000FF};

static u8* instance(u32 index) { return (u8*)(SKELETON_INSTANCES + index * TITLE_INSTANCE_STRIDE); }
static u32* word_at(u32 address) { return (u32*)address; }
static u32* field_of(u8* record, u32 offset) { return (u32*)(record + offset); }

static void set_transform(u8* record, s32 angle, s32 x, s32 y) {
  const s32 c = icos(angle), s = isin(angle);
  u32* m = field_of(record, TITLE_INSTANCE_MATRIX);
  m[0] = gte_pack(c, -s);
  m[1] = gte_pack(0, s);
  m[2] = gte_pack(c, 0);
  m[3] = 0;
  m[4] = 4096;
  u32* t = field_of(record, TITLE_INSTANCE_TRANSLATION);
  t[0] = (u32)x;
  t[1] = (u32)y;
  t[2] = 512;
}

static void start_title_tables(void) {
  *word_at(TITLE_POOL_BASE) = SKELETON_INSTANCES;
  *word_at(TITLE_POOL_RECORD_SIZE) = TITLE_INSTANCE_STRIDE;
  u32 head = 0;
  for (u32 i = 0; i < INSTANCES; ++i) {
    u8* r = instance(i);
    *field_of(r, TITLE_INSTANCE_NEXT) = head;
    *field_of(r, TITLE_INSTANCE_ID) = 0x100 + i;
    *field_of(r, TITLE_INSTANCE_KIND) = 7;
    *field_of(r, TITLE_INSTANCE_COLOUR) = kInstanceColours[i];
    set_transform(r, 0, 40 + (s32)i * 56, 90);
    head = (u32)r;
  }
  *word_at(TITLE_POOL_HEAD) = head;
  *word_at(TITLE_POOL_COUNT) = INSTANCES;
  for (u32 v = 0; v < 4; ++v) {
    u32* view = word_at(TITLE_VIEWS + v * TITLE_VIEW_STRIDE);
    view[0] = 0;
    view[1] = 0x0100 | (v << 24);
    view[2] = 0;
  }
  for (u32 d = 0; d < TITLE_DRIVER_COUNT; ++d) {
    u8* record = (u8*)(SKELETON_DRIVERS + d * SKELETON_DRIVER_STRIDE);
    *field_of(record, TITLE_DRIVER_ID) = d + 1;
    *word_at(TITLE_DRIVERS + 4 * d) = (u32)record;
  }
}

/* Unlinks a record from the in-use list. */
static void free_instance(u32 index) {
  const u32 target = (u32)instance(index);
  u32* link_word = word_at(TITLE_POOL_HEAD);
  while (*link_word != 0 && *link_word != target) link_word = word_at(*link_word + TITLE_INSTANCE_NEXT);
  if (*link_word == 0) return;
  *link_word = *field_of(instance(index), TITLE_INSTANCE_NEXT);
  *word_at(TITLE_POOL_COUNT) -= 1;
}

static void move_instances(u32 frame) {
  if (frame == FREED_AT) {
    free_instance(1);
    free_instance(2);
  }
  set_transform(instance(MOVER), 0, 40 + 6 * (s32)(frame % 40), MOVER_Y);
  set_transform(instance(TURNER), (s32)frame * 64, 40 + TURNER * 56, 90);
}

/* Each live instance as a flat 24-pixel square turned by its matrix, placed at its
   translation less the first view's position. */
static void add_instances(void) {
  const u32 view = *word_at(TITLE_VIEWS);
  const s32 vx = (s16)(view & 0xFFFF), vy = (s16)(view >> 16);
  for (u32 node = *word_at(TITLE_POOL_HEAD); node != 0; node = *field_of((u8*)node, TITLE_INSTANCE_NEXT)) {
    u8* r = (u8*)node;
    const u32* m = field_of(r, TITLE_INSTANCE_MATRIX);
    const s32 m11 = (s16)(m[0] & 0xFFFF), m12 = (s16)(m[0] >> 16), m21 = (s16)(m[1] >> 16), m22 = (s16)(m[2] & 0xFFFF);
    const s32 x = (s32)*field_of(r, TITLE_INSTANCE_TRANSLATION) - vx;
    const s32 y = (s32)*field_of(r, TITLE_INSTANCE_TRANSLATION + 4) - vy;
    u32* p = alloc_packet(5);
    if (!p) return;
    p[1] = 0x28000000 | *field_of(r, TITLE_INSTANCE_COLOUR);
    for (u32 k = 0; k < 4; ++k) {
      const s32 u = (k & 1) ? 12 : -12, v = (k & 2) ? 12 : -12;
      p[2 + k] = xy(x + ((m11 * u + m12 * v) >> 12), y + ((m21 * u + m22 * v) >> 12));
    }
    link(&ot_base[INSTANCE_BUCKET], p, 5);
  }
}

/* The end of the frame's logic: the ordering table cleared and the draw section's
   arguments set for this frame's buffer. */
static void prepare_draw(void) {
  const u32 buffer = field & 1;
  clear_ot(buffer);
  *word_at(SKELETON_DRAW_CONTEXT + TITLE_CONTEXT_OT) = (u32)ot_of(buffer);
  *word_at(TITLE_DRAW_CONTEXT_WORD) = SKELETON_DRAW_CONTEXT;
  *word_at(TITLE_DRAW_PACKETS_WORD) = (u32)packets_of(buffer);
}

/* The draw section: links the frame's packets into the context's ordering table.
   It touches no device, so the host can run it again between frames. */
void draw_section(u8* context, u32* packets) {
  const u32 buffer = field & 1;
  ot_base = (u32*)*field_of(context, TITLE_CONTEXT_OT);
  packet_next = packets;
  packet_end = packets + SKELETON_PACKET_WORDS;
  add_background(buffer, field);
  add_cube(field);
  add_instances();
  add_sprites(field);
  add_movie(&ot_base[1]);
  char line[40];
  char* end = put_number(put_text(line, "FIELD "), field);
  *end = 0;
  add_text(8, 8, "TARVOLO SKELETON");
  add_text(8, 20, line);
  end = put_number(put_text(put_number(put_text(line, "PAD X "), (u32)player_x), " Y "), (u32)player_y);
  *end = 0;
  add_text(8, SCREEN_H - 16, line);
  add_text(SCREEN_W - 8 * 9, 8,
           status[DEMO_STATUS_DISC / 4] == DEMO_DISC_STREAMING ? "XA STREAM"
           : status[DEMO_STATUS_DISC / 4] == DEMO_DISC_FAILED  ? "NO DISC"
                                                               : "LOADING");
  add_mode(&ot_base[0], FONT_PAGE_X, 0);
}

/* Hands the chain to the GPU; a race frame set to a longer cadence has its suffix
   wait that many fields for the DrawSync callback. */
void frame_submit(void) {
  const u32 buffer = field & 1;
  set_draw_buffer(buffer);
  game_state[TITLE_STATE_DRAWSYNC_PENDING] = 1;
  const u32 cadence = *(volatile u32*)(DEMO_CONTROL + DEMO_CONTROL_CADENCE);
  if (cadence > 1 && *(volatile u32*)(DEMO_GP + TITLE_GP_SCENE) == TITLE_SCENE_RACE) {
    *(volatile s32*)(DEMO_GP + TITLE_GP_COUNTDOWN) = (s32)cadence - 1;
  }
  draw_ot(buffer);
  status[DEMO_STATUS_FIELDS / 4] = field + 1;
  status[DEMO_STATUS_PLAYER / 4] = xy(player_x, player_y);
  ++field;
}

int main(void) {
  *(volatile u32*)(DEMO_GP + TITLE_GP_GAME_STATE) = (u32)game_state;
  *(volatile u32*)(DEMO_GP + TITLE_GP_SCENE) = 1;
  *(volatile u32*)(DEMO_GP + TITLE_GP_PENDING_LOAD) = 0xFFFFFFFFu;
  *(volatile u32*)TITLE_DRAWSYNC_CALLBACK = (u32)drawsync_done;
  DMACallback(4, spu_dma_done);
  setup_display();
  font_build(font_texels);
  upload(FONT_PAGE_X, 0, FONT_TEXTURE_WIDTH / 4, FONT_TEXTURE_HEIGHT, font_texels);
  static const u32 clut[8] = {0x7FFF0000, 0, 0, 0, 0, 0, 0, 0};
  upload(0, CLUT_Y, 16, 1, clut);
  gte_set_screen(SCREEN_W / 2, SCREEN_H / 2, 320);
  start_title_tables();
  spu_start();
  start_disc();
  skeleton_main_loop();
  return 0;
}
