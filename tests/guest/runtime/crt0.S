# Guest program entry: clears bss, calls main and returns its value in v0 to the
# caller's ra (the loader's return sentinel).
        .set    noreorder
        .section .text.start, "ax"
        .globl  _start
_start:
        addiu   $sp, $sp, -8
        sw      $ra, 4($sp)
        la      $gp, _gp
        la      $t0, __bss_start
        la      $t1, _end
1:      beq     $t0, $t1, 2f
        nop
        sw      $zero, 0($t0)
        b       1b
        addiu   $t0, $t0, 4
2:      jal     main
        nop
        lw      $ra, 4($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 8
