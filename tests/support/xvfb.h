// An Xvfb of a test's own: the server picks a free display number itself and writes
// it to a pipe, so tests running side by side never share one.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace psx::test {

struct Xvfb {
  pid_t pid = -1;       // -1 when it did not start
  std::string display;  // ":N", empty when it did not start
};

// Starts Xvfb with one screen of the given geometry ("640x480x24"); the caller stops it.
inline Xvfb startXvfb(const std::string& screen) {
  Xvfb server;
  int fds[2];
  if (pipe(fds) != 0) return server;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // Not the test's output: a server left behind by a test that died must not hold
  // the test runner's pipe open.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string fd = std::to_string(fds[1]);
  std::string args[] = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp"};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data(),
                  args[5].data(), args[6].data(), args[7].data(), nullptr};
  if (posix_spawnp(&server.pid, argv[0], &actions, nullptr, argv, environ) != 0) server.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string number;
  char c = 0;
  while (server.pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (!number.empty()) server.display = ":" + number;
  return server;
}

}  // namespace psx::test
