/* Deep and branching recursion: Fibonacci, Ackermann and a recursive string
   reversal, combined into one value. */
static unsigned int fib(unsigned int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

/* A(2, n) works out to 2n + 3, so main's ackermann(2, 3) gives 9, reached through calls nested
   several levels deep. */
static unsigned int ackermann(unsigned int m, unsigned int n) {
  if (m == 0) return n + 1;
  if (n == 0) return ackermann(m - 1, 1);
  return ackermann(m - 1, ackermann(m, n - 1));
}

/* Swaps the two ends and moves inward; an odd-length middle character is never touched, and lo >=
   hi ends the recursion. */
static void reverse(char* s, int lo, int hi) {
  if (lo >= hi) return;
  char t = s[lo];
  s[lo] = s[hi];
  s[hi] = t;
  reverse(s, lo + 1, hi - 1);
}

/* Keeps a volatile eight-word array in each of the n + 1 nested frames, so the stack really grows;
   the next acc is (acc + 3) * 3 + n, modulo 2^32. */
static unsigned int depth(unsigned int n, unsigned int acc) {
  volatile unsigned int frame[8];
  for (int i = 0; i < 8; ++i) frame[i] = acc + (unsigned int)i;
  if (n == 0) return frame[7];
  return depth(n - 1, frame[3] * 3u + n);
}

unsigned int main(void) {
  char text[] = "recursive guest program";
  /* sizeof counts the terminating NUL, so minus 2 is the index of the last visible character. */
  reverse(text, 0, (int)sizeof text - 2);
  unsigned int h = 5381;
  for (const char* p = text; *p; ++p) h = h * 33u + (unsigned char)*p;
  return fib(20) ^ (ackermann(2, 3) << 20) ^ h ^ depth(500, 1);
}
