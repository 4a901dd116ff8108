/* CPU-bound matrix multiply: two 40x40 integer matrices multiplied a few
   times, feeding each product back in; returns the trace-weighted sum. */
#define N 40

static int ma[N][N], mb[N][N], mc[N][N];

int main(void) {
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) {
      ma[i][j] = (i * 7 + j * 3) % 17 - 8;
      mb[i][j] = (i * 5 + j * 11) % 13 - 6;
    }
  unsigned int sum = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < N; ++j) {
        int acc = 0;
        for (int k = 0; k < N; ++k) acc += ma[i][k] * mb[k][j];
        mc[i][j] = acc;
      }
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < N; ++j) {
        sum += (unsigned int)mc[i][j] * (unsigned int)(i + j + 1);
        ma[i][j] = (mc[i][j] >> 4) % 9;
      }
  }
  return (int)sum;
}
