/*
 * Reserves page-rounded memory for generated code as two mappings of one memfd file when it can: a
 * read-write view for writing code and a read-execute view for running it. When mode is automatic
 * and the dual setup fails, it falls back to a single read-write-execute anonymous mapping. create
 * reports each failure through error and an empty optional. The resulting object owns its mappings
 * and is move-only, and release unmaps each distinct view once.
 */
#include "jit/exec_memory.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

namespace jit {

namespace {

size_t page_size() {
  // Queried once and kept in a function-local static. The rounding in create assumes the result is
  // a power of two.
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

std::string os_error(const char* what) {
  // Reads errno, so each caller calls it straight after the failing system call, before anything
  // else can overwrite errno.
  return fmt::format("{}: {}", what, std::strerror(errno));
}

}  // namespace

const char* mapping_mode_name(MappingMode mode) {
  switch (mode) {
    case MappingMode::automatic: return "automatic";
    case MappingMode::dual_view: return "dual_view";
    case MappingMode::single_rwx: return "single_rwx";
  }
  return "invalid";
}

std::optional<ExecMemory> ExecMemory::create(size_t bytes, MappingMode mode, std::string& error) {
  // Sizes of zero or above 2 GiB are refused before any mapping is attempted.
  constexpr size_t kMaxBytes = size_t{1} << 31;
  if (bytes == 0 || bytes > kMaxBytes) {
    error = fmt::format("code memory size {} is outside 1..{}", bytes, kMaxBytes);
    return std::nullopt;
  }
  // Rounds up to whole pages: with 4096-byte pages, 5000 becomes (5000 + 4095) & ~4095 = 8192.
  const size_t size = (bytes + page_size() - 1) & ~(page_size() - 1);

  if (mode == MappingMode::automatic || mode == MappingMode::dual_view) {
    // Two views of one anonymous memory file: the code is written through one
    // and run through the other.
    const int fd = memfd_create("tvl-jit-code", MFD_CLOEXEC);
    std::string reason;
    if (fd < 0) {
      reason = os_error("memfd_create");
    } else if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
      reason = os_error("ftruncate");
    } else {
      void* w = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
      if (w == MAP_FAILED) {
        reason = os_error("mmap of the writable view");
      } else {
        void* x = mmap(nullptr, size, PROT_READ | PROT_EXEC, MAP_SHARED | MAP_NORESERVE, fd, 0);
        if (x == MAP_FAILED) {
          reason = os_error("mmap of the executable view");
          // Unmaps the writable view so a failed dual attempt leaves nothing mapped.
          munmap(w, size);
        } else {
          // The descriptor is not needed once both views map the file.
          close(fd);
          return ExecMemory(static_cast<std::byte*>(x), static_cast<std::byte*>(w), size,
                            MappingMode::dual_view);
        }
      }
    }
    // Reached only after a failed dual attempt. automatic drops through to the single mapping
    // below, while dual_view returns the recorded reason.
    if (fd >= 0) close(fd);
    if (mode == MappingMode::dual_view) {
      error = reason;
      return std::nullopt;
    }
  }

  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    error = os_error("mmap of executable memory");
    return std::nullopt;
  }
  // Both pointers hold the same address, which lets release unmap it only once.
  return ExecMemory(static_cast<std::byte*>(p), static_cast<std::byte*>(p), size,
                    MappingMode::single_rwx);
}

ExecMemory::ExecMemory(ExecMemory&& other) noexcept
    : exec_(std::exchange(other.exec_, nullptr)),
      write_(std::exchange(other.write_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mode_(other.mode_) {}

ExecMemory& ExecMemory::operator=(ExecMemory&& other) noexcept {
  if (this != &other) {
    release();
    exec_ = std::exchange(other.exec_, nullptr);
    write_ = std::exchange(other.write_, nullptr);
    size_ = std::exchange(other.size_, 0);
    // The source keeps its mode_, but with exec_ null its destructor unmaps nothing.
    mode_ = other.mode_;
  }
  return *this;
}

ExecMemory::~ExecMemory() { release(); }

void ExecMemory::release() {
  // Moved-from or already released objects have exec_ null, so a second release or the destructor
  // does nothing.
  if (exec_ == nullptr) return;
  munmap(exec_, size_);
  if (write_ != exec_) munmap(write_, size_);
  exec_ = write_ = nullptr;
  size_ = 0;
}

}  // namespace jit
