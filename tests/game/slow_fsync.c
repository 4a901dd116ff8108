/* Preloaded into the program by the card and settings tests: every fsync and fdatasync
   first sleeps for TVL_SLOW_FSYNC_MS milliseconds, as on a disk too busy to answer.
   With TVL_FSYNC_HOOK set, a sync of a file whose path holds TVL_FSYNC_HOOK_ON first
   runs that shell command (without this shim), on the first TVL_FSYNC_HOOK_TIMES such
   syncs (1 when unset): another program changing files while a save is under way. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static void slow_down(void) {
  const char* text = getenv("TVL_SLOW_FSYNC_MS");
  const long ms = text != NULL ? atol(text) : 0;
  if (ms <= 0) return;
  struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0) {
  }
}

/* The environment without the shim and its hook, for the command. */
static char** plain_environment(void) {
  size_t n = 0;
  while (environ[n] != NULL) ++n;
  char** out = calloc(n + 1, sizeof *out);
  if (out == NULL) return NULL;
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (strncmp(environ[i], "LD_PRELOAD=", 11) == 0 || strncmp(environ[i], "TVL_FSYNC_HOOK", 14) == 0) continue;
    out[kept++] = environ[i];
  }
  return out;
}

/* Whether the file open at fd has a name holding `on`. A file made without a name and
   linked in later (O_TMPFILE) shows no name in /proc, so its folder is searched for it. */
static int named_with(int fd, const char* on) {
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return 0;
  path[length] = '\0';
  if (strstr(path, on) != NULL) return 1;
  struct stat st;
  char* slash = strrchr(path, '/');
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || slash == NULL) return 0;
  *slash = '\0';
  DIR* folder = opendir(path[0] != '\0' ? path : "/");
  if (folder == NULL) return 0;
  int found = 0;
  for (struct dirent* entry = readdir(folder); entry != NULL && !found; entry = readdir(folder)) {
    struct stat other;
    found = strstr(entry->d_name, on) != NULL && fstatat(dirfd(folder), entry->d_name, &other, AT_SYMLINK_NOFOLLOW) == 0 &&
            other.st_dev == st.st_dev && other.st_ino == st.st_ino;
  }
  closedir(folder);
  return found;
}

static void run_hook(int fd) {
  static int runs = 0;
  const char* command = getenv("TVL_FSYNC_HOOK");
  const char* on = getenv("TVL_FSYNC_HOOK_ON");
  const char* times_text = getenv("TVL_FSYNC_HOOK_TIMES");
  const int times = times_text != NULL ? atoi(times_text) : 1;
  if (command == NULL || on == NULL || __atomic_load_n(&runs, __ATOMIC_ACQUIRE) >= times) return;
  if (!named_with(fd, on) || __atomic_fetch_add(&runs, 1, __ATOMIC_ACQ_REL) >= times) return;
  char** env = plain_environment();
  if (env == NULL) return;
  char* argv[] = {"/bin/sh", "-c", (char*)command, NULL};
  pid_t child = 0;
  if (posix_spawn(&child, "/bin/sh", NULL, NULL, argv, env) == 0) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  free(env);
}

int fsync(int fd) {
  static int (*real)(int) = NULL;
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  run_hook(fd);
  slow_down();
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int) = NULL;
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  run_hook(fd);
  slow_down();
  return real(fd);
}
