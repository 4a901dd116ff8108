# MULT, MULTU, DIV and DIVU over a table of operand pairs. For each pair the
# results are LO and HI of MULT, MULTU, DIV and DIVU (eight words) at
# 0x80100000 + 32 * pair.
        .set    noreorder
        .set    noat
        .data
        .align  2
        .globl  muldiv_pairs
muldiv_pairs:
        .word   0, 0
        .word   5, 0
        .word   -5, 0
        .word   0x80000000, -1
        .word   0x80000000, 1
        .word   7, -2
        .word   -7, 2
        .word   0xFFFFFFFF, 0xFFFFFFFF
        .word   0x7FFFFFFF, 0x7FFFFFFF
        .word   0x80000000, 0x80000000
        .word   12345678, 1000
        .word   1, 0xFFFFFFFF
        .word   -1, 0
        .word   0xFFFFFFF0, 3
muldiv_end:
        .text
        .globl  main
main:
        lui     $s0, 0x8010
        la      $s1, muldiv_pairs
        la      $s2, muldiv_end
1:      lw      $t0, 0($s1)
        lw      $t1, 4($s1)
        nop
        mult    $t0, $t1
        mflo    $t2
        mfhi    $t3
        sw      $t2, 0($s0)
        sw      $t3, 4($s0)
        multu   $t0, $t1
        mflo    $t2
        mfhi    $t3
        sw      $t2, 8($s0)
        sw      $t3, 12($s0)
        div     $zero, $t0, $t1
        mflo    $t2
        mfhi    $t3
        sw      $t2, 16($s0)
        sw      $t3, 20($s0)
        divu    $zero, $t0, $t1
        mflo    $t2
        mfhi    $t3
        sw      $t2, 24($s0)
        sw      $t3, 28($s0)
        addiu   $s1, $s1, 8
        bne     $s1, $s2, 1b
        addiu   $s0, $s0, 32
        jr      $ra
        li      $v0, 0
