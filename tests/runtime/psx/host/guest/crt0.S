# The selector test titles' entry, at the place the title's header names: clears the BSS and runs
# main, which never returns.
        .set    noreorder
        .section .entry, "ax"
        .globl  _start
_start:
        la      $t0, __bss_start
        la      $t1, _end
1:      beq     $t0, $t1, 2f
        nop
        sw      $zero, 0($t0)
        b       1b
        addiu   $t0, $t0, 4
2:      jal     main
        nop
3:      b       3b
        nop
