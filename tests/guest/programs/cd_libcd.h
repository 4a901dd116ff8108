/* The title's libcd routines as the cd_ guest programs call them (cd_stubs.S); the
   host binds its native versions at these addresses. */
#ifndef CD_LIBCD_H
#define CD_LIBCD_H

typedef unsigned int u32;
typedef unsigned char u8;

typedef struct {
  u8 minute, second, sector, track;
} CdlLOC;

typedef struct {
  CdlLOC pos;
  u32 size;
  char name[16];
} CdlFILE;

typedef void (*CdlCB)(int, u8*);

enum { CdlSetloc = 0x02, CdlReadN = 0x06, CdlStop = 0x08, CdlPause = 0x09, CdlSetmode = 0x0E };

CdlFILE* CdSearchFile(CdlFILE* file, const char* name);
int CdRead(int sectors, u32* buffer, int mode);
int CdReadSync(int mode, u8* result);
int CdControl(u8 command, const u8* parameters, u8* result);
int CdControlF(u8 command, const u8* parameters);
int CdGetSector(void* destination, int words);

/* libcd's ready-callback variable. */
extern CdlCB cd_ready_slot;

#endif
