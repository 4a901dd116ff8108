/* The title's data words and routines as the skeleton uses them (skeleton.S holds
   the routines at their places). */
#ifndef DEMO_SKELETON_H
#define DEMO_SKELETON_H

#include "demo_abi.h"
#include "hw.h"

#define TITLE_LIBCD_READ_CALLBACK 0x8008AD10u
/* libcd's ready callback: run on each data-ready interrupt with (status, result). */
#define TITLE_LIBCD_READY_CALLBACK 0x8008C420u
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
/* gp-relative: the countdown of fields the frame suffix still waits for. */
#define TITLE_GP_COUNTDOWN 0x348u

/* The draw section's arguments: the draw context (its word at +0x25C holds the
   current 1024-entry ordering table) and the current packet buffer. */
#define TITLE_DRAW_CONTEXT_WORD 0x8008D2ACu
#define TITLE_DRAW_PACKETS_WORD 0x8008D2B0u
#define TITLE_CONTEXT_OT 0x25Cu
#define TITLE_OT_ENTRIES 1024u
/* Four view descriptors of 0x110 bytes: position halves (x, y; z), then angles. */
#define TITLE_VIEWS 0x80096C88u
#define TITLE_VIEW_STRIDE 0x110u
/* The instance pool: in-use list head, live count, current record size, base. */
#define TITLE_POOL_HEAD 0x80098424u
#define TITLE_POOL_COUNT 0x80098430u
#define TITLE_POOL_RECORD_SIZE 0x80098434u
#define TITLE_POOL_BASE 0x8009843Cu
#define TITLE_POOL_SLOTS 128u
/* An instance record: next link, identity words, the transform (rotation matrix,
   then translation) and the colour the draw gives it. */
#define TITLE_INSTANCE_STRIDE 0x184u
#define TITLE_INSTANCE_NEXT 0x00u
#define TITLE_INSTANCE_ID 0x18u
#define TITLE_INSTANCE_MATRIX 0x30u
#define TITLE_INSTANCE_TRANSLATION 0x44u
#define TITLE_INSTANCE_KIND 0x6Cu
#define TITLE_INSTANCE_COLOUR 0x70u
/* Eight pointers to the drivers' records; a driver's identity word is at +0x1C. */
#define TITLE_DRIVERS 0x8009900Cu
#define TITLE_DRIVER_COUNT 8u
#define TITLE_DRIVER_ID 0x1Cu

/* Where the skeleton keeps what the title allocates at run time, clear of its
   fixed tables and of the overlays: the two ordering tables, the two packet
   buffers, the instance records, the drivers' records and the draw context. */
#define SKELETON_OT 0x80120000u
#define SKELETON_PACKETS 0x80122000u
#define SKELETON_PACKET_WORDS 8192u
#define SKELETON_INSTANCES 0x80140000u
#define SKELETON_DRIVERS 0x80150000u
#define SKELETON_DRIVER_STRIDE 0x400u
#define SKELETON_DRAW_CONTEXT 0x80158000u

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
/* The draw section between the draw point and the frame timing, and the submission
   of its chain, which an in-between replay leaves out. */
void draw_section(u8* context, u32* packets);
void frame_submit(void);

#endif
