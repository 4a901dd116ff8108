/* The skeleton program's fixed places, shared by its MIPS sources and the host: the
   header values match the title record so the title's checks accept the disc, and
   the status block tells whoever watches the program how far it got. The title's
   own places (its routines and data words) are in skeleton.S and skeleton.h. */
#ifndef DEMO_ABI_H
#define DEMO_ABI_H

#define DEMO_TEXT_ADDRESS 0x80010000u
#define DEMO_TEXT_SIZE 0x7D800u
#define DEMO_ENTRY 0x8007793Cu
#define DEMO_STACK 0x801FFFF0u

/* Fields run, the pad's last buttons, the player's place, how far its disc work
   got, the entry index the image at the last overlay's load address answered, the
   overlay completions seen, the DrawSync callbacks run and the SPU DMA callback. */
#define DEMO_STATUS 0x80010000u
#define DEMO_STATUS_FIELDS 0u
#define DEMO_STATUS_BUTTONS 4u
#define DEMO_STATUS_PLAYER 8u
#define DEMO_STATUS_DISC 12u
#define DEMO_STATUS_OVERLAY 16u
#define DEMO_STATUS_OVERLAY_LOADS 20u
#define DEMO_STATUS_DRAWSYNC 24u
#define DEMO_STATUS_SPU_DMA 28u

/* The boot record after the status block (assembler-friendly offsets): calls of the
   resource helpers, the pump's polls, the startup audio, the boot stages begun, and the
   GPU and display setup. */
#define DEMO_BOOT 0x80010020u
#define BOOT_PREPARED 0
#define BOOT_SET_UP 4
#define BOOT_COMMITTED 8
#define BOOT_PUMP_BEGUN 12
#define BOOT_PUMP_POLLS 16
#define BOOT_PUMP_COMMITTED 20
#define BOOT_COMMIT_POLLS 24
#define BOOT_AUDIO 28
#define BOOT_STAGE 32
#define BOOT_GPU_SETUP 36
#define BOOT_DISPLAY_SETUP 40

/* Words the host may set after the boot record: the race's frames span this many
   display fields (0 and 1: one); a shutdown request. */
#define DEMO_CONTROL 0x8001004Cu
#define DEMO_CONTROL_CADENCE 0
/* Set to 1, the next frame shuts the display down (a wait of 30 fields in VSync
   through the title's shutdown call site); the routine then sets it to 2. */
#define DEMO_CONTROL_SHUTDOWN 4

/* The movie, after the control words: the frames it has shown, its state (0 not
   started, 1 playing, 2 played to its end, 3 stopped early by the movie routine or a
   stalled stream) and the video sectors the player has taken. Start on pad 1 plays it once the disc streams (from field
   DEMO_MOVIE_FIRST_FIELD); its frames land in VRAM at (DEMO_MOVIE_VRAM_X, 0). */
#define DEMO_MOVIE 0x80010054u
#define DEMO_MOVIE_FRAMES 0
#define DEMO_MOVIE_STATE 4
#define DEMO_MOVIE_SECTORS 8
#define DEMO_MOVIE_IDLE 0u
#define DEMO_MOVIE_PLAYING 1u
#define DEMO_MOVIE_ENDED 2u
#define DEMO_MOVIE_STOPPED 3u
#define DEMO_MOVIE_FIRST_FIELD 24u
#define DEMO_MOVIE_VRAM_X 320u

/* Disc stages in DEMO_STATUS_DISC. */
#define DEMO_DISC_SEARCHING 0u
#define DEMO_DISC_READING 1u
#define DEMO_DISC_STREAMING 2u
#define DEMO_DISC_FAILED 3u

/* The skeleton's global pointer: the title's gp-relative words lie above it. */
#define DEMO_GP 0x8008B000u

#endif
