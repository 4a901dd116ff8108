/* CPU-bound sort: fills 2048 words from a linear congruential generator,
   sorts them with a recursive quicksort and a shell sort, and returns a
   position-weighted checksum of the result. */
#define COUNT 2048

static unsigned int a[COUNT], b[COUNT];

static void quick_sort(unsigned int* v, int lo, int hi) {
  while (lo < hi) {
    unsigned int pivot = v[(lo + hi) >> 1];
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
    if (j - lo < hi - i) {
      quick_sort(v, lo, j);
      lo = i;
    } else {
      quick_sort(v, i, hi);
      hi = j;
    }
  }
}

static void shell_sort(unsigned int* v, int n) {
  for (int gap = n / 2; gap > 0; gap /= 2)
    for (int i = gap; i < n; ++i) {
      unsigned int x = v[i];
      int j = i;
      for (; j >= gap && v[j - gap] > x; j -= gap) v[j] = v[j - gap];
      v[j] = x;
    }
}

int main(void) {
  unsigned int s = 12345, sum = 0;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < COUNT; ++i) {
      s = s * 1103515245u + 12345u;
      a[i] = b[i] = s >> 4;
    }
    quick_sort(a, 0, COUNT - 1);
    shell_sort(b, COUNT);
    for (int i = 0; i < COUNT; ++i) sum += (a[i] ^ b[i]) + a[i] * (unsigned int)(i + 1);
  }
  return (int)sum;
}
