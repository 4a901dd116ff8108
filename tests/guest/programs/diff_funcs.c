/* Small guest functions that native overrides replace, one per verdict of the
   override differential, plus a long loop and a frame wait for resumable calls. */
typedef unsigned int u32;

#define NOINLINE __attribute__((noinline))
#define SPU ((volatile unsigned short*)0x1F801C00u)

NOINLINE u32 sum3(u32 a, u32 b, u32 c) { return a + b + c; }
NOINLINE u32 twice(u32 x) { return x * 2; }

u32 table[8];
NOINLINE void fill(u32 v) {
  for (u32 i = 0; i < 4; ++i) table[i] = v + i;
}

NOINLINE void spu_poke(u32 v) {
  SPU[0] = (unsigned short)v;
  SPU[1] = (unsigned short)(v + 1);
}

/* Uses stack below its entry sp that a native version never touches. */
NOINLINE u32 stack_sum(u32 n) {
  volatile u32 buf[16];
  for (u32 i = 0; i < 16; ++i) buf[i] = n + i;
  u32 s = 0;
  for (u32 i = 0; i < 16; ++i) s += buf[i];
  return s;
}

/* Bound as a stock routine that ends the display field. */
NOINLINE void frame_end(void) { __asm__ volatile("" ::: "memory"); }

NOINLINE u32 frame_wait(u32 x) {
  frame_end();
  return x + 1;
}

u32 a0_double(u32 x); /* diff_stubs.S: BIOS A0:0x44 */

NOINLINE u32 bios_twice(u32 x) { return a0_double(x) + 1; }

NOINLINE u32 spin(u32 n) {
  volatile u32 acc = 0;
  for (u32 i = 0; i < n; ++i) acc += i;
  return acc;
}

/* Callers, so that each override is reached from guest code. */
NOINLINE u32 use_sum3(u32 a, u32 b, u32 c) { return sum3(a, b, c) + 1; }
NOINLINE u32 use_twice(u32 x) { return twice(x) + 1; }
NOINLINE u32 use_fill(u32 v) {
  fill(v);
  return table[3];
}
NOINLINE u32 use_spu_poke(u32 v) {
  spu_poke(v);
  return v;
}
NOINLINE u32 use_stack_sum(u32 n) { return stack_sum(n) + 1; }
NOINLINE u32 use_frame_wait(u32 x) { return frame_wait(x) + 1; }
NOINLINE u32 use_bios_twice(u32 x) { return bios_twice(x) + 1; }

/* Three functions for the reach report. */
NOINLINE u32 reach_c(u32 x) { return x + 3; }
NOINLINE u32 reach_b(u32 x) { return reach_c(x) * 2; }
NOINLINE u32 reach_a(u32 x) { return reach_b(x) + reach_c(x); }

u32 main(void) { return use_sum3(1, 2, 3); }
