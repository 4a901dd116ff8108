/* Preloaded into the program by the card tests: every fsync and fdatasync first sleeps
   for TVL_SLOW_FSYNC_MS milliseconds, as on a disk too busy to answer.
   TVL_SLOW_FSYNC_MATCH, when set, slows only the files whose path holds that text (as
   /proc names it: a temporary made without a name stays "<folder>/#<inode> (deleted)"
   even once linked, so "<folder>/" matches the files in a folder and not the folder).
   TVL_SLOW_FSYNC_TELL, when set, writes "[slow-fsync] <path>" to standard error as a
   slow sync begins, so a test can act while the program is inside it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void slow_down(int fd) {
  const char* text = getenv("TVL_SLOW_FSYNC_MS");
  const long ms = text != NULL ? atol(text) : 0;
  if (ms <= 0) return;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  path[length > 0 ? length : 0] = '\0';
  const char* match = getenv("TVL_SLOW_FSYNC_MATCH");
  if (match != NULL && *match != '\0' && strstr(path, match) == NULL) return;
  const char* tell = getenv("TVL_SLOW_FSYNC_TELL");
  if (tell != NULL && *tell != '\0') {
    char line[4200];
    const int n = snprintf(line, sizeof line, "[slow-fsync] %s\n", path);
    if (n > 0) {
      const ssize_t ignored = write(STDERR_FILENO, line, (size_t)(n < (int)sizeof line ? n : (int)sizeof line - 1));
      (void)ignored;
    }
  }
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
