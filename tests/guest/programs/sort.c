/* Sorts a pseudo-random table with insertion sort and a recursive quicksort,
   checks the order and leaves the quicksorted table at 0x80100000. */
#define COUNT 200

static unsigned int a[COUNT], b[COUNT];

/* A linear congruential step on the caller's seed; the result drops the state's low eight bits. */
static unsigned int next_random(unsigned int* s) {
  *s = *s * 1103515245u + 12345u;
  return *s >> 8;
}

static void insertion_sort(unsigned int* v, int n) {
  for (int i = 1; i < n; ++i) {
    unsigned int x = v[i];
    int j = i - 1;
    while (j >= 0 && v[j] > x) {
      v[j + 1] = v[j];
      --j;
    }
    v[j + 1] = x;
  }
}

/* Partitions around the middle element's value; when the loop ends j < i, so lo..j and i..hi are
   sorted separately, and anything between them already equals the pivot. */
static void quick_sort(unsigned int* v, int lo, int hi) {
  if (lo >= hi) return;
  unsigned int pivot = v[(lo + hi) / 2];
  int i = lo, j = hi;
  while (i <= j) {
    while (v[i] < pivot) ++i;
    while (v[j] > pivot) --j;
    if (i <= j) {
      unsigned int t = v[i];
      v[i] = v[j];
      v[j] = t;
      ++i;
      --j;
    }
  }
  quick_sort(v, lo, j);
  quick_sort(v, i, hi);
}

unsigned int main(void) {
  unsigned int seed = 2024;
  /* Both arrays get the same values, each in 0..9999, so the two sorts can be compared element by
     element. */
  for (int i = 0; i < COUNT; ++i) a[i] = b[i] = next_random(&seed) % 10000u;
  insertion_sort(a, COUNT);
  quick_sort(b, 0, COUNT - 1);
  unsigned int sum = 0;
  for (int i = 0; i < COUNT; ++i) {
    /* A mismatch returns 0xBAD00000 and an order break 0xBAD10000, each ORed with the index;
       otherwise the result is a base-31 hash of the sorted table. */
    if (a[i] != b[i]) return 0xBAD00000u | (unsigned int)i;
    if (i && a[i - 1] > a[i]) return 0xBAD10000u | (unsigned int)i;
    sum = sum * 31u + a[i];
  }
#ifdef __mips__
  /* Only MIPS builds copy the table to this fixed RAM address; other builds just return the hash. */
  unsigned int* out = (unsigned int*)0x80100000u;
  for (int i = 0; i < COUNT; ++i) out[i] = b[i];
#endif
  return sum;
}
