/* Preloaded into the program by the card tests: every fsync and fdatasync first sleeps
   for TVL_SLOW_FSYNC_MS milliseconds, as on a disk too busy to answer; a directory's
   sync sleeps TVL_SLOW_FSYNC_DIR_MS instead when that is set (a test that needs only
   the file's sync to be slow need not wait out the rename's too). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

static long delay_ms(int fd) {
  const char* text = getenv("TVL_SLOW_FSYNC_MS");
  const char* dir_text = getenv("TVL_SLOW_FSYNC_DIR_MS");
  struct stat st;
  if (dir_text != NULL && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) text = dir_text;
  return text != NULL ? atol(text) : 0;
}

static void slow_down(int fd) {
  const long ms = delay_ms(fd);
  if (ms <= 0) return;
  struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0) {
  }
}

int fsync(int fd) {
  static int (*real)(int) = NULL;
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  slow_down(fd);
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int) = NULL;
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  slow_down(fd);
  return real(fd);
}
