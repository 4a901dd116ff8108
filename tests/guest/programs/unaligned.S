# LWL, LWR, SWL and SWR at every alignment (a nop follows each load: the
# instruction in its load delay slot would still see the old register).
# Loads merge into 0xAABBCCDD from the word 0x44332211; stores merge 0xAABBCCDD into a fresh 0x44332211.
# Results at 0x80100000: LWL 0..3, LWR 0..3, SWL 0..3, SWR 0..3, the LWL/LWR pair.
        .set    noreorder
        .set    noat
        .data
        .align  2
source: .word   0x44332211
pair:   .byte   0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80
target: .word   0
        .text
        .globl  main
main:
        move    $s7, $ra
        lui     $s0, 0x8010
        la      $s1, source
        li      $s2, 0xAABBCCDD
        li      $s3, 0x44332211
        la      $s4, target

        move    $t0, $s2
        lwl     $t0, 0($s1)
        nop
        sw      $t0, 0($s0)
        move    $t0, $s2
        lwl     $t0, 1($s1)
        nop
        sw      $t0, 4($s0)
        move    $t0, $s2
        lwl     $t0, 2($s1)
        nop
        sw      $t0, 8($s0)
        move    $t0, $s2
        lwl     $t0, 3($s1)
        nop
        sw      $t0, 12($s0)

        move    $t0, $s2
        lwr     $t0, 0($s1)
        nop
        sw      $t0, 16($s0)
        move    $t0, $s2
        lwr     $t0, 1($s1)
        nop
        sw      $t0, 20($s0)
        move    $t0, $s2
        lwr     $t0, 2($s1)
        nop
        sw      $t0, 24($s0)
        move    $t0, $s2
        lwr     $t0, 3($s1)
        nop
        sw      $t0, 28($s0)

        .irp    off, 0, 1, 2, 3
        sw      $s3, 0($s4)
        swl     $s2, \off($s4)
        lw      $t0, 0($s4)
        nop
        sw      $t0, 32+4*\off($s0)
        .endr

        .irp    off, 0, 1, 2, 3
        sw      $s3, 0($s4)
        swr     $s2, \off($s4)
        lw      $t0, 0($s4)
        nop
        sw      $t0, 48+4*\off($s0)
        .endr

        # The usual unaligned load of the word at pair + 1
        la      $t1, pair
        lwl     $t0, 4($t1)
        lwr     $t0, 1($t1)
        nop
        sw      $t0, 64($s0)

        move    $ra, $s7
        jr      $ra
        li      $v0, 0
