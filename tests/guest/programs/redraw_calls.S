# Guest routines a redraw sandbox runs: stores, a device write, a spin, GTE and
# critical-section changes, and a straight run cut into blocks for skips.
        .set    noreorder
        .set    noat
        .text

        .globl  main
main:
        jr      $ra
        move    $v0, $zero

# Stores a1 and then a1 + 1 to the word at a0.
        .globl  store_twice
store_twice:
        sw      $a1, 0($a0)
        addiu   $a1, $a1, 1
        sw      $a1, 0($a0)
        jr      $ra
        move    $v0, $a1

# Stores a1 to the word at a0, then writes a0 to GP0.
        .globl  store_then_gp0
store_then_gp0:
        sw      $a1, 0($a0)
        lui     $t0, 0x1F80
        sw      $a0, 0x1810($t0)
        jr      $ra
        nop

# Writes a0 to the SPU main volume.
        .globl  write_spu
write_spu:
        lui     $t0, 0x1F80
        sh      $a0, 0x1D80($t0)
        jr      $ra
        nop

# Never returns.
        .globl  spin_forever
spin_forever:
        addiu   $t0, $t0, 1
        b       spin_forever
        nop

# Scribbles over registers, the GTE's rotation and translation, and enters a
# critical section (syscall 1).
        .globl  scribble_state
scribble_state:
        li      $t0, 0x12345678
        ctc2    $t0, $0
        ctc2    $t0, $5
        move    $s0, $t0
        move    $s7, $t0
        mthi    $t0
        mtlo    $t0
        li      $a0, 1
        syscall
        sw      $t0, 0($a1)
        jr      $ra
        nop

# From skip_entry to skip_done, each label the start of a block: stores a1 to
# a0 + 0, a0 + 4 and a0 + 8 on the way.
        .globl  skip_entry
skip_entry:
        sw      $a1, 0($a0)
        j       skip_at
        nop
        .globl  skip_at
skip_at:
        sw      $a1, 4($a0)
        j       skip_resume
        nop
        .globl  skip_resume
skip_resume:
        sw      $a1, 8($a0)
        j       skip_done
        addiu   $sp, $sp, -16
        .globl  skip_done
skip_done:
        jr      $ra
        nop

# Stores a1 to a0 + 0, calls call_skipped (which would store to a0 + 4), then
# stores a1 to a0 + 8 and goes to call_done.
        .globl  call_entry
call_entry:
        sw      $a1, 0($a0)
        jal     call_skipped
        nop
        sw      $a1, 8($a0)
        j       call_done
        nop
        .globl  call_skipped
call_skipped:
        sw      $a1, 4($a0)
        jr      $ra
        nop
        .globl  call_done
call_done:
        jr      $ra
        nop
