# Guest helpers in assembly: BIOS vector calls, exceptions, device accesses and
# jumps the compiler would not make.
        .set    noreorder
        .text

# A0 call 0x44 with a0 passed through.
        .globl  bios_a0_44
bios_a0_44:
        li      $t2, 0xA0
        jr      $t2
        li      $t1, 0x44

# An A0 call the BIOS does not have.
        .globl  bios_a0_3f
bios_a0_3f:
        li      $t2, 0xA0
        jr      $t2
        li      $t1, 0x3F

# Calls bios_a0_44 and adds one to its answer.
        .globl  call_bios
call_bios:
        addiu   $sp, $sp, -8
        sw      $ra, 4($sp)
        jal     bios_a0_44
        nop
        lw      $ra, 4($sp)
        addiu   $v0, $v0, 1
        jr      $ra
        addiu   $sp, $sp, 8

# SYSCALL with the function code in a0; returns 0x55 in v1.
        .globl  do_syscall
do_syscall:
        syscall
        li      $v1, 0x55
        jr      $ra
        nop

# BREAK with code 0x123.
        .globl  do_break
do_break:
        .word   (0x123 << 6) | 0x0D
        jr      $ra
        nop

# SYSCALL in a branch delay slot.
        .globl  delay_syscall
delay_syscall:
        jr      $ra
        syscall

# Reads I_STAT (a device read) after a few instructions.
        .globl  read_istat
read_istat:
        li      $t1, 1
        addiu   $t1, $t1, 1
        addiu   $t1, $t1, 1
        lui     $t0, 0x1F80
        lw      $v0, 0x1070($t0)
        lw      $v1, 0x1070($t0)
        jr      $ra
        nop

# Writes a0 to the SPU main volume (a device write), then returns a0 + 1.
        .globl  write_spu
write_spu:
        lui     $t0, 0x1F80
        sh      $a0, 0x1D80($t0)
        jr      $ra
        addiu   $v0, $a0, 1

# Reads I_STAT a0 times.
        .globl  read_istat_n
read_istat_n:
        lui     $t0, 0x1F80
1:      lw      $v0, 0x1070($t0)
        addiu   $a0, $a0, -1
        bnez    $a0, 1b
        nop
        jr      $ra
        nop

# Jumps to an address that is not word-aligned.
        .globl  jump_unaligned
jump_unaligned:
        la      $t0, jump_unaligned
        addiu   $t0, $t0, 2
        jr      $t0
        nop

# Jumps to a0 and never returns here.
        .globl  jump_to
jump_to:
        jr      $a0
        nop

# Counts a1 down in blocks of its own, then writes a0 to the SPU main volume.
        .globl  spin_then_write
spin_then_write:
        j       2f
        nop
2:      addiu   $a1, $a1, -1
        bnez    $a1, 2b
        nop
        lui     $t0, 0x1F80
        sh      $a0, 0x1D80($t0)
        jr      $ra
        addiu   $v0, $a0, 1

# Writes a0 to the SPU main volume, then counts a1 down in blocks of its own.
        .globl  write_then_spin
write_then_spin:
        lui     $t0, 0x1F80
        sh      $a0, 0x1D80($t0)
        j       3f
        nop
3:      addiu   $a1, $a1, -1
        bnez    $a1, 3b
        nop
        jr      $ra
        addiu   $v0, $a0, 1

# One word store at its first instruction: mem[a0] = a1.
        .globl  store_word
store_word:
        sw      $a1, 0($a0)
        jr      $ra
        nop

# The same store in the return's delay slot, where the recompiler cannot watch it.
        .globl  store_word_in_slot
        .globl  store_word_in_slot_store
store_word_in_slot:
        jr      $ra
store_word_in_slot_store:
        sw      $a1, 0($a0)

# CTC2 of a0 to the GTE's TRZ.
        .globl  set_trz
set_trz:
        ctc2    $a0, $7
        jr      $ra
        nop

# v0 = the byte at a0, v1 = the word at a0.
        .globl  load_byte_and_word
load_byte_and_word:
        lb      $v0, 0($a0)
        lw      $v1, 0($a0)
        jr      $ra
        nop
