// Runs a test helper program as a child process and collects its exit status,
// standard output and standard error.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace psx::platform::test {

struct ChildResult {
  bool exited = false;  // false when a signal ended the child
  int status = -1;      // exit status, or the signal number when !exited
  std::string out;
  std::string err;
};

// Environment changes for the child: a value sets the variable, kUnset removes it.
inline const std::string kUnset = "\x01";

class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads standard output until it contains text; false at end of output.
  bool waitForOutput(const std::string& text);
  void signal(int number);
  // Drains both pipes and reaps the child.
  ChildResult finish();

 private:
  bool pump();

  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  ChildResult result_;
};

ChildResult runChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);

}  // namespace psx::platform::test
