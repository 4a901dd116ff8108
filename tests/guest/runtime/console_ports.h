/* The console's port addresses and the port accessors, for every guest program
   (the demo and the test programs): each address is written here once. */
#ifndef GUEST_CONSOLE_PORTS_H
#define GUEST_CONSOLE_PORTS_H

enum {
  /* Memory control: expansion bases, delay/size registers, RAM size. */
  MEM_EXP1_BASE = 0x1F801000,
  MEM_EXP2_BASE = 0x1F801004,
  MEM_EXP1_DELAY = 0x1F801008,
  MEM_EXP3_DELAY = 0x1F80100C,
  MEM_BIOS_DELAY = 0x1F801010,
  MEM_SPU_DELAY = 0x1F801014,
  MEM_CD_DELAY = 0x1F801018,
  MEM_EXP2_DELAY = 0x1F80101C,
  MEM_COM_DELAY = 0x1F801020,
  RAM_SIZE = 0x1F801060,

  SIO_DATA = 0x1F801040,
  SIO_STAT = 0x1F801044,
  SIO_MODE = 0x1F801048,
  SIO_CTRL = 0x1F80104A,
  SIO_BAUD = 0x1F80104E,

  I_STAT = 0x1F801070,
  I_MASK = 0x1F801074,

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
  DICR = 0x1F8010F4,

  /* The CD controller's four registers, banked by the index register. */
  CD_INDEX = 0x1F801800,
  CD_1 = 0x1F801801,
  CD_2 = 0x1F801802,
  CD_3 = 0x1F801803,

  GP0 = 0x1F801810,
  GP1 = 0x1F801814,
  MDEC_DATA = 0x1F801820,
  MDEC_CONTROL = 0x1F801824,

  /* The sound chip: voice n's registers at SPU_BASE + 16 * n, then these. */
  SPU_BASE = 0x1F801C00,
  SPU_MAIN_VOL_L = SPU_BASE + 0x180,
  SPU_MAIN_VOL_R = SPU_BASE + 0x182,
  SPU_KEY_ON = SPU_BASE + 0x188,
  SPU_KEY_OFF = SPU_BASE + 0x18C,
  SPU_TRANSFER_ADDRESS = SPU_BASE + 0x1A6,
  SPU_FIFO = SPU_BASE + 0x1A8,
  SPU_CONTROL = SPU_BASE + 0x1AA,
  SPU_TRANSFER_CONTROL = SPU_BASE + 0x1AC,
  SPU_STATUS = SPU_BASE + 0x1AE,
  SPU_CD_VOL_L = SPU_BASE + 0x1B0,
  SPU_CD_VOL_R = SPU_BASE + 0x1B2,
};

/* Root counter n's value, mode and target. */
#define RC_VALUE(n) (0x1F801100 + 16 * (n))
#define RC_MODE(n) (0x1F801104 + 16 * (n))
#define RC_TARGET(n) (0x1F801108 + 16 * (n))

/* The cache control word, in KSEG2 (past an int enumerator's range). */
#define CACHE_CONTROL 0xFFFE0130u

static inline void io_w32(unsigned int address, unsigned int value) { *(volatile unsigned int*)address = value; }
static inline unsigned int io_r32(unsigned int address) { return *(volatile unsigned int*)address; }
static inline void io_w16(unsigned int address, unsigned int value) {
  *(volatile unsigned short*)address = (unsigned short)value;
}
static inline unsigned int io_r16(unsigned int address) { return *(volatile unsigned short*)address; }
static inline void io_w8(unsigned int address, unsigned int value) {
  *(volatile unsigned char*)address = (unsigned char)value;
}
static inline unsigned int io_r8(unsigned int address) { return *(volatile unsigned char*)address; }

#endif
