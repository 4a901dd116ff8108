/* The demo program's fixed places, shared by its MIPS sources and the host: the
   routines a runtime serves natively sit in a table at the start of the text, and
   the header values match the title record so the title's checks accept the disc. */
#ifndef DEMO_ABI_H
#define DEMO_ABI_H

#define DEMO_TEXT_ADDRESS 0x80010000u
#define DEMO_TEXT_SIZE 0x7D800u
#define DEMO_ENTRY 0x8007793Cu
#define DEMO_STACK 0x801FFFF0u

/* One 8-byte stub per routine, in this order (stubs.S). */
#define DEMO_VSYNC 0x80010000u
#define DEMO_CD_SEARCH_FILE 0x80010008u
#define DEMO_CD_READ 0x80010010u
#define DEMO_CD_READ_SYNC 0x80010018u
#define DEMO_CD_CONTROL 0x80010020u
#define DEMO_CD_CONTROL_F 0x80010028u
#define DEMO_CD_GET_SECTOR 0x80010030u
/* libcd's ready-callback word. */
#define DEMO_CD_READY_SLOT 0x80010038u

/* What the program keeps for whoever watches it: fields run, the pad's last
   buttons, the player's place, and how far its disc work got. */
#define DEMO_STATUS 0x80010040u
#define DEMO_STATUS_FIELDS 0u
#define DEMO_STATUS_BUTTONS 4u
#define DEMO_STATUS_PLAYER 8u
#define DEMO_STATUS_DISC 12u

/* Disc stages in DEMO_STATUS_DISC. */
#define DEMO_DISC_SEARCHING 0u
#define DEMO_DISC_READING 1u
#define DEMO_DISC_STREAMING 2u
#define DEMO_DISC_FAILED 3u

#endif
