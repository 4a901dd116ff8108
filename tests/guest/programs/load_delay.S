# Load delays: each case stores one word at 0x80100000 + 4 * case.
        .set    noreorder
        .set    noat
        .data
        .align  2
value:  .word   77
cell:   .word   33
target: .word   0
        .text
        .globl  main
main:
        move    $s7, $ra
        lui     $s0, 0x8010
        la      $s1, value

        # 0, 1: the instruction after a load sees the old value; the load then lands
        li      $t0, 5
        lw      $t0, 0($s1)
        addu    $t1, $t0, $zero
        sw      $t1, 0($s0)
        sw      $t0, 4($s0)

        # 2: one instruction later the loaded value is there
        li      $t0, 5
        lw      $t0, 0($s1)
        nop
        addu    $t1, $t0, $zero
        sw      $t1, 8($s0)

        # 3: a load in a taken branch's delay slot: the target's first instruction sees the old value
        li      $v0, 5
        b       1f
        lw      $v0, 0($s1)
        nop
1:      addu    $v1, $v0, $zero
        sw      $v1, 12($s0)
        # 4: ... and the next one the loaded value
        sw      $v0, 16($s0)

        # 5: the same through a jump whose target does not read the register
        li      $v0, 5
        j       1f
        lw      $v0, 0($s1)
        nop
1:      addiu   $t2, $zero, 1
        addu    $v1, $v0, $zero
        sw      $v1, 20($s0)

        # 6: the target's first instruction is a branch on the loaded register: it tests the old value
        li      $t0, 0
        li      $t3, 1
        b       1f
        lw      $t0, 0($s1)
1:      beq     $t0, $zero, 2f
        addiu   $t3, $t3, 10
        li      $t3, 99
2:      sll     $t3, $t3, 8
        or      $t3, $t3, $t0
        sw      $t3, 24($s0)

        # 7: a load whose base the target's first instruction changes uses the old base
        li      $t0, 5
        move    $t1, $s1
        b       1f
        lw      $t0, 0($t1)
1:      addu    $t1, $t0, $zero
        sw      $t1, 28($s0)
        sw      $t0, 32($s0)

        # 9: the instruction after a load reads and writes its register: its write stands
        li      $t0, 5
        lw      $t0, 0($s1)
        addiu   $t0, $t0, 1
        sw      $t0, 36($s0)

        # 10: ... only writes it: its write stands
        li      $t0, 5
        lw      $t0, 0($s1)
        li      $t0, 9
        sw      $t0, 40($s0)

        # 11: ... the loaded register is the load's base too
        move    $t0, $s1
        lw      $t0, 0($t0)
        subu    $t0, $t0, $s1
        sw      $t0, 44($s0)

        # 12: a load in a taken branch's delay slot whose target reads and writes its register
        li      $v0, 5
        b       1f
        lw      $v0, 0($s1)
        nop
1:      addiu   $v0, $v0, 1
        sw      $v0, 48($s0)

        # 13, 14: ... whose target stores the register over the loaded word: the load
        # reads the word first, the store writes the old register
        li      $t0, 5
        la      $a0, cell
        b       1f
        lw      $t0, 0($a0)
        nop
1:      sw      $t0, 0($a0)
        sw      $t0, 52($s0)
        lw      $t1, 0($a0)
        nop
        sw      $t1, 56($s0)

        # 15, 16: the instruction after a load only reads its register, and rewrites the load's base
        li      $t0, 5
        move    $t1, $s1
        lw      $t0, 0($t1)
        addiu   $t1, $t0, 100
        sw      $t1, 60($s0)
        sw      $t0, 64($s0)

        # 17, 18: ... is a store of the register, and a load based on it
        li      $t0, 5
        move    $t1, $s1
        la      $a0, cell
        lw      $t0, 0($t1)
        sw      $t0, 0($a0)
        lw      $t2, 0($a0)
        nop
        sw      $t2, 68($s0)
        move    $t0, $s1
        lw      $t0, 0($t0)
        lw      $t3, 0($t0)
        nop
        sw      $t3, 72($s0)

        # 19: a load in the delay slot of a branch never taken (t4 = 1 is known): the
        # next instruction sees the old value
        li      $v0, 5
        li      $t4, 1
        beq     $t4, $zero, 1f
        lw      $v0, 0($s1)
        addu    $v1, $v0, $zero
1:      sw      $v1, 76($s0)
        # 20: ... and the value is there after it
        sw      $v0, 80($s0)

        # 21: the same with a condition only known at run time (t4 = 77), the next
        # instruction reading and writing the register: its write stands
        lw      $t4, 0($s1)
        li      $v0, 5
        beq     $t4, $zero, 1f
        lw      $v0, 0($s1)
        addiu   $v0, $v0, 1
1:      sw      $v0, 84($s0)

        # 22: ... the next instruction only reads it: the old value
        li      $v0, 5
        beq     $t4, $zero, 1f
        lw      $v0, 0($s1)
        addu    $v1, $v0, $zero
1:      sw      $v1, 88($s0)

        # 23: a branch right after a load tests the old value (t0 = 0, loaded 77)...
        li      $t0, 0
        li      $t3, 1
        lw      $t0, 0($s1)
        beq     $t0, $zero, 1f
        # 24: ... and its delay slot sees the loaded one
        sw      $t0, 96($s0)
        li      $t3, 2
1:      sw      $t3, 92($s0)

        # 25: a register jump right after a load goes to the old address
        la      $t0, 2f
        la      $a0, target
        lw      $t0, 0($a0)
        jr      $t0
        nop
        li      $t3, 3
        b       3f
        nop
2:      li      $t3, 4
3:      sw      $t3, 100($s0)

        move    $ra, $s7
        jr      $ra
        li      $v0, 0
