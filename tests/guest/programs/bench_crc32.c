/* CPU-bound CRC32: builds the reflected table for 0xEDB88320 and runs the
   table-driven CRC over a 32 KiB pseudo-random buffer several times. */
#define SIZE 32768

static unsigned int table[256];
static unsigned char data[SIZE];

int main(void) {
  for (unsigned int n = 0; n < 256; ++n) {
    unsigned int c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  unsigned int s = 0x2545F491u;
  for (int i = 0; i < SIZE; ++i) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    data[i] = (unsigned char)s;
  }
  unsigned int result = 0;
  for (int round = 0; round < 8; ++round) {
    unsigned int crc = 0xFFFFFFFFu;
    for (int i = 0; i < SIZE; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    result = result * 31u + (crc ^ 0xFFFFFFFFu);
    data[round] ^= (unsigned char)result;
  }
  return (int)result;
}
