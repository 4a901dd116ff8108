# ADD, ADDI and SUB at their signed overflow edges. The results go to
# 0x80100000: the sums and differences, in order.
        .set    noreorder
        .set    noat
        .text
        .globl  main
main:
        lui     $s0, 0x8010
        li      $t0, 0x7FFFFFFF
        li      $t1, 1
        add     $t2, $t0, $t1
        sw      $t2, 0($s0)
        addi    $t2, $t0, 1
        sw      $t2, 4($s0)
        li      $t0, 0x80000000
        li      $t1, -1
        add     $t2, $t0, $t1
        sw      $t2, 8($s0)
        addi    $t2, $t0, -1
        sw      $t2, 12($s0)
        li      $t1, 1
        sub     $t2, $t0, $t1
        sw      $t2, 16($s0)
        li      $t0, 0x7FFFFFFF
        li      $t1, -1
        sub     $t2, $t0, $t1
        sw      $t2, 20($s0)
        # no overflow: ordinary values
        li      $t0, -3
        addi    $t2, $t0, 5
        sw      $t2, 24($s0)
        li      $t1, 10
        sub     $t2, $t0, $t1
        sw      $t2, 28($s0)
        jr      $ra
        li      $v0, 0
