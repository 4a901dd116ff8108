/*
 * Hands out granule-aligned chunks of one executable mapping and keeps each free run of granules
 * on a doubly linked list chosen by its size class. Each run, free or live, has a record in
 * blocks_ that holds its granule offset and size and links to its physical neighbours; indices of
 * discarded records wait in spare_ for reuse. allocate finds a free block through the two bitmaps,
 * unlinks it and splits off its unused tail. free and shrink give space back and merge it with
 * free neighbours, so no two free blocks ever sit side by side. live_ maps each live chunk's start
 * to its record, and that is how a caller's pointer is recognized.
 */
#include "jit/code_pool.h"

#include <bit>

#include <fmt/format.h>

namespace jit {

namespace {

// A size class: fl picks a row of heads_ and a bit of fl_bitmap_, and sl picks a list within that
// row and a bit of sl_bitmap_[fl].
struct Mapping {
  int fl;
  int sl;
};

// First level: the power of two of the size; second level: its next four bits.
constexpr Mapping map_size(uint32_t granules, int sl_log2) {
  const uint32_t sl_count = 1u << sl_log2;
  // Sizes below 16 granules get one class each in row 0, so that row is exact.
  if (granules < sl_count) return {0, static_cast<int>(granules)};
  const int top = std::bit_width(granules) - 1;
  // Example with sl_log2 4: 100 granules is binary 1100100 and top is 6, so fl is 3 and sl is (100
  // >> 2) ^ 16 = 25 ^ 16 = 9; that class holds 100..103. A size of 16 maps to fl 1, sl 0, which
  // continues straight after row 0.
  return {top - sl_log2 + 1, static_cast<int>((granules >> (top - sl_log2)) ^ sl_count)};
}

}  // namespace

// Rejects an out-of-range capacity before anything is mapped. The constructor is private, so the
// pool is built with new inside the unique_ptr.
std::unique_ptr<CodePool> CodePool::create(size_t capacity, MappingMode mode, std::string& error) {
  if (capacity < kMinCapacity || capacity > kMaxCapacity) {
    error = fmt::format("code pool capacity {} is outside {}..{}", capacity, kMinCapacity,
                        kMaxCapacity);
    return nullptr;
  }
  auto memory = ExecMemory::create(capacity, mode, error);
  if (!memory) return nullptr;
  return std::unique_ptr<CodePool>(new CodePool(std::move(*memory)));
}

CodePool::CodePool(ExecMemory memory) : memory_(std::move(memory)) {
  // kNil marks an empty list; without this fill, the zeros of heads_ would name block 0.
  for (auto& row : heads_) row.fill(kNil);
  // Granules are counted from memory_.size(), the size actually mapped, not from the requested
  // capacity.
  const uint32_t whole = static_cast<uint32_t>(memory_.size() / kGranule);
  const uint32_t first = new_block(0, whole);
  insert_free(first);
}

// Reuses a dropped record index when one is waiting and wipes its stale links and free flag;
// otherwise it appends. Appending can reallocate blocks_, so any Block& held across this call
// becomes invalid.
uint32_t CodePool::new_block(uint32_t offset, uint32_t size) {
  uint32_t index;
  if (!spare_.empty()) {
    index = spare_.back();
    spare_.pop_back();
    blocks_[index] = Block{};
  } else {
    index = static_cast<uint32_t>(blocks_.size());
    blocks_.emplace_back();
  }
  blocks_[index].offset = offset;
  blocks_[index].size = size;
  return index;
}

// Only queues the index for reuse. The record keeps its old contents until new_block clears it, so
// callers read what they need before dropping it.
void CodePool::drop_block(uint32_t index) { spare_.push_back(index); }

// Pushes the block at the head of its class list and sets the class's bits in both bitmaps. The
// class comes from the current size, so the size must already be final.
void CodePool::insert_free(uint32_t index) {
  Block& b = blocks_[index];
  const Mapping m = map_size(b.size, kSlLog2);
  uint32_t& head = heads_[m.fl][m.sl];
  b.free = true;
  b.prev_free = kNil;
  b.next_free = head;
  if (head != kNil) blocks_[head].prev_free = index;
  head = index;
  fl_bitmap_ |= 1u << m.fl;
  sl_bitmap_[m.fl] |= 1u << m.sl;
}

// The class is recomputed from b.size, so a block must be removed before its size changes, or it
// would be unlinked from the wrong list. An emptied list clears its sl bit and an emptied row
// clears its fl bit, so the bitmaps record exactly which lists are non-empty.
void CodePool::remove_free(uint32_t index) {
  Block& b = blocks_[index];
  const Mapping m = map_size(b.size, kSlLog2);
  if (b.prev_free != kNil) {
    blocks_[b.prev_free].next_free = b.next_free;
  } else {
    heads_[m.fl][m.sl] = b.next_free;
  }
  if (b.next_free != kNil) blocks_[b.next_free].prev_free = b.prev_free;
  if (heads_[m.fl][m.sl] == kNil) {
    sl_bitmap_[m.fl] &= ~(1u << m.sl);
    if (sl_bitmap_[m.fl] == 0) fl_bitmap_ &= ~(1u << m.fl);
  }
  b.free = false;
  b.prev_free = b.next_free = kNil;
}

// Returns the index of a free block of at least granules, or kNil. It leaves the block linked.
uint32_t CodePool::find_free(uint32_t granules) const {
  // Good fit: round the request up to the start of the next size class so any
  // block of the class found is large enough.
  uint32_t rounded = granules;
  if (granules >= static_cast<uint32_t>(kSlCount)) {
    const int top = std::bit_width(granules) - 1;
    // Example: 101 granules has top 6, so 3 is added and 104 maps to class 104..107. A request
    // that already starts a class, such as 100, stays in that class.
    rounded += (1u << (top - kSlLog2)) - 1;
  }
  const Mapping m = map_size(rounded, kSlLog2);
  if (m.fl < kFlCount) {
    // Drops the classes below sl in the same row. If nothing remains, the lowest non-empty higher
    // row is used, and since every class there is larger, its lowest class is taken.
    uint32_t sl_map = sl_bitmap_[m.fl] & (~0u << m.sl);
    int fl = m.fl;
    if (sl_map == 0) {
      // Guards the shift width, because shifting a 32-bit value by 32 or more is undefined.
      const uint32_t fl_map = m.fl + 1 < 32 ? fl_bitmap_ & (~0u << (m.fl + 1)) : 0;
      if (fl_map != 0) {
        fl = std::countr_zero(fl_map);
        sl_map = sl_bitmap_[fl];
      }
    }
    if (sl_map != 0) return heads_[fl][std::countr_zero(sl_map)];
  }
  // The request's own class may still hold a block that fits exactly or
  // better; look through it before giving up.
  const Mapping own = map_size(granules, kSlLog2);
  // Costs time in proportion to the length of this one list, and runs only when the rounded search
  // found nothing.
  if (own.fl < kFlCount) {
    for (uint32_t i = heads_[own.fl][own.sl]; i != kNil; i = blocks_[i].next_free) {
      if (blocks_[i].size >= granules) return i;
    }
  }
  return kNil;
}

// Example: splitting a 40-granule block at offset 8 down to 7 leaves a 33-granule rest at offset
// 15. If a free 10-granule block followed, the rest grows to 43 granules and takes over that
// block's successor.
void CodePool::split_tail(uint32_t index, uint32_t granules) {
  Block& b = blocks_[index];
  if (b.size <= granules) return;
  const uint32_t rest_offset = b.offset + granules;
  uint32_t rest_size = b.size - granules;
  uint32_t next = b.next_phys;
  b.size = granules;
  if (next != kNil && blocks_[next].free) {
    // The tail joins the free block that follows.
    remove_free(next);
    rest_size += blocks_[next].size;
    const uint32_t after = blocks_[next].next_phys;
    // The index is dropped before new_block runs, so the rest may reuse that very index.
    drop_block(next);
    next = after;
  }
  const uint32_t rest = new_block(rest_offset, rest_size);
  // new_block may have grown the vector: refer to blocks by index from here.
  blocks_[rest].prev_phys = index;
  blocks_[rest].next_phys = next;
  blocks_[index].next_phys = rest;
  if (next != kNil) blocks_[next].prev_phys = rest;
  insert_free(rest);
}

// Example: 100 bytes round up to 7 granules, which is 112 bytes.
std::byte* CodePool::allocate(size_t bytes) {
  const size_t wanted = bytes == 0 ? 1 : (bytes + kGranule - 1) / kGranule;
  // Rejecting anything larger than the whole pool also keeps the uint32_t cast below from
  // truncating.
  if (wanted > memory_.size() / kGranule) return nullptr;
  const uint32_t granules = static_cast<uint32_t>(wanted);
  const uint32_t index = find_free(granules);
  if (index == kNil) return nullptr;
  remove_free(index);
  split_tail(index, granules);
  // After the split the block holds exactly granules, since find_free only returns blocks at least
  // that large.
  const Block& b = blocks_[index];
  live_.emplace(b.offset, index);
  used_granules_ += b.size;
  return memory_.exec_base() + size_t{b.offset} * kGranule;
}

// Maps an executable address to its live record. An address inside a chunk, an unaligned one or
// one outside the mapping all give kNil.
uint32_t CodePool::live_block(const void* exec) const {
  if (!memory_.contains(exec)) return kNil;
  const size_t byte_offset = static_cast<const std::byte*>(exec) - memory_.exec_base();
  if (byte_offset % kGranule != 0) return kNil;
  const auto it = live_.find(static_cast<uint32_t>(byte_offset / kGranule));
  return it == live_.end() ? kNil : it->second;
}

// Merges with the free block before it first and then with the one after, so at most two merges
// keep free blocks from touching. Example: freeing B in free A | live B | free C leaves one block
// A+B+C under A's index, and the indices of B and C go to spare_.
bool CodePool::free(const void* exec) {
  if (exec == nullptr) return true;
  uint32_t index = live_block(exec);
  if (index == kNil) return false;
  // The live_ entry is keyed by this chunk's own offset, so it is erased before index may move to
  // prev.
  live_.erase(blocks_[index].offset);
  used_granules_ -= blocks_[index].size;

  const uint32_t prev = blocks_[index].prev_phys;
  if (prev != kNil && blocks_[prev].free) {
    remove_free(prev);
    blocks_[prev].size += blocks_[index].size;
    blocks_[prev].next_phys = blocks_[index].next_phys;
    if (blocks_[index].next_phys != kNil) blocks_[blocks_[index].next_phys].prev_phys = prev;
    drop_block(index);
    index = prev;
  }
  const uint32_t next = blocks_[index].next_phys;
  if (next != kNil && blocks_[next].free) {
    remove_free(next);
    blocks_[index].size += blocks_[next].size;
    blocks_[index].next_phys = blocks_[next].next_phys;
    if (blocks_[next].next_phys != kNil) blocks_[blocks_[next].next_phys].prev_phys = index;
    drop_block(next);
  }
  insert_free(index);
  return true;
}

// An equal size changes nothing and still returns true, and a freed tail merges with a following
// free block. Example: shrinking a 10-granule chunk to 40 bytes keeps 3 granules and frees 7, so
// used_granules_ drops by 7.
bool CodePool::shrink(const void* exec, size_t bytes) {
  const uint32_t index = live_block(exec);
  if (index == kNil) return false;
  const size_t wanted = bytes == 0 ? 1 : (bytes + kGranule - 1) / kGranule;
  if (wanted > blocks_[index].size) return false;
  const uint32_t before = blocks_[index].size;
  split_tail(index, static_cast<uint32_t>(wanted));
  used_granules_ -= before - blocks_[index].size;
  return true;
}

size_t CodePool::chunk_size(const void* exec) const {
  const uint32_t index = live_block(exec);
  return index == kNil ? 0 : size_t{blocks_[index].size} * kGranule;
}

// The const_cast only restores the pointer type. exec must start a live chunk, otherwise an empty
// span comes back.
CodeSpan CodePool::span(const void* exec) const {
  const size_t size = chunk_size(exec);
  if (size == 0) return {};
  auto* p = const_cast<std::byte*>(static_cast<const std::byte*>(exec));
  return {p, memory_.writable(p), size};
}

// Walks every free list, so the cost grows with the number of free blocks. used and chunks come
// straight from counters that allocate, free and shrink keep up to date.
PoolStats CodePool::stats() const {
  PoolStats s;
  s.capacity = memory_.size();
  s.used = used_granules_ * kGranule;
  s.chunks = live_.size();
  for (int fl = 0; fl < kFlCount; ++fl) {
    for (int sl = 0; sl < kSlCount; ++sl) {
      for (uint32_t i = heads_[fl][sl]; i != kNil; i = blocks_[i].next_free) {
        const size_t bytes = size_t{blocks_[i].size} * kGranule;
        s.free += bytes;
        s.free_blocks += 1;
        if (bytes > s.largest_free) s.largest_free = bytes;
      }
    }
  }
  return s;
}

}  // namespace jit
