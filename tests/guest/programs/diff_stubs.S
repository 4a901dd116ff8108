# The BIOS A0 call 0x44 (the test machine answers a0 * 2).
        .set noreorder
        .text
        .globl a0_double
a0_double:
        li    $t2, 0xA0
        jr    $t2
        li    $t1, 0x44
