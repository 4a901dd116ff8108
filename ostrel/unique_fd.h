// A file descriptor that one owner holds: closed when the owner lets go of it, on every
// way out, unless release() has handed it on.
#pragma once

#include <unistd.h>

#include <utility>

namespace ostrel {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  // -1 when it holds none.
  int get() const noexcept { return fd_; }
  // The descriptor, no longer closed here.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes what it held and holds fd instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace ostrel
