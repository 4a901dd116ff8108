/* The libcd routines the skeleton calls, at the title's places (skeleton.S); a
   runtime serves them natively. */
#ifndef DEMO_LIBCD_H
#define DEMO_LIBCD_H

#include "hw.h"

typedef struct {
  u8 minute, second, sector, track;
} CdlLOC;

typedef struct {
  CdlLOC pos;
  u32 size;
} CdlFILE;

enum {
  CdlSetloc = 0x02,
  CdlPause = 0x09,
  CdlSetfilter = 0x0D,
  CdlSetmode = 0x0E,
  CdlReadS = 0x1B,
  CdlModeSpeed = 0x80,
  CdlModeXa = 0x40,
  CdlModeFilter = 0x08,
  CdlModeSize1 = 0x20, /* whole sectors from the header on: 2,340 bytes */
  CdlDataReady = 1,     /* the ready callback's status: a sector is in the data FIFO */
};

/* Reads with the completion callback in the libcd read-callback word. */
int CdRead(int sectors, u32* buffer, int mode);
int CdReadSync(int mode, u8* result);
/* The command routine: 0 when the command was taken. */
int CdControl(u8 command, const u8* parameters, u8* result);
int VSync(int mode);

#endif
