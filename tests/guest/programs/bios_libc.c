/* Strings, memory, printf and the heap through the BIOS's A0 calls. main answers
   0 when every check held, else the number of the first failed check. */
#include "bios_calls.h"

static char heap[4096];
static char a[64];
static char b[64];

#define CHECK(n, cond) \
  do {                 \
    if (!(cond)) return n; \
  } while (0)

/* printf formats with two argument words each; the host checks every line. */
static const struct {
  const char* format;
  u32 a;
  u32 b;
} formats[] = {
    {"t0 [%d] [%i]\n", 0xFFFFFFFF, 42},
    {"t1 [%u] [%o]\n", 0xFFFFFFFF, 8},
    {"t2 [%x] [%X]\n", 0xDEADBEEF, 0xDEADBEEF},
    {"t3 [%08x] [%-6d]\n", 0x1F, 12},
    {"t4 [%+d] [% d]\n", 5, 5},
    {"t5 [%#o] [%#x]\n", 8, 255},
    {"t6 [%c%c]\n", 'o', 'k'},
    {"t7 [%5.1s]\n", 0, 0},
    {"t8 [%.3f] [%e]\n", 2, 100},
    {"t9 [%n] [%d]\n", 1, 2},
    {"t10 [%*d] [%d]\n", 3, 4},
    {"t11 [%lld] [%hd]\n", 5, 6},
    {"t12 [%65d] [%.64d]\n", 7, 8},
    {"t13 [%p] [%q] [%%]\n", 9, 10},
    /* The console takes flags after the width too. */
    {"t14 [%2-d] [%3-d]\n", 7, 0xFFFFFFFD},
    {"t15 [%8-x] [%4+d]\n", 0xAB, 5},
};

int call_unserved(void) { return bios_unserved(); }

/* The A0 file calls on the console device: write, lseek and close on fd 1. */
u32 file_results[3];
int console_file_calls(void) {
  file_results[0] = bios_a0_write(1, "a0 write line\n", 14);
  file_results[1] = bios_a0_lseek(1, 0, 0);
  file_results[2] = bios_a0_close(1);
  return 0;
}

int main(void) {
  for (u32 i = 0; i < sizeof formats / sizeof formats[0]; ++i) {
    if (i == 7) {
      bios_printf(formats[i].format, "word");
    } else {
      bios_printf(formats[i].format, formats[i].a, formats[i].b);
    }
  }

  CHECK(1, bios_atoi("  -12x") == -12);
  CHECK(2, bios_atoi("+7") == 7);
  CHECK(3, bios_strcmp("abc", "abd") == -1);
  CHECK(4, bios_strcmp("ab", "abc") == -99);
  CHECK(5, bios_strncmp("abcX", "abcY", 3) == 0);
  bios_strcpy(a, "tar");
  CHECK(6, bios_strcat(a, "volo") == a);
  CHECK(7, bios_strlen(a) == 7);
  CHECK(8, bios_toupper('t') == 'T');
  bios_strcpy(b, "0123456789");
  bios_memmove(b + 2, b, 5);
  CHECK(9, bios_strcmp(b, "0101234789") == 0);
  bios_memset(b, 'z', 3);
  CHECK(10, bios_memcmp(b, "zzz1234789", 10) == 0);
  bios_bzero(b + 3, 10);
  CHECK(11, bios_strlen(b) == 3);
  bios_memcpy(b, a, 8);
  CHECK(12, bios_strcmp(b, "tarvolo") == 0);
  bios_srand(1);
  CHECK(13, bios_rand() == 16838);

  bios_init_heap(heap, sizeof heap);
  char* p = bios_malloc(1);
  char* q = bios_malloc(56);
  CHECK(20, p == heap && q == heap + 8);
  bios_strcpy(p, "1234567");
  char* r = bios_realloc(p, 100);
  CHECK(21, r != p && bios_strcmp(r, "1234567") == 0);
  u32* z = bios_calloc(4, 4);
  CHECK(22, z != 0 && z[0] == 0 && z[3] == 0);
  CHECK(23, bios_malloc(5000) == 0);
  bios_free(q);
  bios_free(r);
  bios_free(z);
  CHECK(24, bios_malloc(4096) == heap);

  bios_printf("fmt %d %s %c %5x|%-3u|%08X\n", -1, "hi", 'A', 0xbeef, 7, 0xC0FFEE);
  bios_printf("args %d %d %d %d %d %d\n", 1, 2, 3, 4, 5, 6);
  bios_printf("hostile %n %*d %ld %p %.99s %s\n", 1, 2, 3, 4, 5, "end");
  bios_puts("puts line");
  bios_printf("table\t%d\nnext\n\n", 7);
  return 0;
}
