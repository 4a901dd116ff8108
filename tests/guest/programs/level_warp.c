/* A stand-in for the title's level flow: the level-load request routine and the
 * frame routine at the title's own addresses, over game data that the runtime
 * reaches through gp (the test points gp at `globals`). */
#define STATE 0x188
#define PENDING 0x18C
#define RECORD 0x340
#define RECORD_LEVEL 0x1A10
#define NO_LOAD 0xFFFFFFFFu

#define WORD(base, offset) (*(volatile unsigned int*)((char*)(base) + (offset)))

unsigned int globals[0x400 / 4];
unsigned int level_record[(RECORD_LEVEL + 4) / 4];
/* Frames raced at each level, and frames spent loading. */
unsigned int raced[32];
unsigned int loading_frames;
unsigned int load_left;

/* The game's request: it only records the level; the frame flow loads it. */
__attribute__((section(".warp"), noinline)) void request_level(unsigned int level) {
  WORD(globals, PENDING) = level;
}

/* One frame of the main loop, dispatched at the frame point. */
__attribute__((section(".framepoint"), noinline)) void frame(void) {
  unsigned int pending = WORD(globals, PENDING);
  if (pending != NO_LOAD) {
    WORD(globals, STATE) = 2;
    WORD(level_record, RECORD_LEVEL) = pending;
    WORD(globals, PENDING) = NO_LOAD;
    load_left = 2;
  }
  if (WORD(globals, STATE) == 2) {
    ++loading_frames;
    if (--load_left == 0) WORD(globals, STATE) = 3;
    return;
  }
  if (WORD(globals, STATE) == 3) ++raced[WORD(level_record, RECORD_LEVEL) & 31];
}

/* A race on level 2 with no load pending. */
int main(void) {
  WORD(globals, STATE) = 3;
  WORD(globals, PENDING) = NO_LOAD;
  WORD(globals, RECORD) = (unsigned int)level_record;
  WORD(level_record, RECORD_LEVEL) = 2;
  return 0;
}
