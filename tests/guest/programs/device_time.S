# Root counter 2 read twice in one block, once from compiled code and once from
# a block that is never compiled (it stores over its own code). The counter
# values land in v0 and v1; the accesses are the 4th and 6th instruction.
        .set    noreorder
        .set    noat
        .data
        .align  2
pad:    .word   0
        .text

        .globl  rc2_twice
rc2_twice:
        lui     $t0, 0x1F80
        lui     $t2, %hi(pad)
        addiu   $t2, $t2, %lo(pad)
        lhu     $v0, 0x1120($t0)
        addiu   $t1, $zero, 1
        lhu     $v1, 0x1120($t0)
        sw      $zero, 0($t2)
        nop
        jr      $ra
        nop

        .globl  rc2_twice_interpreted
rc2_twice_interpreted:
        lui     $t0, 0x1F80
        lui     $t2, %hi(1f)
        addiu   $t2, $t2, %lo(1f)
        lhu     $v0, 0x1120($t0)
        addiu   $t1, $zero, 1
        lhu     $v1, 0x1120($t0)
        sw      $zero, 0($t2)
1:      nop
        jr      $ra
        nop

        .globl  main
main:
        jr      $ra
        move    $v0, $zero
