// CodePool: the executable-memory pool that generated code lives in. A
// two-level segregated-fit allocator over one ExecMemory mapping: allocate,
// free and shrink a chunk in place, each in constant time. Chunks never move.
// Chunk addresses are executable addresses; bytes are written through
// `writable()`. Not thread-safe: one thread allocates and frees.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jit/exec_memory.h"

namespace jit {

// Where a piece of code is written and where it runs; the two differ when the
// mapping has separate views.
struct CodeSpan {
  std::byte* exec = nullptr;
  std::byte* write = nullptr;
  size_t size = 0;
};

struct PoolStats {
  size_t capacity = 0;      // bytes managed
  size_t used = 0;          // bytes in live chunks (rounded to the granule)
  size_t free = 0;          // bytes in free blocks
  size_t largest_free = 0;  // the largest single free block
  size_t chunks = 0;        // live chunks
  size_t free_blocks = 0;   // free blocks (1 when nothing is fragmented)
};

class CodePool {
 public:
  static constexpr size_t kGranule = 16;  // chunk alignment and size unit
  static constexpr size_t kMinCapacity = 64 * 1024;
  static constexpr size_t kMaxCapacity = size_t{1} << 30;  // keeps every jump inside within rel32

  // Maps `capacity` bytes (rounded up to whole pages). Returns nothing and
  // writes an English reason into `error` when the size is out of range or
  // the host refuses the mapping.
  static std::unique_ptr<CodePool> create(size_t capacity, MappingMode mode, std::string& error);

  CodePool(const CodePool&) = delete;
  CodePool& operator=(const CodePool&) = delete;

  // A chunk of at least `bytes` (at least one granule), 16-byte aligned;
  // nullptr when no free block is large enough.
  std::byte* allocate(size_t bytes);
  // Returns a chunk to the pool; nullptr is ignored. False when `exec` is not
  // the start of a live chunk (nothing changes then).
  bool free(const void* exec);
  // Shrinks a live chunk in place to at least `bytes`; its start stays where
  // it is and the tail becomes free. False for an unknown chunk or a size
  // above the chunk's own.
  bool shrink(const void* exec, size_t bytes);

  // Size in bytes of a live chunk, 0 when `exec` does not start one.
  size_t chunk_size(const void* exec) const;
  CodeSpan span(const void* exec) const;
  std::byte* writable(const void* exec) const { return memory_.writable(exec); }
  bool contains(const void* exec) const { return memory_.contains(exec); }
  MappingMode mode() const { return memory_.mode(); }
  const ExecMemory& memory() const { return memory_; }
  PoolStats stats() const;

 private:
  static constexpr int kSlLog2 = 4;
  static constexpr int kSlCount = 1 << kSlLog2;
  static constexpr int kFlCount = 28;
  static constexpr uint32_t kNil = UINT32_MAX;

  struct Block {
    uint32_t offset = 0;  // granules from the mapping start
    uint32_t size = 0;    // granules
    uint32_t prev_phys = kNil, next_phys = kNil;
    uint32_t prev_free = kNil, next_free = kNil;
    bool free = false;
  };

  explicit CodePool(ExecMemory memory);

  uint32_t new_block(uint32_t offset, uint32_t size);
  void drop_block(uint32_t index);
  void insert_free(uint32_t index);
  void remove_free(uint32_t index);
  uint32_t find_free(uint32_t granules) const;
  uint32_t live_block(const void* exec) const;
  // Splits `granules` off the front of `index`; the rest becomes a free block
  // merged with its free successor.
  void split_tail(uint32_t index, uint32_t granules);

  ExecMemory memory_;
  std::vector<Block> blocks_;
  std::vector<uint32_t> spare_;
  std::unordered_map<uint32_t, uint32_t> live_;  // granule offset -> block
  uint32_t fl_bitmap_ = 0;
  std::array<uint32_t, kFlCount> sl_bitmap_{};
  std::array<std::array<uint32_t, kSlCount>, kFlCount> heads_{};
  size_t used_granules_ = 0;
};

// Owns one chunk of a CodePool and gives it back when destroyed.
class PoolChunk {
 public:
  PoolChunk() = default;
  PoolChunk(CodePool& pool, std::byte* exec) : pool_(exec ? &pool : nullptr), exec_(exec) {}
  PoolChunk(PoolChunk&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)), exec_(std::exchange(other.exec_, nullptr)) {}
  PoolChunk& operator=(PoolChunk&& other) noexcept {
    if (this != &other) {
      reset();
      pool_ = std::exchange(other.pool_, nullptr);
      exec_ = std::exchange(other.exec_, nullptr);
    }
    return *this;
  }
  PoolChunk(const PoolChunk&) = delete;
  PoolChunk& operator=(const PoolChunk&) = delete;
  ~PoolChunk() { reset(); }

  std::byte* get() const { return exec_; }
  explicit operator bool() const { return exec_ != nullptr; }
  // Gives up ownership without freeing.
  std::byte* release() {
    pool_ = nullptr;
    return std::exchange(exec_, nullptr);
  }
  void reset() {
    if (pool_ != nullptr) pool_->free(exec_);
    pool_ = nullptr;
    exec_ = nullptr;
  }

 private:
  CodePool* pool_ = nullptr;
  std::byte* exec_ = nullptr;
};

}  // namespace jit
