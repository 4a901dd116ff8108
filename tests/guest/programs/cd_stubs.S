# Placeholders for the title's libcd routines: the host serves each address natively,
# so these bodies only run when nothing is bound (and then answer 0).
        .set    noreorder
        .text

#define STUB(name)          \
        .globl  name;       \
name:   jr      $ra;        \
        move    $v0, $zero

STUB(CdSearchFile)
STUB(CdRead)
STUB(CdReadSync)
STUB(CdControl)
STUB(CdControlF)
STUB(CdGetSector)
