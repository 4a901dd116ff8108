/* Console ports and the small helpers every part of the demo uses. */
#ifndef DEMO_HW_H
#define DEMO_HW_H

typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef short s16;
typedef signed char s8;
typedef unsigned char u8;

enum {
  GP0 = 0x1F801810,
  GP1 = 0x1F801814,
  DMA0_MADR = 0x1F801080,
  DMA0_BCR = 0x1F801084,
  DMA0_CHCR = 0x1F801088,
  DMA1_MADR = 0x1F801090,
  DMA1_BCR = 0x1F801094,
  DMA1_CHCR = 0x1F801098,
  DMA2_MADR = 0x1F8010A0,
  DMA2_BCR = 0x1F8010A4,
  DMA2_CHCR = 0x1F8010A8,
  DMA3_MADR = 0x1F8010B0,
  DMA3_BCR = 0x1F8010B4,
  DMA3_CHCR = 0x1F8010B8,
  DMA6_MADR = 0x1F8010E0,
  DMA6_BCR = 0x1F8010E4,
  DMA6_CHCR = 0x1F8010E8,
  DPCR = 0x1F8010F0,
  I_STAT = 0x1F801070,
  I_MASK = 0x1F801074,
  CD_INDEX = 0x1F801800,
  MDEC_DATA = 0x1F801820,
  MDEC_CONTROL = 0x1F801824,
  SIO_DATA = 0x1F801040,
  SIO_STAT = 0x1F801044,
  SIO_MODE = 0x1F801048,
  SIO_CTRL = 0x1F80104A,
  SIO_BAUD = 0x1F80104E,
  SPU_BASE = 0x1F801C00,
};

static inline void io_w32(u32 address, u32 value) { *(volatile u32*)address = value; }
static inline u32 io_r32(u32 address) { return *(volatile u32*)address; }
static inline void io_w16(u32 address, u32 value) { *(volatile u16*)address = (u16)value; }
static inline u32 io_r16(u32 address) { return *(volatile u16*)address; }
static inline void io_w8(u32 address, u32 value) { *(volatile u8*)address = (u8)value; }
static inline u32 io_r8(u32 address) { return *(volatile u8*)address; }

/* Sine of a 4096-step circle in 4.12 fixed point. */
s32 isin(s32 angle);
static inline s32 icos(s32 angle) { return isin(angle + 1024); }

#endif
