# The BIOS pad calls of the pad test program (B0:12 InitPad, 13 StartPad, 14 StopPad).
        .set    noreorder
        .text

#define BIOS(name, vector, number) \
        .globl  name;               \
name:   li      $t2, vector;        \
        jr      $t2;                \
        li      $t1, number

BIOS(bios_init_pad, 0xB0, 0x12)
BIOS(bios_start_pad, 0xB0, 0x13)
BIOS(bios_stop_pad, 0xB0, 0x14)
