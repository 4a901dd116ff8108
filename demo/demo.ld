/* The skeleton's layout: the status block and the program first, then each of the
   title's routines at its own place (skeleton.S), the entry where the title's
   header has it, and a last word that makes the text exactly the title's size. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

SECTIONS
{
  . = 0x80010000;
  .status : { KEEP(*(.status)) }
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) *(.sdata .sdata.*) }
  /* The program must end before the first fixed routine. */
  ASSERT(. <= 0x8001D06C, "the skeleton's program overruns its fixed routines")
  .f_8001D06C 0x8001D06C : { KEEP(*(.f_8001D06C)) }
  .f_800293B8 0x800293B8 : { KEEP(*(.f_800293B8)) }
  .f_800297A0 0x800297A0 : { KEEP(*(.f_800297A0)) }
  .f_80029C40 0x80029C40 : { KEEP(*(.f_80029C40)) }
  .f_80029CA4 0x80029CA4 : { KEEP(*(.f_80029CA4)) }
  .f_800251AC 0x800251AC : { KEEP(*(.f_800251AC)) }
  .f_80025208 0x80025208 : { KEEP(*(.f_80025208)) }
  .f_8002DD24 0x8002DD24 : { KEEP(*(.f_8002DD24)) }
  .f_80031EE4 0x80031EE4 : { KEEP(*(.f_80031EE4)) }
  .f_80031FDC 0x80031FDC : { KEEP(*(.f_80031FDC)) }
  .f_80032100 0x80032100 : { KEEP(*(.f_80032100)) }
  .f_80032110 0x80032110 : { KEEP(*(.f_80032110)) }
  .f_800321B4 0x800321B4 : { KEEP(*(.f_800321B4)) }
  .f_80035E70 0x80035E70 : { KEEP(*(.f_80035E70)) }
  .f_800377A4 0x800377A4 : { KEEP(*(.f_800377A4)) }
  .f_80037830 0x80037830 : { KEEP(*(.f_80037830)) }
  .f_8003BD20 0x8003BD20 : { KEEP(*(.f_8003BD20)) }
  .f_8003C7C8 0x8003C7C8 : { KEEP(*(.f_8003C7C8)) }
  .f_8003C8B8 0x8003C8B8 : { KEEP(*(.f_8003C8B8)) }
  .f_8003CEAC 0x8003CEAC : { KEEP(*(.f_8003CEAC)) }
  .f_8003CEB4 0x8003CEB4 : { KEEP(*(.f_8003CEB4)) }
  .f_8003CF28 0x8003CF28 : { KEEP(*(.f_8003CF28)) }
  .f_8003CFC0 0x8003CFC0 : { KEEP(*(.f_8003CFC0)) }
  .f_8003D7D8 0x8003D7D8 : { KEEP(*(.f_8003D7D8)) }
  .f_8003E978 0x8003E978 : { KEEP(*(.f_8003E978)) }
  .f_80042910 0x80042910 : { KEEP(*(.f_80042910)) }
  .f_8004B3A4 0x8004B3A4 : { KEEP(*(.f_8004B3A4)) }
  .f_8004B428 0x8004B428 : { KEEP(*(.f_8004B428)) }
  .f_800750A8 0x800750A8 : { KEEP(*(.f_800750A8)) }
  .f_800750DC 0x800750DC : { KEEP(*(.f_800750DC)) }
  .f_80075350 0x80075350 : { KEEP(*(.f_80075350)) }
  .f_80076F10 0x80076F10 : { KEEP(*(.f_80076F10)) }
  .f_80076F40 0x80076F40 : { KEEP(*(.f_80076F40)) }
  .f_80076F48 0x80076F48 : { KEEP(*(.f_80076F48)) }
  .f_800770AC 0x800770AC : { KEEP(*(.f_800770AC)) }
  .f_8007781C 0x8007781C : { KEEP(*(.f_8007781C)) }
  .f_8007782C 0x8007782C : { KEEP(*(.f_8007782C)) }
  .entry 0x8007793C : { KEEP(*(.entry)) }
  .f_8007B6F0 0x8007B6F0 : { KEEP(*(.f_8007B6F0)) }
  .f_8007BC38 0x8007BC38 : { KEEP(*(.f_8007BC38)) }
  .f_8008044C 0x8008044C : { KEEP(*(.f_8008044C)) }
  .tail 0x8008D7FC : { LONG(0) }
  . = ALIGN(4);
  __bss_start = .;
  .bss : { *(.sbss .sbss.*) *(.scommon) *(.bss .bss.*) *(COMMON) }
  . = ALIGN(4);
  _end = .;
  /* The title's fixed tables lie above the program's data. */
  ASSERT(_end <= 0x80096C88, "the skeleton's data overruns the title's view table")
  /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) }
}
