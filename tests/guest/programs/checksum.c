/* Fletcher-style checksum over a table in data, a buffer in bss and a string in rodata. */
static const char kText[] = "tarvolo guest program";
static unsigned int table[64] = {1, 2, 3, 5, 8, 13, 21, 34};
static unsigned int scratch[1024];

unsigned int main(void) {
  unsigned int a = 1, b = 0;
  for (unsigned int i = 0; i < 1024; ++i) scratch[i] = i * 2654435761u;
  for (unsigned int i = 0; i < 64; ++i) {
    a = (a + table[i] + scratch[i]) % 65521u;
    b = (b + a) % 65521u;
  }
  for (const char* p = kText; *p; ++p) {
    a = (a + (unsigned char)*p) % 65521u;
    b = (b + a) % 65521u;
  }
  return (b << 16) | a;
}
