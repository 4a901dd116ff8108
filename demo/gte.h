/* The geometry coprocessor, by its registers and command words. The two
   instructions after a register load and the one after a read are kept free, as
   the R3000 needs. */
#ifndef DEMO_GTE_H
#define DEMO_GTE_H

#include "hw.h"

#define GTE_CTC(reg, value) __asm__ volatile("ctc2 %0, $" #reg "\n\tnop\n\tnop" : : "r"(value))
#define GTE_MTC(reg, value) __asm__ volatile("mtc2 %0, $" #reg "\n\tnop\n\tnop" : : "r"(value))
#define GTE_MFC(reg, out) __asm__ volatile("mfc2 %0, $" #reg "\n\tnop" : "=r"(out))
#define GTE_CMD(word) __asm__ volatile("nop\n\tnop\n\t.word " #word "\n\tnop\n\tnop" : : : "memory")

#define GTE_RTPS() GTE_CMD(0x4A180001)
#define GTE_RTPT() GTE_CMD(0x4A280030)
#define GTE_NCLIP() GTE_CMD(0x4B400006)
#define GTE_AVSZ4() GTE_CMD(0x4B68002E)

typedef struct {
  s16 x, y, z;
} Vec3;

static inline u32 gte_pack(s32 lo, s32 hi) { return ((u32)hi << 16) | ((u32)lo & 0xFFFF); }

/* Rotation (4.12), translation and the screen: centre (ox, oy), distance h. */
static inline void gte_set_matrix(const s32 m[9], s32 tx, s32 ty, s32 tz) {
  GTE_CTC(0, gte_pack(m[0], m[1]));
  GTE_CTC(1, gte_pack(m[2], m[3]));
  GTE_CTC(2, gte_pack(m[4], m[5]));
  GTE_CTC(3, gte_pack(m[6], m[7]));
  GTE_CTC(4, (u32)m[8] & 0xFFFF);
  GTE_CTC(5, tx);
  GTE_CTC(6, ty);
  GTE_CTC(7, tz);
}

static inline void gte_set_screen(s32 ox, s32 oy, s32 h) {
  GTE_CTC(24, (u32)ox << 16);
  GTE_CTC(25, (u32)oy << 16);
  GTE_CTC(26, h);
  GTE_CTC(30, 0x400); /* ZSF4: the average of four depths */
}

static inline void gte_load3(const Vec3* a, const Vec3* b, const Vec3* c) {
  GTE_MTC(0, gte_pack(a->x, a->y));
  GTE_MTC(1, a->z);
  GTE_MTC(2, gte_pack(b->x, b->y));
  GTE_MTC(3, b->z);
  GTE_MTC(4, gte_pack(c->x, c->y));
  GTE_MTC(5, c->z);
}

static inline void gte_load1(const Vec3* a) {
  GTE_MTC(0, gte_pack(a->x, a->y));
  GTE_MTC(1, a->z);
}

#endif
