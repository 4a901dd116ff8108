/* The demo's tune on the sound chip. */
#ifndef DEMO_SPU_H
#define DEMO_SPU_H

#include "hw.h"

void spu_start(void);
/* Keys the melody's notes on and off; called once a field. While `quiet` (a movie
   plays its own sound) the voice is keyed off and no note starts. */
void spu_field(u32 field, u32 quiet);

#endif
