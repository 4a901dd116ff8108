/* A ReadN stream: the ready callback takes each announced sector with CdGetSector
   and pauses the drive once it has the sectors it wants. */
#include "cd_libcd.h"

CdlCB cd_ready_slot;
CdlFILE stream_file;
u32 stream_wanted = 6;
volatile u32 stream_sectors;
u32 stream_buffer[8 * 585];

static void on_sector(int intr, u8* result) {
  (void)intr;
  (void)result;
  if (stream_sectors >= stream_wanted) return;
  CdGetSector(stream_buffer + stream_sectors * 585, 585); /* bytes 12..2,351 of one sector */
  if (++stream_sectors == stream_wanted) CdControlF(CdlPause, 0);
}

int start_stream(void) {
  if (CdSearchFile(&stream_file, "\\DATA\\STREAM.BIN;1") == 0) return 1;
  cd_ready_slot = on_sector;
  if (CdControl(CdlReadN, &stream_file.pos.minute, 0) != 1) return 2;
  return 0;
}

int main(void) { return 0; }
