/* The layout of the selector test titles: the stub table first, the program, the entry where the title's
   header has it, and a last word that makes the text exactly the title's size. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

SECTIONS
{
  . = 0x80010000;
  .stubs : { KEEP(*(.stubs)) }
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) *(.sdata .sdata.*) }
  . = 0x8007793C;
  .entry : { KEEP(*(.entry)) }
  .tail 0x8008D7FC : { LONG(0) }
  . = ALIGN(4);
  __bss_start = .;
  .bss : { *(.sbss .sbss.*) *(.scommon) *(.bss .bss.*) *(COMMON) }
  . = ALIGN(4);
  _end = .;
  /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) }
}
