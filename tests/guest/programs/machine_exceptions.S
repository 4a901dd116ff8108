# Coprocessor and reserved instructions and bus errors reach the guest's own
# handler at the general exception vector. The handler logs Cause, EPC and SR
# for each exception in exc_log (a count, then 16-byte entries) and resumes
# after the instruction, or after the branch whose delay slot held it; after
# an instruction bus error it returns to ra.
        .set    noreorder
        .set    noat
        .text

        .globl  install_handler
install_handler:
        la      $t0, exc_handler
        srl     $t0, $t0, 2
        lui     $t1, 0x03FF
        ori     $t1, $t1, 0xFFFF
        and     $t0, $t0, $t1
        lui     $t1, 0x0800             # j exc_handler
        or      $t0, $t0, $t1
        lui     $t2, 0x8000
        sw      $t0, 0x80($t2)
        jr      $ra
        sw      $zero, 0x84($t2)        # its delay slot: nop

exc_handler:
        la      $k0, exc_log
        lw      $k1, 0($k0)
        nop
        addiu   $k1, $k1, 1
        sw      $k1, 0($k0)
        sll     $k1, $k1, 4
        addu    $k1, $k1, $k0
        mfc0    $k0, $13
        nop
        sw      $k0, 0($k1)
        mfc0    $k0, $14
        nop
        sw      $k0, 4($k1)
        mfc0    $k0, $12
        nop
        sw      $k0, 8($k1)
        mfc0    $k0, $13
        mfc0    $k1, $14
        nop
        andi    $k0, $k0, 0x7C
        xori    $k0, $k0, 0x18          # ExcCode 6: a fetch nothing answered
        beq     $k0, $zero, 2f
        nop
        mfc0    $k0, $13
        nop
        bgez    $k0, 1f
        addiu   $k1, $k1, 4
        addiu   $k1, $k1, 4
1:      jr      $k1
        rfe
2:      jr      $ra                     # back to the caller that jumped there
        rfe

#define CASE(name, opword)                \
        .globl  name;                   \
name:   li      $t0, 0x40000004;        \
        mtc0    $t0, $12;               \
        nop;                            \
        .globl  name##_at;              \
name##_at:                              \
        .word   opword;                 \
        mfc0    $v0, $12;               \
        nop;                            \
        jr      $ra;                    \
        nop

CASE(op_cop1, 0x44000000)               # mfc1 $0, $f0
CASE(op_cop3, 0x4C000000)               # mfc3 $0, $0
CASE(op_reserved, 0x7C000000)           # primary opcode 0x1F
CASE(op_lwc1, 0xC4000000)               # lwc1 $f0, 0($0)
CASE(op_swc3, 0xEC000000)               # swc3 $0, 0($0)
CASE(op_special_reserved, 0x00000001)   # SPECIAL function 0x01
CASE(op_meta_reserved, 0x64000000)      # primary opcode 0x19
CASE(op_lwc0, 0xC0030000)               # lwc0 $3, 0($0): kernel mode, CU0 clear
CASE(op_swc0, 0xE0030000)               # swc0 $3, 0($0)

        .globl  op_swc0_in_delay_slot
op_swc0_in_delay_slot:
        li      $t0, 0x40000004
        mtc0    $t0, $12
        nop
        .globl  op_swc0_in_delay_slot_branch
op_swc0_in_delay_slot_branch:
        bne     $t0, $zero, 1f
        .word   0xE0030000              # swc0 $3, 0($0)
1:      mfc0    $v0, $12
        nop
        jr      $ra
        nop

# With CU0 set LWC0 and SWC0 pass without touching memory or registers: a0
# points at a word, v1 holds 0x5555. lwc0 $3, 0($a0) then swc0 $3, 0($a0);
# then both again in the delay slots of a taken branch and of a jal whose
# link must land. Answers v0 = 7 when the run came through the taken paths.
        .globl  lwc0_swc0_usable
lwc0_swc0_usable:
        li      $t0, 0x10000000
        mtc0    $t0, $12
        nop
        li      $v1, 0x5555
        .word   0xC0830000              # lwc0 $3, 0($a0)
        .word   0xE0830000              # swc0 $3, 0($a0)
        li      $v0, 1
        bne     $t0, $zero, 1f
        .word   0xC0830000              # lwc0 in a delay slot: the branch is taken
        li      $v0, 0x99
1:      move    $t1, $ra
        jal     2f
        .word   0xE0830000              # swc0 in a jal's delay slot
        .globl  lwc0_swc0_link
lwc0_swc0_link:
        li      $v0, 0x98               # the link names this; 2: skips it
2:      move    $t2, $ra
        move    $ra, $t1
        mtc0    $zero, $12
        addiu   $v0, $v0, 6
        jr      $ra
        move    $a1, $t2

        .globl  op_swc3_in_delay_slot
op_swc3_in_delay_slot:
        li      $t0, 0x40000004
        mtc0    $t0, $12
        nop
        .globl  op_swc3_in_delay_slot_branch
op_swc3_in_delay_slot_branch:
        bne     $t0, $zero, 1f
        .word   0xEC000000              # swc3 $0, 0($0)
1:      mfc0    $v0, $12
        nop
        jr      $ra
        nop

        .globl  op_cop1_delay_slot
op_cop1_delay_slot:
        li      $t0, 0x40000004
        mtc0    $t0, $12
        nop
        .globl  op_cop1_delay_slot_branch
op_cop1_delay_slot_branch:
        beq     $zero, $zero, 1f
        .word   0x44000000
1:      mfc0    $v0, $12
        nop
        jr      $ra
        nop

# With CU1 set the coprocessor counts as usable; the console has none, so
# nothing happens and the next instruction runs.
        .globl  op_cop1_usable
op_cop1_usable:
        li      $t0, 0x60000000
        mtc0    $t0, $12
        nop
        .word   0x44000000
        li      $v0, 7
        mtc0    $zero, $12
        jr      $ra
        nop

# Loads and stores where nothing on the bus answers (past the 8 MiB RAM window,
# below expansion region 1): a data bus error. v1 starts at 0x5555, which a
# load that raised one leaves as it was.
#define BUS_CASE(name, address, op)       \
        .globl  name;                   \
name:   li      $t0, 0x40000004;        \
        mtc0    $t0, $12;               \
        nop;                            \
        li      $t0, address;           \
        li      $v1, 0x5555;            \
        .globl  name##_at;              \
name##_at:                              \
        op      $v1, 0($t0);            \
        nop;                            \
        mfc0    $v0, $12;               \
        nop;                            \
        jr      $ra;                    \
        nop

BUS_CASE(bus_lw, 0x00800000, lw)
BUS_CASE(bus_sw, 0x00800000, sw)
BUS_CASE(bus_lb_kseg1, 0xA0800000, lb)
BUS_CASE(bus_sh_kseg0, 0x8F000000, sh)
BUS_CASE(bus_lw_below_expansion, 0x1EFFFFFC, lw)
BUS_CASE(bus_lwl, 0x00C00003, lwl)

        .globl  bus_lw_in_delay_slot
bus_lw_in_delay_slot:
        li      $t0, 0x40000004
        mtc0    $t0, $12
        nop
        li      $t0, 0x00800000
        li      $v1, 0x5555
        .globl  bus_lw_in_delay_slot_branch
bus_lw_in_delay_slot_branch:
        bne     $t0, $zero, 1f
        lw      $v1, 0($t0)
        nop
1:      mfc0    $v0, $12
        nop
        jr      $ra
        nop

# A jump to a0, where nothing answers the fetch: an instruction bus error at
# a0; the handler comes back to the jump's return address.
        .globl  bus_jump
bus_jump:
        li      $t0, 0x40000004
        mtc0    $t0, $12
        nop
        addiu   $sp, $sp, -8
        sw      $ra, 0($sp)
        jalr    $a0
        nop
        lw      $ra, 0($sp)
        addiu   $sp, $sp, 8
        mfc0    $v0, $12
        nop
        jr      $ra
        nop

        .bss
        .globl  exc_log
        .align  4
exc_log:
        .space  16 * 16
