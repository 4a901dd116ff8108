# The routines a runtime serves natively, at fixed places (demo_abi.h). Each body
# only runs when nothing is bound, and then answers 0. The status block follows.
        .set    noreorder
        .section .stubs, "ax"

#define STUB(name)          \
        .globl  name;       \
name:   jr      $ra;        \
        move    $v0, $zero

STUB(VSync)
STUB(CdSearchFile)
STUB(CdRead)
STUB(CdReadSync)
STUB(CdControl)
STUB(CdControlF)
STUB(CdGetSector)
        .globl  cd_ready_slot
cd_ready_slot:
        .word   0
        .word   0
        .globl  demo_status
demo_status:
        .word   0, 0, 0, 0

