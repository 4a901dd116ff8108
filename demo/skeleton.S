# The title's routines at their places in the boot executable, as the skeleton
# has them: the SDK routines a runtime serves natively (each body answers 0 when
# nothing is bound), the frame's main loop and draw point, the projection routine
# and its call site, the frame-timing routine and its query, the DMA callback
# registration and the overlay loader's completion callback. Each sits in a section
# of its own that the linker script places (skeleton.h names the addresses).
        .set    noreorder
        .set    noat

# --- The skeleton's status block, first in the text. ---
        .section .status, "aw"
        .globl  demo_status
demo_status:
        .word   0, 0, 0, 0, 0, 0, 0, 0

# --- SDK routines served natively. ---
        .section .f_800750A8, "ax"
        .globl  GpuTimeoutArm
GpuTimeoutArm: jr      $ra
        move    $v0, $zero
        .section .f_800750DC, "ax"
        .globl  GpuTimeoutCheck
GpuTimeoutCheck: jr      $ra
        move    $v0, $zero
        .section .f_80075350, "ax"
        .globl  VSync
VSync: jr      $ra
        move    $v0, $zero
        .section .f_80076F10, "ax"
        .globl  CdRead
CdRead: jr      $ra
        move    $v0, $zero
        .section .f_800770AC, "ax"
        .globl  CdReadSync
CdReadSync: jr      $ra
        move    $v0, $zero
        .section .f_8007781C, "ax"
        .globl  SetGeomScreen
SetGeomScreen: jr      $ra
        move    $v0, $zero
        .section .f_8007782C, "ax"
        .globl  SetGeomOffset
SetGeomOffset: jr      $ra
        move    $v0, $zero
        .section .f_8007B6F0, "ax"
        .globl  CdSync
CdSync: jr      $ra
        move    $v0, $zero
        .section .f_8007BC38, "ax"
        .globl  CdControl
CdControl: jr      $ra
        move    $v0, $zero

# --- DMACallback(channel, callback): the SPU channel's callback into its word. ---
        .section .f_8008044C, "ax"
        .globl  DMACallback
DMACallback:
        li      $t0, 4
        bne     $a0, $t0, 1f
        lui     $t1, 0x8009
        sw      $a1, -0x34E8($t1)       # 0x8008CB18
1:      jr      $ra
        move    $v0, $zero

# --- The frame: the logic part from the top of the main loop to the draw point,
# then the draw part into VSync; the next frame starts at the top again. ---
        .section .f_8003CEB4, "ax"
        .globl  skeleton_main_loop
skeleton_main_loop:
        jal     frame_logic
        nop
        j       skeleton_draw_point
        nop

        .section .f_80035E70, "ax"
        .globl  skeleton_draw_point
skeleton_draw_point:
        jal     frame_draw
        nop
        jal     VSync
        move    $a0, $zero
        j       skeleton_main_loop
        nop

# --- The projection: SetGeomOffset(width / 2, height / 2) and SetGeomScreen(H) of
# the view descriptor in a0 (width, height at +0x20/+0x22, H at +0x18). ---
        .section .f_80042910, "ax"
        .globl  Projection
Projection:
        addiu   $sp, $sp, -24
        sw      $ra, 16($sp)
        sw      $s0, 20($sp)
        move    $s0, $a0
        lh      $a0, 0x20($s0)
        lh      $a1, 0x22($s0)
        sra     $a0, $a0, 1
        jal     SetGeomOffset
        sra     $a1, $a1, 1
        jal     SetGeomScreen
        lw      $a0, 0x18($s0)
        lw      $ra, 16($sp)
        lw      $s0, 20($sp)
        jr      $ra
        addiu   $sp, $sp, 24

# The state routine's call of the projection, for the view in a0.
        .section .f_8003BD20, "ax"
        .globl  set_projection
set_projection:
        addiu   $sp, $sp, -24
        sw      $ra, 16($sp)
        nop
        jal     Projection              # at 0x8003BD2C, returns to 0x8003BD34
        nop
        lw      $ra, 16($sp)
        nop                             # load delay
        jr      $ra
        addiu   $sp, $sp, 24

# --- Frame timing: the field counter of libetc. ---
        .section .f_8004B3A4, "ax"
        .globl  FrameTiming
FrameTiming:
        lui     $v0, 0x8009
        jr      $ra
        lw      $v0, -0x38AC($v0)       # 0x8008C754

        .section .f_8004B428, "ax"
        .globl  frame_timing_query
frame_timing_query:
        addiu   $sp, $sp, -24
        sw      $ra, 16($sp)
        jal     FrameTiming             # at 0x8004B430, returns to 0x8004B438
        nop
        lw      $ra, 16($sp)
        nop                             # load delay
        jr      $ra
        addiu   $sp, $sp, 24

# --- The overlay loader's completion callback: asks the image now at the load
# address for its entry index. ---
        .section .f_80032110, "ax"
        .globl  overlay_loaded
overlay_loaded:
        addiu   $sp, $sp, -24
        sw      $ra, 16($sp)
        jal     overlay_arrived
        nop
        lw      $ra, 16($sp)
        nop                             # load delay
        jr      $ra
        addiu   $sp, $sp, 24
