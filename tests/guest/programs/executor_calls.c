/* Guest functions that the executor tests call one by one from native code. */
typedef unsigned int u32;

#define NOINLINE __attribute__((noinline))

NOINLINE u32 add3(u32 a, u32 b, u32 c) { return a + b + c; }

/* Long enough that a small tick budget stops it midway. */
NOINLINE u32 count_loop(u32 n) {
  volatile u32 acc = 0;
  for (u32 i = 0; i < n; ++i) acc += i;
  return acc;
}

/* The body that a native override replaces. */
NOINLINE u32 scale(u32 x) { return x * 3 + 1; }

NOINLINE u32 use_scale(u32 x) { return scale(x) + scale(x + 1); }

/* Recursion through its own address: an original body that calls itself. */
NOINLINE u32 tri(u32 n) { return n == 0 ? 0 : n + tri(n - 1); }

/* Code written by the guest into RAM, run, rewritten and run again. */
u32 code_buf[4] __attribute__((aligned(16)));

NOINLINE u32 run_patched(u32 k) {
  code_buf[0] = 0x03E00008u;         /* jr ra */
  code_buf[1] = 0x24020000u | k;     /* addiu v0, zero, k */
  return ((u32 (*)(void))code_buf)();
}

NOINLINE u32 rewrite_twice(void) { return run_patched(5) * 100 + run_patched(7); }

/* Scribbles over a RAM area so snapshots have something to compare. */
u32 scratch_area[64];

NOINLINE void scribble(u32 first, u32 value) {
  scratch_area[first] = value;
  scratch_area[first + 2] = value;
  *(volatile u32*)0x1F800000u = value;  /* the scratchpad's first word */
}

/* Two device writes from a callee, with a loop and a call between them. */
u32 write_spu(u32 value);

NOINLINE u32 spu_twice(u32 v) {
  const u32 a = write_spu(v);
  return write_spu(a + count_loop(3)) * 2;  /* no tail call: a JAL, seen as a call */
}

u32 main(void) { return add3(1, 2, 3); }
