/* The console's DMA, root counter, bus and memory-control registers and its
   RAM mirrors as guest code sees them.
   Each function leaves what it read in `results`; the expected values follow
   from the console's register rules. */
#include "console_ports.h"

typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

#define IO32(a) (*(volatile u32*)(a))
#define IO16(a) (*(volatile u16*)(a))
#define IO8(a) (*(volatile u8*)(a))

u32 results[40];
volatile u32 ot[4];

static void spin(u32 n) {
  for (volatile u32 i = 0; i < n; ++i) {
  }
}

int main(void) { return 0; }

void dma_registers(void) {
  IO32(DPCR) = 0;
  IO32(DMA2_CHCR) = 0xFFFFFFFF;
  results[0] = IO32(DMA2_CHCR);
  IO32(DMA2_CHCR) = 0;
  IO32(DMA6_CHCR) = 0xFFFFFFFF;
  results[1] = IO32(DMA6_CHCR);
  IO32(DMA6_CHCR) = 0;
  results[2] = IO32(DMA6_CHCR);

  /* An ordering-table clear requested while channel 6 is disabled waits. */
  for (int i = 0; i < 4; ++i) ot[i] = 0x12345678;
  IO32(DICR) = 0x00400000; /* channel 6's flag enabled, master enable off */
  IO32(DMA6_MADR) = (u32)&ot[2];
  IO32(DMA6_BCR) = 3;
  IO32(DMA6_CHCR) = 0x11000000;
  results[3] = ot[2];
  results[4] = IO32(DMA6_CHCR);
  IO32(DPCR) = 0x08000000;
  results[5] = ot[2];
  results[6] = ot[1];
  results[7] = ot[0];
  results[8] = ot[3];
  results[9] = IO32(DMA6_CHCR);
  results[10] = IO32(DICR);
  IO32(DICR) = 0x40400000; /* writing 1 acknowledges the flag */
  results[11] = IO32(DICR);
  IO32(DICR) = 0;
}

void counter_registers(void) {
  IO32(RC_TARGET(0)) = 0x1234;
  IO32(RC_MODE(0)) = 0x0108; /* dot clock, reset after the target */
  results[0] = IO32(RC_TARGET(0));
  results[1] = IO32(RC_MODE(0));
  IO32(RC_TARGET(1)) = 0xABCD;
  IO32(RC_MODE(1)) = 0x0100; /* horizontal blanks */
  results[2] = IO32(RC_TARGET(1));
  results[3] = IO32(RC_MODE(1));

  /* Counter 2 in sync mode 0 is stopped: it keeps the written value. */
  IO32(RC_MODE(2)) = 0x0001;
  IO32(RC_VALUE(2)) = 0x42;
  spin(200);
  results[4] = IO32(RC_VALUE(2));

  /* Reset after target 10: the count never passes 10, the reached-target flag
     shows once and a read clears it. */
  IO32(RC_TARGET(2)) = 10;
  IO32(RC_MODE(2)) = 0x0008;
  spin(200);
  results[5] = IO32(RC_VALUE(2)) <= 10;
  results[6] = IO32(RC_MODE(2));
  results[7] = IO32(RC_MODE(2));

  /* The target interrupt, repeated, as a pulse: I_STAT bit 6 latches, bit 10 reads 1. */
  IO32(I_STAT) = ~0x40u;
  IO32(RC_TARGET(2)) = 50;
  IO32(RC_MODE(2)) = 0x0058;
  spin(200);
  results[8] = IO32(I_STAT) & 0x40;
  results[9] = IO32(RC_MODE(2));

  /* One-shot toggle: bit 10 flips to 0 at the first target and stays there. */
  IO32(I_STAT) = ~0x40u;
  IO32(RC_MODE(2)) = 0x0098;
  spin(200);
  results[10] = IO32(I_STAT) & 0x40;
  results[11] = IO32(RC_MODE(2));

  /* Without the interrupt enables the line stays quiet. */
  IO32(I_STAT) = ~0x40u;
  IO32(RC_MODE(2)) = 0x0008;
  spin(200);
  results[12] = IO32(I_STAT) & 0x40;
  IO32(RC_MODE(2)) = 0;
}

void bus_regions(void) {
  results[0] = IO32(0x1F000000);                       /* expansion 1 */
  results[1] = (u32)(int)*(volatile signed char*)0x1F000005;
  results[2] = IO16(0x1FA00002);                       /* expansion 3 */
  IO32(0x1F000000) = 0;
  results[3] = IO32(0x1F000000);
  results[4] = IO8(0x1F802021);                        /* expansion 2 */
  results[5] = IO32(0x9F7FFFFC);                       /* the last word of expansion 1, through KSEG0 */
  const u32 rom = IO32(0xBFC00000);
  IO32(0xBFC00000) = ~rom;
  results[6] = IO32(0xBFC00000) == rom;                /* the BIOS ROM takes no store */
}

/* The memory-control registers as the BIOS leaves them (0-10), after a write of
   all ones (11-21) and of zero (22-32); then put back, and a byte and a
   halfword access (33, 34). */
static const u32 memory_ports[11] = {MEM_EXP1_BASE, MEM_EXP2_BASE, MEM_EXP1_DELAY, MEM_EXP3_DELAY,
                                     MEM_BIOS_DELAY, MEM_SPU_DELAY, MEM_CD_DELAY, MEM_EXP2_DELAY,
                                     MEM_COM_DELAY, RAM_SIZE, CACHE_CONTROL};

void memory_control(void) {
  u32 start[11];
  for (int i = 0; i < 11; ++i) results[i] = start[i] = IO32(memory_ports[i]);
  for (int i = 0; i < 11; ++i) IO32(memory_ports[i]) = 0xFFFFFFFF;
  for (int i = 0; i < 11; ++i) results[11 + i] = IO32(memory_ports[i]);
  for (int i = 0; i < 11; ++i) IO32(memory_ports[i]) = 0;
  for (int i = 0; i < 11; ++i) results[22 + i] = IO32(memory_ports[i]);
  for (int i = 0; i < 11; ++i) IO32(memory_ports[i]) = start[i];
  IO8(RAM_SIZE + 1) = 0x12;
  results[33] = IO32(RAM_SIZE);
  results[34] = IO16(MEM_COM_DELAY + 2);
  IO32(RAM_SIZE) = start[9];
}

/* The 2 MiB of RAM answer four times through the first 8 MiB, in KUSEG, KSEG0
   and KSEG1: what goes in through one mirror reads back through the others. */
volatile u32 mirror_word;

void ram_mirror(void) {
  const u32 at = (u32)&mirror_word & 0x1FFFFF;
  mirror_word = 0;
  IO32(0x80000000 + 0x200000 + at) = 0x11111111;
  results[0] = mirror_word;
  IO32(0x00600000 + at) = 0x22222222;
  results[1] = IO32(0x80000000 + at);
  IO32(0xA0400000 + at) = 0x33333333;
  results[2] = IO32(0x00200000 + at);
  IO8(0x80600000 + at + 1) = 0x44;
  results[3] = IO8(0xA0000000 + at + 1);
  results[4] = mirror_word;
}
