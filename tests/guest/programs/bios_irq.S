# Interrupt code for bios_irq.c: chain verifiers and a handler that trashes every
# register it can, the custom exception exit's jump buffer and entry, and a DMA
# completion callback.
        .set    noreorder
        .set    noat
        .text

        .globl  verify_none
verify_none:
        jr      $ra
        move    $v0, $zero

        .globl  verify_five
verify_five:
        jr      $ra
        li      $v0, 5

# Records a0 and counts the call, then clobbers what interrupt code may clobber.
        .globl  chain_handler
chain_handler:
        la      $t0, handled_arg
        sw      $a0, 0($t0)
        la      $t0, handled_count
        lw      $t1, 0($t0)
        nop
        addiu   $t1, $t1, 1
        sw      $t1, 0($t0)
        li      $at, 0x11111111
        li      $v1, 0x33333333
        li      $a1, 0x55555555
        li      $s0, 0x16161616
        li      $s7, 0x23232323
        li      $gp, 0x28282828
        li      $fp, 0x30303030
        li      $k0, 0x26262626
        mthi    $at
        mtlo    $v1
        li      $t9, 0x25252525
        jr      $ra
        nop

# Entered with the buffer's context loaded and v0 = 1; leaves only through
# ReturnFromException.
        .globl  exit_entry
exit_entry:
        la      $t0, exit_count
        lw      $t1, 0($t0)
        nop
        addiu   $t1, $t1, 1
        sw      $t1, 0($t0)
        la      $t0, exit_v0
        sw      $v0, 0($t0)
        la      $t0, exit_sp
        sw      $sp, 0($t0)
        li      $s3, 0x77777777
        li      $t2, 0xB0
        jalr    $t2
        li      $t1, 0x17
        # Never reached: ReturnFromException does not come back.
        la      $t0, exit_count
        li      $t1, 0x666
        sw      $t1, 0($t0)
1:      b       1b
        nop

        .globl  dma_callback
dma_callback:
        la      $t0, dma_count
        lw      $t1, 0($t0)
        nop
        addiu   $t1, $t1, 1
        jr      $ra
        sw      $t1, 0($t0)

        .data
        .globl  exit_buf
exit_buf:
        .word   exit_entry          # ra
        .word   exit_stack + 256    # sp
        .word   0                   # fp
        .word   0, 0, 0, 0, 0, 0, 0, 0
        .word   0                   # gp
exit_stack:
        .space  256

        .text
# Interrupt code that never returns: its run ends on the budget.
        .globl  spin_forever
spin_forever:
1:      b       1b
        nop
