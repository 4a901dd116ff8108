# GTE through COP2 instructions: loads the control and data registers
# (CTC2, MTC2, LWC2), runs a sequence of commands and stores what each left
# (MFC2, CFC2, SWC2) into gte_results. Ends with every data and control
# register read back. Returns the table in v0 and its word count in v1.
        .set    noreorder
        .set    noat

# A GTE command word: the function with its sf, mx, v, cv and lm fields.
        .macro  cmd fn, sf=1, mx=0, v=0, cv=0, lm=0
        .word   0x4A000000 | (\sf << 19) | (\mx << 17) | (\v << 15) | (\cv << 13) | (\lm << 10) | \fn
        nop
        nop
        .endm
# Control register from a constant.
        .macro  setc reg, value
        li      $t0, \value
        ctc2    $t0, $\reg
        .endm
# Data register from a constant.
        .macro  setd reg, value
        li      $t0, \value
        mtc2    $t0, $\reg
        nop
        .endm
# Data register into the table.
        .macro  putd reg
        swc2    $\reg, 0($s0)
        addiu   $s0, $s0, 4
        .endm
# Control register into the table.
        .macro  putc reg
        cfc2    $t1, $\reg
        nop
        sw      $t1, 0($s0)
        addiu   $s0, $s0, 4
        .endm
# The accumulators, the IR vector and FLAG.
        .macro  putmac
        putd    25
        putd    26
        putd    27
        putd    9
        putd    10
        putd    11
        putc    31
        .endm
# The colour FIFO head, the accumulators and FLAG.
        .macro  putcolour
        putd    20
        putd    21
        putd    22
        putmac
        .endm

        .data
        .align  2
vertices:
        .half   101, 52, 1000, 0
        .half   34, -17, 300, 0
        .half   -251, 77, 500, 0
normals:
        .half   0x0B50, 0x0B50, 0, 0
        .half   -0x1000, 0, 0, 0
        .half   0x0400, -0x0C00, 0x0800, 0

        .bss
        .align  2
        .globl  gte_results
gte_results:
        .space  4096

        .text
        .globl  main
main:
        la      $s0, gte_results
        # Camera: identity rotation, no translation, H = 200, centre (160, 120).
        setc    0, 0x1000
        setc    1, 0
        setc    2, 0x1000
        setc    3, 0
        setc    4, 0x1000
        setc    5, 0
        setc    6, 0
        setc    7, 0
        setc    24, 160 << 16
        setc    25, 120 << 16
        setc    26, 200
        setc    27, 0xFFFFEF9E
        setc    28, 0x01400000
        setc    29, 0x155
        setc    30, 0x100
        # Light direction, light colour, background and far colour.
        setc    8, 0x0800F800
        setc    9, 0x10000400
        setc    10, 0xF0000C00
        setc    11, 0x02000E00
        setc    12, 0xFA00
        setc    13, 0x200
        setc    14, 0x100
        setc    15, 0x80
        setc    16, 0x0C000800
        setc    17, 0x04001000
        setc    18, 0x08000600
        setc    19, 0x0A000C00
        setc    20, 0x0E00
        setc    21, 0x1000
        setc    22, 0x800
        setc    23, 0x400

        la      $a0, vertices
        lwc2    $0, 0($a0)
        lwc2    $1, 4($a0)
        lwc2    $2, 8($a0)
        lwc2    $3, 12($a0)
        lwc2    $4, 16($a0)
        lwc2    $5, 20($a0)
        nop

        # RTPS of vertex 0 (hand-derived: SXY2 (180, 130), SZ3 1000).
        cmd     0x01
        putd    14
        putd    19
        putd    24
        putd    8
        putmac
        # RTPT, then the screen FIFO and the depth FIFO.
        cmd     0x30
        putd    12
        putd    13
        putd    14
        putd    16
        putd    17
        putd    18
        putd    19
        putmac
        cmd     0x06, 0         # NCLIP
        putd    24
        putc    31
        cmd     0x2D, 0         # AVSZ3
        putd    7
        putd    24
        putc    31
        cmd     0x2E, 0         # AVSZ4
        putd    7
        putd    24
        putc    31
        # A vertex far behind and one far out: divide overflow and screen saturation.
        setd    0, 0x7FFF7FFF
        setd    1, 10
        cmd     0x01
        putd    14
        putd    19
        putd    8
        putmac
        setd    1, 0xFFFF8000
        cmd     0x01, 0
        putd    14
        putd    19
        putd    8
        putmac

        # MVMVA over a turned matrix with every selection kind.
        setc    0, 0x0B50F4B0
        setc    1, 0x0300FC00
        setc    2, 0x07000900
        setc    3, 0xF8001000
        setc    4, 0x0C00
        setc    5, 1000
        setc    6, -2000
        setc    7, 300
        la      $a0, vertices
        lwc2    $0, 0($a0)
        lwc2    $1, 4($a0)
        lwc2    $2, 8($a0)
        lwc2    $3, 12($a0)
        lwc2    $4, 16($a0)
        lwc2    $5, 20($a0)
        setd    9, 0x7000
        setd    10, 0xFFFF9000
        setd    11, 0x1234
        cmd     0x12, 1, 0, 0, 0, 0
        putmac
        cmd     0x12, 0, 1, 3, 1, 1
        putmac
        cmd     0x12, 1, 2, 1, 2, 0
        putmac
        cmd     0x12, 1, 3, 2, 3, 0
        putmac
        cmd     0x12, 0, 0, 2, 0, 0
        putmac

        # Lighting: normals through NCS, NCDS, NCCS and the triple forms.
        la      $a0, normals
        lwc2    $0, 0($a0)
        lwc2    $1, 4($a0)
        lwc2    $2, 8($a0)
        lwc2    $3, 12($a0)
        lwc2    $4, 16($a0)
        lwc2    $5, 20($a0)
        setd    6, 0x20808080
        setd    8, 0x0800
        cmd     0x13, 1, 0, 0, 0, 1     # NCDS
        putcolour
        cmd     0x1B, 1, 0, 0, 0, 1     # NCCS
        putcolour
        cmd     0x1E, 1, 0, 0, 0, 1     # NCS
        putcolour
        cmd     0x16, 1, 0, 0, 0, 1     # NCDT
        putcolour
        cmd     0x3F, 1, 0, 0, 0, 1     # NCCT
        putcolour
        cmd     0x20, 1, 0, 0, 0, 1     # NCT
        putcolour
        setd    9, 0x0900
        setd    10, 0x0200
        setd    11, 0x0F00
        cmd     0x1C, 1, 0, 0, 0, 1     # CC
        putcolour
        setd    9, 0x0900
        setd    10, 0x7F00
        setd    11, 0xFFFFF000
        cmd     0x14, 1, 0, 0, 0, 1     # CDP
        putcolour
        cmd     0x29, 1, 0, 0, 0, 0     # DCPL
        putcolour
        setd    8, 0x0C00
        cmd     0x10, 1, 0, 0, 0, 0     # DPCS
        putcolour
        cmd     0x2A, 1, 0, 0, 0, 0     # DPCT
        putcolour
        setd    9, 0x0100
        setd    10, 0x7000
        setd    11, 0xFFFF8000
        cmd     0x11, 1, 0, 0, 0, 0     # INTPL
        putcolour

        # SQR: sf=1 (hand-derived 0x1000 squared >> 12 = 0x1000), then sf=0 saturating.
        setd    9, 0x1000
        setd    10, 0xFFFFFD00
        setd    11, 0x0040
        cmd     0x28, 1
        putmac
        setd    9, 0x7FFF
        cmd     0x28, 0
        putmac
        # OP against the diagonal of the turned matrix.
        setd    9, 0x0300
        setd    10, 0xFFFFF000
        setd    11, 0x0800
        cmd     0x0C, 1
        putmac
        cmd     0x0C, 0, 0, 0, 0, 1
        putmac
        # GPF, then GPL onto preset accumulators.
        setd    8, 0x0800
        setd    9, 0x1000
        setd    10, 0xFFFF8000
        setd    11, 0x0200
        cmd     0x3D, 1
        putcolour
        setd    25, 0x00012345
        setd    26, 0xFFFF0000
        setd    27, 0x7FFFFFFF
        cmd     0x3E, 1
        putcolour

        # LZCS and LZCR.
        setd    30, 0x00F00000
        putd    31
        setd    30, 0xFFFF0000
        putd    31
        setd    30, 0
        putd    31
        setd    30, 0xFFFFFFFF
        putd    31
        setd    30, 0x40000000
        putd    31
        # IRGB into the IR vector; ORGB back out, clamped.
        setd    28, 0x7FFF
        putd    9
        putd    29
        setd    9, 0xFFFFF000
        setd    10, 0x0F80
        setd    11, 0x7FFF
        putd    29
        putd    28
        # SXYP pushes the screen FIFO.
        setd    12, 0x00010002
        setd    13, 0x00030004
        setd    14, 0x00050006
        setd    15, 0x00070008
        putd    12
        putd    13
        putd    14
        putd    15
        # 16-bit registers: sign extension on read, the unsigned ones masked.
        setd    1, 0x00018000
        putd    1
        setd    8, 0x12348765
        putd    8
        setd    7, 0xFFFF1234
        putd    7
        setd    16, 0xFFFF8234
        putd    16
        setc    4, 0x00018000
        putc    4
        setc    26, 0x8000
        putc    26
        setc    31, 0xFFFFFFFF
        putc    31
        setc    31, 0x00001000
        putc    31
        setc    31, 0x00400000
        putc    31

        # Every register, for the comparison of the whole file.
        .irp    r, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        putd    \r
        .endr
        .irp    r, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        putc    \r
        .endr

        la      $v0, gte_results
        subu    $v1, $s0, $v0
        jr      $ra
        srl     $v1, $v1, 2
