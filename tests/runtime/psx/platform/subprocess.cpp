#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace psx::platform::test {

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto eq = text.find('=');
    if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value == kUnset) {
      merged.erase(name);
    } else {
      merged[name] = value;
    }
  }
  // Every program a test starts brings up the GPU driver, which keeps allocations past
  // exit that cannot be told apart from ours; under the sanitizer it runs without leak
  // checks, as the tests that bring the driver up themselves do.
  if (const auto asan = merged.find("ASAN_OPTIONS"); asan != merged.end()) {
    asan->second += ":detect_leaks=0";
  }
  std::vector<std::string> envText;
  for (const auto& [name, value] : merged) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& text : args) argp.push_back(text.data());
  argp.push_back(nullptr);

  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Ends with the test, even one that dies without running its destructors.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

bool Child::pump() {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  const int nfds = 2;
  if (outFd_ < 0 && errFd_ < 0) return false;
  // Generous: a busy machine can keep a working child quiet for a long while.
  if (::poll(fds, nfds, 180000) <= 0) return false;
  char buffer[4096];
  for (int i = 0; i < nfds; ++i) {
    int& fd = i == 0 ? outFd_ : errFd_;
    if (fd < 0 || fds[i].revents == 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      ::close(fd);
      fd = -1;
      continue;
    }
    (i == 0 ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

bool Child::waitForOutput(const std::string& text) {
  while (result_.out.find(text) == std::string::npos) {
    if (!pump()) return false;
  }
  return true;
}

void Child::signal(int number) { ::kill(pid_, number); }

ChildResult Child::finish() {
  while (outFd_ >= 0 || errFd_ >= 0) {
    if (!pump()) {
      ::kill(pid_, SIGKILL);  // silent for 3 minutes: do not hang the test run
      break;
    }
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  result_.exited = WIFEXITED(status);
  result_.status = result_.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return result_;
}

ChildResult runChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  Child child(argv, env);
  return child.finish();
}

}  // namespace psx::platform::test
