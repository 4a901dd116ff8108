/* Guest code whose stores the diagnostics attribute: two functions that build an
   ordering table and its packets in one area, a caller that reaches two leaf
   writers by JAL, and a fill whose seed decides every stored word. */
typedef unsigned int u32;

#define NOINLINE __attribute__((noinline))

enum { OT_LEN = 4, PACKET_WORDS = 4 };

/* The ordering table first, then the packets: the title's packet pool. */
struct {
  u32 ot[OT_LEN];
  u32 packets[OT_LEN][PACKET_WORDS];
} area __attribute__((aligned(16)));

/* A packet of three command words linked into a slot. */
static void add_packet(u32 slot, u32 colour) {
  u32* p = area.packets[slot];
  p[1] = 0x20000000u | colour;
  p[2] = slot * 0x00100010u;
  p[3] = slot * 0x00100010u + 0x00080008u;
  p[0] = (3u << 24) | (area.ot[slot] & 0x00FFFFFFu);
  area.ot[slot] = (area.ot[slot] & 0xFF000000u) | ((u32)p & 0x00FFFFFFu);
}

/* Slots 0 and 1. */
NOINLINE void build_a(void) {
  add_packet(0, 0x0000FF);
  add_packet(1, 0x00FF00);
}

/* Slots 2 and 3. */
NOINLINE void build_b(void) {
  add_packet(2, 0xFF0000);
  add_packet(3, 0xFFFFFF);
}

u32 cells[8];

NOINLINE void leaf_low(u32 v) { cells[0] = v; cells[1] = v + 1; }
NOINLINE void leaf_high(u32 v) { cells[6] = v; }

/* Reached from the host; its callees do the storing. */
NOINLINE void write_cells(u32 v) {
  leaf_low(v);
  leaf_high(v * 2);
  cells[4] = v * 3;
}

u32 fill_area[256];

NOINLINE void fill(u32 seed) {
  u32 x = seed;
  for (u32 i = 0; i < 256; ++i) {
    x = x * 1103515245u + 12345u;
    fill_area[i] = x;
  }
}

int main(void) { return 0; }
