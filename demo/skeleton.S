# The title's routines at their places in the boot executable, as the skeleton
# has them: the SDK routines a runtime serves natively (each body answers 0 when
# nothing is bound), the frame's main loop and draw point, the projection routine
# and its call site, the frame-timing routine and its query, the DMA callback
# registration and the overlay loader's completion callback. Each sits in a section
# of its own that the linker script places (skeleton.h names the addresses).
        .set    noreorder
        .set    noat

#include "demo_abi.h"

# --- The skeleton's status block, first in the text. ---
        .section .status, "aw"
        .globl  demo_status
demo_status:
        .word   0, 0, 0, 0, 0, 0, 0, 0
        .globl  demo_boot
demo_boot:
        .word   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0
        .globl  demo_control
demo_control:
        .word   0, 0
        .globl  demo_movie
demo_movie:
        .word   0, 0, 0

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
        .section .f_80076F40, "ax"
        .globl  MovieStart
MovieStart: jr      $ra
        move    $v0, $zero
        .section .f_80076F48, "ax"
        .globl  MovieVlc
MovieVlc: jr      $ra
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
        lui     $t2, %hi(demo_boot)
        addiu   $t2, $t2, %lo(demo_boot)
        lw      $t0, BOOT_STAGE($t2)
        nop
        sltiu   $t0, $t0, 4
        beqz    $t0, 1f
        nop
        j       state_zero
        nop
1:      lw      $t0, 48($t2)            # demo_control + 4, after the boot record: a shutdown asked for
        li      $t1, 1
        bne     $t0, $t1, 3f
        nop
        j       shutdown_call
        sw      $zero, 48($t2)
3:      lw      $t0, 0x188($gp)         # the scene word: a race runs its own frame
        li      $t1, 3
        bne     $t0, $t1, 2f
        nop
        j       race_call
        nop
2:      jal     frame_logic
        nop
        j       plain_draw
        nop

# --- The draw section of a race frame: from the draw point, with the draw context
# and the packet buffer in a0 and a1, the packets are linked into the ordering
# table; the chain goes to the GPU from 0x800377A4 to 0x800377C8 (an in-between
# replay leaves that stretch out), and the frame timing follows at 0x80037854, in
# the race frame that jumped here. ---
        .section .f_80035E70, "ax"
        .globl  skeleton_draw_point
skeleton_draw_point:
        jal     draw_section
        nop
        j       draw_submit
        nop

        .section .f_800377A4, "ax"
draw_submit:
        jal     frame_submit            # 0x800377A4
        nop
        nop
        nop
        nop
        nop
        nop
        nop
        nop
        j       race_frame_timing       # 0x800377C8
        nop

# The draw arguments from their words, for either frame.
        .section .text
draw_arguments:
        lui     $t0, 0x8009
        lw      $a0, -0x2D54($t0)       # 0x8008D2AC, the draw context
        jr      $ra
        lw      $a1, -0x2D50($t0)       # 0x8008D2B0, the packet buffer

# A frame outside the race draws, submits and waits in VSync, past the draw point.
plain_draw:
        jal     draw_arguments
        nop
        jal     draw_section
        nop
        jal     frame_submit
        nop
        jal     VSync
        move    $a0, $zero
        j       skeleton_main_loop
        nop

race_draw:
        jal     draw_arguments
        nop
        j       skeleton_draw_point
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

# --- The boot: the GPU and display setup, then three waits of state zero, one
# stage a frame from the top of the main loop, each run into VSync: the resource
# load, the resource pump and the startup audio. The stage word counts the stages
# begun. ---
        .section .text
state_zero:
        lui     $t2, %hi(demo_boot)
        addiu   $t2, $t2, %lo(demo_boot)
        lw      $t0, BOOT_STAGE($t2)
        li      $a0, 7
        addiu   $t1, $t0, 1
        sw      $t1, BOOT_STAGE($t2)
        bnez    $t0, 1f
        move    $a1, $zero
        j       stage_setup
        nop
1:      li      $t3, 1
        bne     $t0, $t3, 2f
        nop
        j       stage_load
        nop
2:      li      $t3, 2
        bne     $t0, $t3, 3f
        nop
        j       stage_pump
        nop
3:      j       stage_audio
        nop

# The GPU and display setup, each followed by its field wait's argument; the frame
# then waits in VSync.
        .section .f_8003C7C8, "ax"
stage_setup:
        nop
        nop
        jal     GpuSetup                # at 0x8003C7D0, returns to 0x8003C7D8
        nop
        move    $a0, $zero
        nop
        nop                             # 0x8003C7E0, after the GPU setup's wait
        jal     DisplaySetup            # at 0x8003C7E4, returns to 0x8003C7EC
        nop
        move    $a0, $zero
        nop
        j       boot_vsync              # 0x8003C7F4, after the display setup's wait
        nop

        .section .f_8003D7D8, "ax"
        .globl  GpuSetup
GpuSetup:
        li      $t0, BOOT_GPU_SETUP
        j       boot_count
        nop

        .section .f_800251AC, "ax"
        .globl  DisplaySetup
DisplaySetup:
        li      $t0, BOOT_DISPLAY_SETUP
        j       boot_count
        nop

        .section .f_8003C8B8, "ax"
stage_load:
        addiu   $sp, $sp, -24
        li      $t0, -1
        sw      $t0, 16($sp)            # the fifth argument: the state-zero wait
        lui     $a3, %hi(demo_boot)
        addiu   $a3, $a3, %lo(demo_boot)
        jal     ResourceLoad            # at 0x8003C8CC, returns to 0x8003C8D4
        move    $a2, $zero
        addiu   $sp, $sp, 24
        j       boot_vsync
        nop
boot_vsync:
        jal     VSync
        move    $a0, $zero
        j       skeleton_main_loop
        nop
        .org    0x3C
stage_pump:
        jal     ResourcePump            # at 0x8003C8F4, returns to 0x8003C8FC
        nop
        j       boot_vsync
        nop
        .org    0x8C
stage_audio:
        jal     StartupAudio            # at 0x8003C944, returns to 0x8003C94C
        nop
        j       boot_vsync
        nop

# ResourceLoad(a0 id, a1, a2 count, a3 record; fifth argument on the stack): sets the
# resource up, commits it and waits for it.
        .section .f_80031FDC, "ax"
        .globl  ResourceLoad
ResourceLoad:
        addiu   $sp, $sp, -72
        sw      $s1, 52($sp)
        lw      $s1, 88($sp)
        sw      $s0, 48($sp)
        move    $s0, $a0
        sw      $s2, 56($sp)
        move    $s2, $a1
        sw      $s4, 64($sp)
        move    $s4, $a2
        sw      $s3, 60($sp)
        move    $s3, $a3
        bnez    $s4, 1f
        sw      $ra, 68($sp)
        jal     ResourcePrepare         # returns to 0x80032018
        nop
1:      li      $v0, -2
        nop
        nop
        move    $a0, $s0
        li      $a1, 3
        move    $a2, $s2
        move    $a3, $s4
        li      $v0, 3
        sw      $s0, 24($sp)
        sh      $zero, 28($sp)
        sh      $v0, 30($sp)
        sw      $a2, 32($sp)
        sw      $s3, 16($sp)
        jal     ResourceSetup           # returns to 0x80032054
        sw      $zero, 20($sp)
        sw      $v0, 36($sp)
        lw      $v0, 0($s3)
        addiu   $a0, $sp, 24
        sw      $zero, 44($sp)
        jal     ResourceCommit          # returns to 0x8003206C
        sw      $v0, 40($sp)
        jal     ResourceWait            # returns to 0x80032074, the suffix
        li      $a0, 2
        lw      $ra, 68($sp)
        lw      $s4, 64($sp)
        lw      $s3, 60($sp)
        lw      $s2, 56($sp)
        lw      $s1, 52($sp)
        lw      $s0, 48($sp)
        jr      $ra
        addiu   $sp, $sp, 72

        .section .f_80032100, "ax"
        .globl  ResourceWait
ResourceWait:
        jr      $ra
        nop

# The resource helpers count their calls in the boot record (skeleton.h).
        .section .f_8003E978, "ax"
        .globl  ResourcePrepare
ResourcePrepare:
        li      $t0, BOOT_PREPARED
        j       boot_count
        nop

        .section .f_800321B4, "ax"
        .globl  ResourceSetup
ResourceSetup:
        li      $t0, BOOT_SET_UP
        j       boot_count
        li      $v0, 0x55

        .section .f_80031EE4, "ax"
        .globl  ResourceCommit
ResourceCommit:
        li      $t0, BOOT_COMMITTED
        j       boot_count
        nop

# ResourcePump(): begins the pump, polls the resources until they are in, commits
# them and polls the commit until it is done.
        .section .f_8002DD24, "ax"
        .globl  ResourcePump
ResourcePump:
        addiu   $sp, $sp, -32
        sw      $ra, 24($sp)
        sb      $zero, 0x8C8($gp)
        addiu   $a1, $sp, 16
        jal     PumpBegin               # returns to 0x8002DD3C
        li      $a0, 33
1:      jal     PumpPoll                # returns to 0x8002DD44
        nop
        beqz    $v0, 1b
        nop
        jal     PumpCommit              # returns to 0x8002DD54
        li      $a0, 28
2:      jal     PumpCommitPoll          # returns to 0x8002DD5C
        nop
        beqz    $v0, 2b
        nop
        lw      $ra, 24($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 32

        .section .f_800297A0, "ax"
        .globl  PumpBegin
PumpBegin:
        li      $t0, BOOT_PUMP_BEGUN
        j       boot_count
        nop

# The resources are in at the third poll, the commit done at the second.
        .section .f_800293B8, "ax"
        .globl  PumpPoll
PumpPoll:
        li      $t0, BOOT_PUMP_POLLS
        move    $t5, $ra
        jal     boot_count
        nop
        sltiu   $v0, $v1, 3
        xori    $v0, $v0, 1
        jr      $t5
        nop

        .section .f_80029C40, "ax"
        .globl  PumpCommit
PumpCommit:
        li      $t0, BOOT_PUMP_COMMITTED
        j       boot_count
        nop

        .section .f_80029CA4, "ax"
        .globl  PumpCommitPoll
PumpCommitPoll:
        li      $t0, BOOT_COMMIT_POLLS
        move    $t5, $ra
        jal     boot_count
        nop
        sltiu   $v0, $v1, 2
        xori    $v0, $v0, 1
        jr      $t5
        nop

# StartupAudio(): starts the audio and raises the wait flag the boot then waits on.
        .section .f_8001D06C, "ax"
        .globl  StartupAudio
StartupAudio:
        li      $t1, 1
        lui     $t2, 0x8009
        sw      $t1, -0x28F8($t2)       # 0x8008D708
        li      $t0, BOOT_AUDIO
        j       boot_count
        nop

# Adds one to the boot record's word at offset t0 and answers the new count in v1.
        .section .text
        .globl  boot_count
boot_count:
        lui     $t2, %hi(demo_boot)
        addiu   $t2, $t2, %lo(demo_boot)
        addu    $t2, $t2, $t0
        lw      $v1, 0($t2)
        nop
        addiu   $v1, $v1, 1
        jr      $ra
        sw      $v1, 0($t2)

# LevelLoadRequest(a0 level): asks for the level; the frame loads it (main.c).
        .section .f_8003CFC0, "ax"
        .globl  LevelLoadRequest
LevelLoadRequest:
        jr      $ra
        sw      $a0, 0x18C($gp)

# --- The display shutdown: its routine, then a wait of 30 fields in VSync; the
# next frame starts at the top of the main loop. ---
        .section .f_8003CF28, "ax"
shutdown_call:
        jal     ShutdownDisplay         # at 0x8003CF28, returns to 0x8003CF30
        nop
        li      $a0, 0x1E
        nop
        jal     VSync                   # 0x8003CF38, after the shutdown's wait
        nop
        j       skeleton_main_loop
        nop

# ShutdownDisplay(): marks the shutdown asked for as done.
        .section .f_80025208, "ax"
        .globl  ShutdownDisplay
ShutdownDisplay:
        lui     $t0, %hi(demo_control)
        addiu   $t0, $t0, %lo(demo_control)
        li      $t1, 2
        jr      $ra
        sw      $t1, 4($t0)

# --- The race frame: its logic, then the draw section from the draw point, which
# comes back to the frame-timing call (returning to 0x8003785C); with the race flag
# set the frame then waits in VSync (the call at 0x80037878) and its suffix from
# 0x80037880 returns to the top of the main loop, which called it from 0x8003CEAC. ---
        .section .f_8003CEAC, "ax"
race_call:
        jal     race_frame              # returns to 0x8003CEB4
        nop

        .section .f_80037830, "ax"
        .globl  race_frame
race_frame:
        addiu   $sp, $sp, -24
        sw      $ra, 16($sp)
        sw      $s4, 20($sp)
        lui     $s4, %hi(game_state)
        addiu   $s4, $s4, %lo(game_state)
        jal     frame_logic
        nop
        j       race_draw
        nop
        .org    0x24
race_frame_timing:
        jal     FrameTiming             # at 0x80037854, returns to 0x8003785C
        nop
        lw      $v1, 0x340($gp)
        sw      $v0, 0x1CDC($s4)
        lw      $v0, 0x256C($v1)
        nop
        andi    $v0, $v0, 0x1000
        beqz    $v0, race_suffix
        nop
        jal     VSync                   # at 0x80037878, returns to 0x80037880
        move    $a0, $zero
race_suffix:
        lw      $ra, 16($sp)
        lw      $s4, 20($sp)
        jr      $ra
        addiu   $sp, $sp, 24
