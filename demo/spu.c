/* A tune on the sound chip: one voice plays a looping square-wave sample whose
   pitch steps through a melody, a note every 15 fields; CD audio (the XA stream) is
   mixed in. */
#include "spu.h"

enum {
  SPU_ENABLE = 0x8000,
  SPU_UNMUTE = 0x4000,
  SPU_CD_AUDIO = 0x0001,
  SPU_MANUAL_WRITE = 0x0010,
  SPU_BUSY = 0x0400,
  SAMPLE_ADDRESS = 0x1000, /* bytes in sound RAM */
  NOTE_FIELDS = 15,
};

/* Two ADPCM blocks: 28 samples at +7 then 28 at -7 (shift 4), looping. */
static const u8 kSample[32] = {
    0x04, 0x04, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77,
    0x04, 0x03, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99,
};

/* Pitch = frequency x 56 samples x 4096 / 44,100 Hz; 0 is a rest. */
static const u16 kMelody[] = {2722, 3429, 4078, 3429, 3633, 3055, 4078, 0,
                              2722, 3429, 4078, 5443, 4577, 4078, 2722, 0};
enum { MELODY_NOTES = sizeof kMelody / sizeof kMelody[0] };

static void voice_w(u32 voice, u32 reg, u32 value) { io_w16(SPU_BASE + voice * 16 + reg, value); }

static void wait_idle(void) {
  for (u32 i = 0; i < 10000 && (io_r16(SPU_STATUS) & SPU_BUSY) != 0; ++i) {
  }
}

void spu_start(void) {
  io_w16(SPU_CONTROL, SPU_ENABLE | SPU_UNMUTE);
  io_w16(SPU_MAIN_VOL_L, 0x3FFF);
  io_w16(SPU_MAIN_VOL_R, 0x3FFF);
  io_w16(SPU_CD_VOL_L, 0x7FFF);
  io_w16(SPU_CD_VOL_R, 0x7FFF);

  io_w16(SPU_TRANSFER_CONTROL, 0x0004);
  io_w16(SPU_TRANSFER_ADDRESS, SAMPLE_ADDRESS / 8);
  for (u32 i = 0; i < sizeof kSample; i += 2) io_w16(SPU_FIFO, kSample[i] | (u32)kSample[i + 1] << 8);
  io_w16(SPU_CONTROL, SPU_ENABLE | SPU_UNMUTE | SPU_MANUAL_WRITE);
  wait_idle();
  io_w16(SPU_CONTROL, SPU_ENABLE | SPU_UNMUTE | SPU_CD_AUDIO);

  voice_w(0, 0x0, 0x2000);
  voice_w(0, 0x2, 0x2000);
  voice_w(0, 0x6, SAMPLE_ADDRESS / 8);
  voice_w(0, 0x8, 0x00FF);  /* fast attack, full sustain level */
  voice_w(0, 0xA, 0x5FCA);  /* slow linear fall, quick release */
}

void spu_field(u32 field, u32 quiet) {
  if (quiet) {
    io_w16(SPU_KEY_OFF, 1);
    return;
  }
  const u32 note = (field / NOTE_FIELDS) % MELODY_NOTES;
  const u32 phase = field % NOTE_FIELDS;
  if (phase == NOTE_FIELDS - 1) {
    io_w16(SPU_KEY_OFF, 1);
  } else if (phase == 0 && kMelody[note] != 0) {
    voice_w(0, 0x4, kMelody[note]);
    io_w16(SPU_KEY_ON, 1);
  }
}
