/*
 * Runs zenity as a child process through posix_spawn, with stdin from /dev/null and stdout sent to
 * a pipe that the parent reads without blocking. start spawns the child. Each poll drains the pipe
 * and checks the child with WNOHANG. finish turns the exit status into chosen, cancelled or
 * failed. child_, output_ and read_ carry the child, the pipe and the accumulated output between
 * calls. The destructor stops and reaps a child that is still running.
 */
#include "runtime/psx/host/file_dialog.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

// Declared so that posix_spawn can hand the parent's environment to the child.
extern char** environ;

namespace psx::host {
namespace fs = std::filesystem;

// Entries are taken in PATH order; the first executable regular file named zenity wins. An unset
// PATH finds nothing.
std::optional<fs::path> FileDialog::find() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view directory = rest.substr(0, colon);
    // With no colon left, this is the last entry.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (directory.empty() || directory.front() != '/') continue;  // never the working directory
    const fs::path candidate = fs::path(directory) / "zenity";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> FileDialog::arguments(const std::string& title, const std::vector<FileFilter>& filters,
                                               const fs::path& folder) {
  std::vector<std::string> args{"--file-selection", "--title=" + title};
  // A trailing slash makes zenity open the folder rather than preselect a file in it.
  if (!folder.empty()) args.push_back("--filename=" + (folder / "").string());
  for (const FileFilter& filter : filters) {
    // The pattern "chd" becomes "*.chd" and "*" stays "*", giving for example "--file-filter=Disc
    // image (CHD) | *.chd".
    const std::string glob = filter.pattern == "*" ? "*" : "*." + filter.pattern;
    args.push_back("--file-filter=" + filter.name + " | " + glob);
  }
  return args;
}

bool FileDialog::start(const fs::path& program, const std::string& title, const std::vector<FileFilter>& filters,
                       const fs::path& folder) {
  // Every start begins from failed, with old output, choice and error cleared, so a failed start
  // reports only its own reason.
  state_ = State::failed;
  chosen_.clear();
  error_.clear();
  read_.clear();
  int pipe_fds[2];
  // With O_CLOEXEC set, the child inherits neither pipe end; it gets only the dup2'd stdout,
  // because dup2 does not carry the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error_ = fmt::format("cannot make a pipe for {}: {}", program.string(), std::strerror(errno));
    return false;
  }
  std::vector<std::string> args = arguments(title, filters, folder);
  args.insert(args.begin(), program.filename().string());
  std::vector<char*> argv;
  // argv points into args, so args must stay alive until posix_spawn returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  const int spawned = ::posix_spawn(&child_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    child_ = -1;
    error_ = fmt::format("cannot start {}: {}", program.string(), std::strerror(spawned));
    return false;
  }
  output_ = pipe_fds[0];
  ::fcntl(output_, F_SETFL, ::fcntl(output_, F_GETFL) | O_NONBLOCK);
  state_ = State::running;
  return true;
}

FileDialog::State FileDialog::poll() {
  if (state_ != State::running) return state_;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n > 0) {
      read_.append(buffer, std::size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A read error other than EINTR also ends the drain for this turn.
    break;  // no more for now (EAGAIN), or the end of the output
  }
  int status = 0;
  // WNOHANG leaves the child running unreaped; when the child has not ended, waitpid returns 0 and
  // the state stays running.
  const pid_t done = ::waitpid(child_, &status, WNOHANG);
  if (done == child_) {
    // Whatever the program wrote before it ended is in the pipe still.
    for (ssize_t n; (n = ::read(output_, buffer, sizeof buffer)) > 0;) read_.append(buffer, std::size_t(n));
    child_ = -1;
    finish(status);
  } else if (done < 0 && errno != EINTR) {
    child_ = -1;
    error_ = fmt::format("cannot wait for the file dialog: {}", std::strerror(errno));
    state_ = State::failed;
  }
  if (state_ != State::running && output_ >= 0) {
    ::close(output_);
    output_ = -1;
  }
  return state_;
}

void FileDialog::finish(int status) {
  // Exit 0 with an empty first line counts as a cancel. Exit 1 is zenity's cancel, and any other
  // exit code or a signal counts as failed.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    // One path, ended by a line feed; a path with its own line feeds cannot be told apart.
    std::string path = read_.substr(0, read_.find('\n'));
    if (path.empty()) {
      state_ = State::cancelled;
    } else {
      chosen_ = std::move(path);
      state_ = State::chosen;
    }
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 1) {
    state_ = State::cancelled;  // the player closed the dialog
  } else {
    error_ = WIFEXITED(status) ? fmt::format("the file dialog ended with status {}", WEXITSTATUS(status))
                               : fmt::format("the file dialog was ended by signal {}", WTERMSIG(status));
    state_ = State::failed;
  }
}

FileDialog::~FileDialog() {
  // The blocking wait, retried on EINTR, reaps the child, so none is left behind when the dialog
  // is destroyed mid-run.
  if (child_ > 0) {
    ::kill(child_, SIGTERM);
    int status = 0;
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (output_ >= 0) ::close(output_);
}

}  // namespace psx::host
