/* The console's ports (console_ports.h, shared with the test programs), the
   types and the small helpers every part of the demo uses. */
#ifndef DEMO_HW_H
#define DEMO_HW_H

typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef short s16;
typedef signed char s8;
typedef unsigned char u8;

#include "console_ports.h"

/* Sine of a 4096-step circle in 4.12 fixed point. */
s32 isin(s32 angle);
static inline s32 icos(s32 angle) { return isin(angle + 1024); }

#endif
