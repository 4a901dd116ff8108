# Branch delay slots: each case stores one word at 0x80100000 + 4 * case.
        .set    noreorder
        .set    noat
        .text
        .globl  main
main:
        move    $s7, $ra
        lui     $s0, 0x8010

        # 0: a taken branch runs its delay slot and skips the fall-through
        li      $t0, 0
        beq     $zero, $zero, 1f
        addiu   $t0, $t0, 1
        addiu   $t0, $t0, 100
1:      sw      $t0, 0($s0)

        # 1: a branch not taken runs its delay slot and falls through
        li      $t0, 0
        bne     $zero, $zero, 1f
        addiu   $t0, $t0, 1
        addiu   $t0, $t0, 10
1:      sw      $t0, 4($s0)

        # 2: JAL's delay slot sees the new link (stores link - return label = 0)
        jal     leaf
        move    $t1, $ra
2:      la      $t2, 2b
        subu    $t1, $t1, $t2
        sw      $t1, 8($s0)

        # 3: BLTZAL on r31 tests the old r31 (1: not taken) though the link is negative
        li      $ra, 1
        li      $t0, 0
        .word   0x07F00002              # bltzal $ra, 1f (the assembler refuses it)
        nop
6:      li      $t0, 7
1:      sw      $t0, 12($s0)
        # 4: ... and the link is written anyway (stores link - label = 0)
        la      $t2, 6b
        subu    $t1, $ra, $t2
        sw      $t1, 16($s0)

        # 5: BGEZAL on r31 tests the old r31 (1: taken) though the link is negative
        li      $ra, 1
        li      $t0, 5
        .word   0x07F10002              # bgezal $ra, 1f
        nop
        li      $t0, 9
1:      sw      $t0, 20($s0)

        # 6: JALR with rd = rs jumps to the old value and then links
        la      $t0, back_to_t0
        .word   0x01004009              # jalr $t0, $t0
        nop
4:      la      $t2, 4b
        subu    $t1, $t0, $t2
        sw      $t1, 24($s0)

        # 7: a branch in the delay slot of a branch not taken runs as an ordinary branch
        li      $t0, 0
        bne     $zero, $zero, 1f
        beq     $zero, $zero, 5f
        addiu   $t0, $t0, 3
        addiu   $t0, $t0, 50
1:      addiu   $t0, $t0, 60
5:      sw      $t0, 28($s0)

        # 8: a backward loop sums 1..10 with the add in the delay slot
        li      $t0, 10
        li      $t1, 0
1:      addiu   $t0, $t0, -1
        bne     $t0, $zero, 1b
        addu    $t1, $t1, $t0
        addiu   $t1, $t1, 10
        sw      $t1, 32($s0)

        # 9: JR whose delay slot overwrites the jump register still goes to the old value
        la      $t0, 1f
        jr      $t0
        li      $t0, 0x1234
        li      $t0, 0x5555
1:      sw      $t0, 36($s0)

        # 10: a taken branch whose delay slot stores
        li      $t0, 0xABCD
        b       1f
        sw      $t0, 40($s0)
        sw      $zero, 40($s0)
1:
        # 11: BLEZ / BGTZ / BLTZ / BGEZ on -1, 0 and 1 (bit per branch taken)
        li      $t3, 0
        li      $t0, -1
        jal     conditions
        nop
        sll     $t3, $t3, 4
        li      $t0, 0
        jal     conditions
        nop
        sll     $t3, $t3, 4
        li      $t0, 1
        jal     conditions
        nop
        sw      $t3, 44($s0)

        move    $ra, $s7
        jr      $ra
        li      $v0, 0

leaf:
        jr      $ra
        nop

back_to_t0:
        jr      $t0
        nop

# Sets bits 0..3 of t3 for BLEZ, BGTZ, BLTZ, BGEZ taken on t0.
conditions:
        blez    $t0, 1f
        nop
        b       2f
        nop
1:      ori     $t3, $t3, 1
2:      bgtz    $t0, 1f
        nop
        b       2f
        nop
1:      ori     $t3, $t3, 2
2:      bltz    $t0, 1f
        nop
        b       2f
        nop
1:      ori     $t3, $t3, 4
2:      bgez    $t0, 1f
        nop
        jr      $ra
        nop
1:      jr      $ra
        ori     $t3, $t3, 8
