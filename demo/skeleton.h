/* The title's data words and routines as the skeleton uses them (skeleton.S holds
   the routines at their places). */
#ifndef DEMO_SKELETON_H
#define DEMO_SKELETON_H

#include "demo_abi.h"
#include "hw.h"

#define TITLE_LIBCD_READ_CALLBACK 0x8008AD10u
#define TITLE_DRAWSYNC_CALLBACK 0x8008AD8Cu
#define TITLE_SPU_DMA_CALLBACK 0x8008CB18u

/* gp-relative words: the scene word, the pending level load (all ones: none) and
   the game-state pointer. */
#define TITLE_GP_SCENE 0x188u
#define TITLE_GP_PENDING_LOAD 0x18Cu
#define TITLE_GP_GAME_STATE 0x340u
/* The scene word of a race, which the skeleton enters once its overlays are loaded. */
#define TITLE_SCENE_RACE 3u
#define TITLE_RACE_FIELD 16u
/* Game-state words: the level word and the DrawSync-pending byte. */
#define TITLE_STATE_LEVEL 0x1A10u
#define TITLE_STATE_DRAWSYNC_PENDING 0x1D30u
/* The word whose bit 0x1000 makes the race frame wait for VSync before its suffix. */
#define TITLE_STATE_FLAGS 0x256Cu
#define TITLE_FLAG_RACE_WAIT 0x1000u
#define TITLE_STATE_BYTES 0x2570u

/* The archive's overlays: entry index, sector offset, byte size, load address. */
typedef struct {
  u32 entry, sector_offset, bytes, load_address;
} Overlay;

void GpuTimeoutArm(void);
int GpuTimeoutCheck(void);
void DMACallback(int channel, void (*callback)(void));
/* The title's state routine that publishes a view's projection. */
void set_projection(const void* view);
int frame_timing_query(void);
/* The overlay loader's completion callback, in libcd's read-callback word. */
void overlay_loaded(int status, u8* result);
void skeleton_main_loop(void);

#endif
