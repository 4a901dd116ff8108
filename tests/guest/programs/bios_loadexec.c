/* LoadExec: a missing file is refused and the program goes on; then a second
   program replaces this one, with a stack of the caller's choice. */
#include "bios_calls.h"

volatile int refused;

int main(void) {
  refused = bios_load_exec("cdrom:\\MISSING.EXE;1", 0, 0);
  bios_load_exec("cdrom:/SECOND.EXE;1", 0x801F0000, 0x8000);
  return 0x0BAD;
}
