# COP0 moves. Results at 0x80100000: status read back, cause after writing all
# ones, EPC after a write (read-only), register 3 read back, status after RFE,
# cause and status at the end.
        .set    noreorder
        .set    noat
        .text
        .globl  main
main:
        lui     $s0, 0x8010
        li      $t0, 0x40000000
        mtc0    $t0, $12
        mfc0    $t1, $12
        nop
        sw      $t1, 0($s0)
        li      $t0, -1
        mtc0    $t0, $13
        mfc0    $t1, $13
        nop
        sw      $t1, 4($s0)
        li      $t0, 0x1234
        mtc0    $t0, $14
        mfc0    $t1, $14
        nop
        sw      $t1, 8($s0)
        li      $t0, 0x80012340
        mtc0    $t0, $3
        mfc0    $t1, $3
        nop
        sw      $t1, 12($s0)
        li      $t0, 0x0C
        mtc0    $t0, $12
        rfe
        mfc0    $t1, $12
        nop
        sw      $t1, 16($s0)
        # Interrupts enabled with the software interrupt pending: the run stops to check.
        li      $t0, 0x301
        mtc0    $t0, $12
        nop
        mtc0    $zero, $12
        mtc0    $zero, $13
        mfc0    $t1, $13
        nop
        sw      $t1, 20($s0)
        mfc0    $t1, $12
        nop
        sw      $t1, 24($s0)
        jr      $ra
        li      $v0, 0
