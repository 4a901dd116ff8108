// ExecMemory: one mapping of host memory for generated machine code, with a
// writable view and an executable view. Where the host allows it the two are
// separate mappings of one memory file, so no page is ever writable and
// executable at the same address; otherwise one read-write-execute mapping
// serves as both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace jit {

enum class MappingMode : uint8_t {
  automatic,    // dual view when the host allows it, else a single RWX mapping
  dual_view,    // two views of one memory file: read-write and read-execute
  single_rwx,   // one mapping that is readable, writable and executable
};

const char* mapping_mode_name(MappingMode mode);

class ExecMemory {
 public:
  // Maps `bytes` (rounded up to whole pages). Returns nothing and writes an
  // English reason into `error` when the host refuses.
  static std::optional<ExecMemory> create(size_t bytes, MappingMode mode, std::string& error);

  ExecMemory(ExecMemory&& other) noexcept;
  ExecMemory& operator=(ExecMemory&& other) noexcept;
  ExecMemory(const ExecMemory&) = delete;
  ExecMemory& operator=(const ExecMemory&) = delete;
  ~ExecMemory();

  std::byte* exec_base() const { return exec_; }
  std::byte* write_base() const { return write_; }
  size_t size() const { return size_; }
  MappingMode mode() const { return mode_; }

  bool contains(const void* exec_address) const {
    auto p = static_cast<const std::byte*>(exec_address);
    return p >= exec_ && p < exec_ + size_;
  }
  // The writable alias of an executable address inside the mapping.
  std::byte* writable(const void* exec_address) const {
    return write_ + (static_cast<const std::byte*>(exec_address) - exec_);
  }

 private:
  ExecMemory(std::byte* exec, std::byte* write, size_t size, MappingMode mode)
      : exec_(exec), write_(write), size_(size), mode_(mode) {}
  void release();

  std::byte* exec_ = nullptr;
  std::byte* write_ = nullptr;
  size_t size_ = 0;
  MappingMode mode_ = MappingMode::single_rwx;
};

}  // namespace jit
