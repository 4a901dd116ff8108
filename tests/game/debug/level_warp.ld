/* The level-warp program: the test layout with the frame routine and the
 * level-load request routine at the title's addresses. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

SECTIONS
{
  . = 0x80010000;
  .text : { *(.text.start) *(.text .text.*) }
  . = 0x8003CEB4;
  .framepoint : { *(.framepoint) }
  . = 0x8003CFC0;
  .warp : { *(.warp) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  _gp = ALIGN(16) + 0x7FF0;
  .sdata : { *(.sdata .sdata.*) }
  . = ALIGN(4);
  __bss_start = .;
  .sbss : { *(.sbss .sbss.*) *(.scommon) }
  .bss : { *(.bss .bss.*) *(COMMON) }
  . = ALIGN(4);
  _end = .;
  /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) }
}
