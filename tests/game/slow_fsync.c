/* Preloaded into the program by the card and settings tests: every fsync and fdatasync
   first sleeps for TVL_SLOW_FSYNC_MS milliseconds, as on a disk too busy to answer; a
   directory's sync sleeps TVL_SLOW_FSYNC_DIR_MS instead when that is set (a test that
   needs only the file's sync to be slow need not wait out the rename's too).

   With TVL_FSYNC_HOOK set, a sync of a file whose name holds TVL_FSYNC_HOOK_ON first
   runs that shell command (without this shim), on the first TVL_FSYNC_HOOK_TIMES such
   syncs (1 when unset): another program changing files while a save is under way.

   A test that must act while a given file is being synced sets TVL_SLOW_FSYNC_HOLD to a
   path P and TVL_SLOW_FSYNC_HOLD_NAME to a part of the file's name: a sync of such a
   file first makes P.held and waits until P.go exists (at most
   two minutes, so a test that never answers cannot hang the program), then sleeps as
   any sync does. Once P.go exists, later syncs of such files do not wait.

   TVL_SLOW_FSYNC_MATCH, when set, slows only the files whose path holds that text (as
   /proc names it: a temporary made without a name stays "<folder>/#<inode> (deleted)"
   even once linked, so "<folder>/" matches the files in a folder and not the folder).
   TVL_SLOW_FSYNC_TELL, when set, writes "[slow-fsync] <path>" to standard error as a
   slow sync begins, so a test can act while the program is inside it. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static void sleep_ms(long ms) {
  struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0) {
  }
}

/* Whether a name of the open file in its folder holds the part. The file's own link in
   /proc names it only when it was made with a name: one made unnamed and linked in later
   is found by its inode in the folder. */
static int named(int fd, const char* part) {
  char link[64], file[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, file, sizeof file - 1);
  struct stat st;
  if (n <= 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  file[n] = 0;
  if (strstr(file, part) != NULL) return 1;
  char* slash = strrchr(file, '/');
  if (slash == NULL) return 0;
  *slash = 0;
  DIR* folder = opendir(slash == file ? "/" : file);
  if (folder == NULL) return 0;
  int found = 0;
  for (const struct dirent* entry; !found && (entry = readdir(folder)) != NULL;) {
    found = entry->d_ino == st.st_ino && strstr(entry->d_name, part) != NULL;
  }
  closedir(folder);
  return found;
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

static void run_hook(int fd) {
  static int runs = 0;
  const char* command = getenv("TVL_FSYNC_HOOK");
  const char* on = getenv("TVL_FSYNC_HOOK_ON");
  const char* times_text = getenv("TVL_FSYNC_HOOK_TIMES");
  const int times = times_text != NULL ? atoi(times_text) : 1;
  if (command == NULL || on == NULL || __atomic_load_n(&runs, __ATOMIC_ACQUIRE) >= times) return;
  if (!named(fd, on) || __atomic_fetch_add(&runs, 1, __ATOMIC_ACQ_REL) >= times) return;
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

static void hold(int fd) {
  const char* at = getenv("TVL_SLOW_FSYNC_HOLD");
  const char* part = getenv("TVL_SLOW_FSYNC_HOLD_NAME");
  if (at == NULL || part == NULL || *at == 0 || *part == 0) return;
  if (!named(fd, part)) return;
  char held[4096], go[4096];
  snprintf(held, sizeof held, "%s.held", at);
  snprintf(go, sizeof go, "%s.go", at);
  if (access(go, F_OK) == 0) return;
  const int out = open(held, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out >= 0) close(out);
  for (int waited = 0; waited < 120000 && access(go, F_OK) != 0; waited += 10) sleep_ms(10);
}

static long delay_ms(int fd) {
  const char* text = getenv("TVL_SLOW_FSYNC_MS");
  const char* dir_text = getenv("TVL_SLOW_FSYNC_DIR_MS");
  struct stat st;
  if (dir_text != NULL && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) text = dir_text;
  return text != NULL ? atol(text) : 0;
}

static void slow_down(int fd) {
  run_hook(fd);
  hold(fd);
  const long ms = delay_ms(fd);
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
  sleep_ms(ms);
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
