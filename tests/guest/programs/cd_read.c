/* Finds a file with CdSearchFile and reads it with CdRead; the read's completion
   reaches the ready callback later, through the CD interrupt. */
#include "cd_libcd.h"

CdlCB cd_ready_slot;
CdlFILE file_record;
u32 read_buffer[3 * 2048 / 4];
volatile u32 ready_calls;
volatile u32 ready_intr;

static void on_ready(int intr, u8* result) {
  (void)result;
  ready_intr = (u32)intr;
  ++ready_calls;
}

/* 0 when the read started; otherwise the step that failed. */
int find_and_read(void) {
  u8 mode = 0x80; /* double speed, 2,048-byte sectors */
  u8 result[8];
  if (CdSearchFile(&file_record, "\\DATA\\FILE.BIN;1") != &file_record) return 1;
  cd_ready_slot = on_ready;
  if (CdControl(CdlSetmode, &mode, result) != 1) return 2;
  if (CdControl(CdlSetloc, &file_record.pos.minute, result) != 1) return 3;
  if (CdRead((int)((file_record.size + 2047) / 2048), read_buffer, mode) != 1) return 4;
  if (CdReadSync(0, result) != 0) return 5;
  return 0;
}

/* A name that is not on the disc. */
int find_missing(void) { return CdSearchFile(&file_record, "\\NOPE.BIN;1") == 0 ? 0 : 1; }

int main(void) { return 0; }
