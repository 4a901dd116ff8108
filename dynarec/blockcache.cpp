// Block cache: blocks by pc, page chains and the coverage bitmap that make
// invalidation exact to the word, and the default memory operations.
#include <algorithm>
#include <cstring>

#include "dynarec/internal.h"

namespace {

// The coverage bitmap keeps one bit per code table index in 64-bit words: i >> 6 picks the word
// and i & 63 the bit, so index 70 is bit 6 of word 1.
inline void set_bit(dynarec_block_cache* c, uint32_t i) { c->coverage[i >> 6] |= 1ull << (i & 63); }
inline void clear_bit(dynarec_block_cache* c, uint32_t i) { c->coverage[i >> 6] &= ~(1ull << (i & 63)); }

// Code table indexes [first, end) a block covers.
inline void block_range(const dynarec_block* b, uint32_t* first, uint32_t* end) {
  *first = dynarec_lut_index(b->pc);
  *end = std::min<uint32_t>(*first + b->nb_ops, DYNAREC_LUT_SIZE);
}

// Tests [first, end) one bitmap word at a time with a mask of bits lo..hi-1. For first 60 and end
// 70, the first pass masks bits 60-63 of word 0 and the second masks bits 0-5 of word 1. The hi ==
// 64 case builds the mask without shifting by 64, which is undefined.
bool any_bit(const dynarec_block_cache* c, uint32_t first, uint32_t end) {
  while (first < end) {
    const uint32_t word = first >> 6, lo = first & 63;
    const uint32_t hi = std::min<uint32_t>(64, lo + (end - first));
    uint64_t mask = (hi == 64 ? ~0ull : ((1ull << hi) - 1)) & (~0ull << lo);
    if (c->coverage[word] & mask) return true;
    first += hi - lo;
  }
  return false;
}

// Blocks sit on the page chain of their first index only, but can reach up to longest_block
// entries further. A scan for index first_index therefore starts longest_block entries earlier:
// with longest_block 100 and first_index 1000 it starts at page (900 / DYNAREC_PAGE_ENTRIES).
// Registration only ever raises longest_block.
inline uint32_t first_page(const dynarec_block_cache* c, uint32_t first_index) {
  return first_index > c->longest_block ? (first_index - c->longest_block) / DYNAREC_PAGE_ENTRIES : 0;
}

}  // namespace

// The cache is zero-filled. state is set only when allocation succeeded, and null is returned
// otherwise.
dynarec_block_cache* dynarec_blockcache_init(dynarec_state* state) {
  auto* cache = static_cast<dynarec_block_cache*>(dynarec_calloc(state, DYNAREC_MEM_INNER, sizeof(dynarec_block_cache)));
  if (cache) cache->state = state;
  return cache;
}

// Blocks are freed before the cache, because freeing them reads cache->state and the chains. A
// null cache is ignored.
void dynarec_free_block_cache(dynarec_block_cache* cache) {
  if (!cache) return;
  dynarec_free_all_blocks(cache);
  dynarec_free(cache->state, DYNAREC_MEM_INNER, sizeof(dynarec_block_cache), cache);
}

// Word index within the low 64 KiB of pc: pc 0x80012344 gives 0x2344 >> 2 = 0x8D1.
uint32_t dynarec_get_lut_entry(const dynarec_block* block) { return (block->pc & 0xFFFF) >> 2; }

// The block is pushed on the front of its bucket chain (hashed by word address) and of the page
// chain of its first index. Coverage bits are set for every word it spans. Nothing checks for a
// block registered twice.
void dynarec_register_block(dynarec_block_cache* cache, dynarec_block* block) {
  const uint32_t bucket = (block->pc >> 2) & (DYNAREC_NB_BUCKETS - 1);
  block->next_in_bucket = cache->buckets[bucket];
  cache->buckets[bucket] = block;
  uint32_t first, end;
  block_range(block, &first, &end);
  const uint32_t page = first / DYNAREC_PAGE_ENTRIES;
  block->next_in_page = cache->pages[page];
  cache->pages[page] = block;
  cache->longest_block = std::max<uint32_t>(cache->longest_block, block->nb_ops);
  for (uint32_t i = first; i < end; ++i) set_bit(cache, i);
}

// A block missing from its bucket is reported and left alone: its page link and coverage stay
// untouched.
void dynarec_unregister_block(dynarec_block_cache* cache, dynarec_block* block) {
  const uint32_t bucket = (block->pc >> 2) & (DYNAREC_NB_BUCKETS - 1);
  dynarec_block** link = &cache->buckets[bucket];
  while (*link && *link != block) link = &(*link)->next_in_bucket;
  if (!*link) {
    dynarec_error("ERROR: Block at PC 0x{:08x} is not in cache", block->pc);
    return;
  }
  *link = block->next_in_bucket;
  uint32_t first, end;
  block_range(block, &first, &end);
  link = &cache->pages[first / DYNAREC_PAGE_ENTRIES];
  while (*link && *link != block) link = &(*link)->next_in_page;
  if (*link) *link = block->next_in_page;
  // Clearing may drop bits that other blocks still cover, so the rescan below puts them back.
  for (uint32_t i = first; i < end; ++i) clear_bit(cache, i);

  // Overlapping blocks keep their coverage.
  if (end == first) return;
  // Only blocks still registered are rescanned, since this block is already unlinked. The scan
  // starts at first_page so that blocks beginning on earlier pages and reaching into the range are
  // found. The guard above keeps end - 1 from wrapping when the block spans no entries.
  const uint32_t last_page = (end - 1) / DYNAREC_PAGE_ENTRIES;
  for (uint32_t page = first_page(cache, first); page <= last_page; ++page) {
    for (dynarec_block* other = cache->pages[page]; other; other = other->next_in_page) {
      uint32_t ofirst, oend;
      block_range(other, &ofirst, &oend);
      for (uint32_t i = std::max(first, ofirst); i < std::min(end, oend); ++i) set_bit(cache, i);
    }
  }
}

bool dynarec_block_covers(const dynarec_block_cache* cache, uint32_t lut_index) {
  return (cache->coverage[lut_index >> 6] >> (lut_index & 63)) & 1;
}

// Matches only a block that starts exactly at pc. Both addresses are normalized before comparing,
// but the bucket is chosen from the raw pc.
dynarec_block* dynarec_find_block(const dynarec_block_cache* cache, uint32_t pc) {
  const uint32_t npc = dynarec_normalize(pc);
  for (dynarec_block* b = cache->buckets[(pc >> 2) & (DYNAREC_NB_BUCKETS - 1)]; b; b = b->next_in_bucket)
    if (dynarec_normalize(b->pc) == npc) return b;
  return nullptr;
}

// Matches any block whose words contain pc, not only its start. A block at 0x1000 with 4 ops
// matches 0x1000 through 0x100F. The caller picks the bucket, which is masked into range.
dynarec_block* dynarec_find_block_from_lut(dynarec_block* const* buckets, uint32_t bucket, uint32_t pc) {
  const uint32_t npc = dynarec_normalize(pc);
  for (dynarec_block* b = buckets[bucket & (DYNAREC_NB_BUCKETS - 1)]; b; b = b->next_in_bucket) {
    const uint32_t start = dynarec_normalize(b->pc);
    if (npc >= start && npc < start + 4u * b->nb_ops) return b;
  }
  return nullptr;
}

void remove_from_code_lut(dynarec_block_cache* cache, dynarec_block* block) {
  dynarec_state* st = cache->state;
  uint32_t first, end;
  block_range(block, &first, &end);
  // Without code only the block's own entry is its; with code its entry points are too.
  if (!block->code) end = std::min(end, first + 1);
  for (uint32_t i = first; i < end; ++i) st->code_lut[i] = nullptr;
}

// A one-at-a-time mix over the block's guest words, seeded with all ones and finished with three
// shift steps. A block with no ops hashes to the finished seed.
uint32_t dynarec_calculate_block_hash(const dynarec_block* block) {
  uint32_t hash = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < block->nb_ops; ++i) {
    hash += block->guest_code[i];
    hash += hash << 10;
    hash ^= hash >> 6;
  }
  hash += hash << 3;
  hash ^= hash >> 11;
  hash += hash << 15;
  return hash;
}

// For an owned entry, a non-null entry means the block was not revoked since it was installed, so
// it counts as current. A revoked block whose hash still matches gets its entry reinstalled (its
// code, or the memset or next-block entry point), so the next call returns early without hashing.
bool dynarec_block_is_outdated(dynarec_state* state, dynarec_block* block) {
  // A shared entry says nothing about this block: its words decide.
  if (!dynarec_lut_owned(block->pc)) return dynarec_calculate_block_hash(block) != block->hash;
  const void*& entry = state->code_lut[dynarec_lut_index(block->pc)];
  if (entry) return false;
  if (dynarec_calculate_block_hash(block) != block->hash) return true;
  if (block->code)
    entry = block->code;
  else
    entry = (block->flags & DYNAREC_BLOCK_IS_MEMSET) ? state->memset_entry : state->get_next_block_entry;
  return false;
}

// Length is capped at 0x200000 bytes and rounded up to words, then clipped at the table end.
// Ranges that touch no coverage bit return after counting, without walking any page chain.
void dynarec_invalidate_blocks(dynarec_block_cache* cache, uint32_t addr, uint32_t length) {
  dynarec_state* st = cache->state;
  length = std::min<uint32_t>(length, 0x200000);
  const uint32_t start = dynarec_lut_index(addr);
  uint32_t words = (length + 3) / 4;
  words = std::min(words, DYNAREC_LUT_SIZE - start);
  dynarec_count(st, DYNAREC_STAT_INVALIDATE_CALLS);
  dynarec_count(st, DYNAREC_STAT_INVALIDATE_WORDS, words);
  if (!words || !any_bit(cache, start, start + words)) {
    dynarec_count(st, DYNAREC_STAT_INVALIDATE_GUARDED);
    return;
  }
  const uint32_t last_page = (start + words - 1) / DYNAREC_PAGE_ENTRIES;
  for (uint32_t page = first_page(cache, start); page <= last_page; ++page) {
    for (dynarec_block* b = cache->pages[page]; b; b = b->next_in_page) {
      dynarec_count(st, DYNAREC_STAT_INVALIDATE_SCANS);
      uint32_t bfirst, bend;
      block_range(b, &bfirst, &bend);
      // Skips blocks whose [bfirst, bend) does not overlap [start, start + words).
      if (bfirst >= start + words || bend <= start) continue;
      // Blocks without code are revoked too, so the next dispatch checks their words.
      if (!st->code_lut[dynarec_lut_index(b->pc)]) continue;
      remove_from_code_lut(cache, b);
      dynarec_count(st, DYNAREC_STAT_INVALIDATE_REVOKED);
    }
  }
}

// An unaligned start is aligned down and the length grows by the slack. Address ...2 with length 4
// becomes ...0 with length 6, which is two words and so includes the second word touched. Only RAM
// and the three mirror regions are invalidated, and mirror addresses fold into the low 0x1FFFFF.
void dynarec_invalidate(dynarec_state* state, uint32_t addr, uint32_t length) {
  uint32_t a = dynarec_normalize(addr);
  length += a & 3;  // keep the last word of an unaligned range
  a &= ~3u;
  const dynarec_map_hit hit = dynarec_get_map(state, a);
  if (hit.index < 0) return;
  if (hit.index >= static_cast<int>(DYNAREC_REGION_MIRROR0) && hit.index <= static_cast<int>(DYNAREC_REGION_MIRROR0 + 2))
    a &= 0x1FFFFF;
  else if (hit.index != static_cast<int>(DYNAREC_REGION_RAM))
    return;
  dynarec_invalidate_blocks(state->block_cache, a, length);
}

// Only the code table is cleared. Blocks and coverage stay, so a later dynarec_block_is_outdated
// call finds an empty entry and decides by hash.
void dynarec_invalidate_all(dynarec_state* state) {
  std::memset(static_cast<void*>(state->code_lut), 0, sizeof state->code_lut);
}

namespace {

// The DEAD flag makes a second call a no-op. Only blocks with code clear their whole table range
// before being unlinked and freed.
void free_one(dynarec_block_cache* cache, dynarec_block* b) {
  if (b->flags & DYNAREC_BLOCK_DEAD) return;
  b->flags |= DYNAREC_BLOCK_DEAD;
  if (b->code) remove_from_code_lut(cache, b);
  dynarec_unregister_block(cache, b);
  dynarec_free_block(cache->state, b);
}

}  // namespace

// next is read before free_one unlinks b, and keep is never freed. Age uses unsigned subtraction,
// so it stays correct when current_cycle wraps. Blocks at least 0x8000001 cycles old are freed.
// Younger blocks are freed only if their entry was revoked and their words changed; an unchanged
// one gets its entry back from dynarec_block_is_outdated.
void dynarec_free_blocks(dynarec_block_cache* cache, const dynarec_block* keep, bool all) {
  dynarec_state* st = cache->state;
  for (uint32_t bucket = 0; bucket < DYNAREC_NB_BUCKETS; ++bucket) {
    dynarec_block* b = cache->buckets[bucket];
    while (b) {
      dynarec_block* next = b->next_in_bucket;
      if (b != keep) {
        bool free_it = all;
        if (!all) {
          const uint32_t age = st->current_cycle - b->creation_cycle;
          if (age >= 0x8000001u)
            free_it = true;
          else if (!st->code_lut[dynarec_lut_index(b->pc)])
            free_it = dynarec_block_is_outdated(st, b);
        }
        if (free_it) free_one(cache, b);
      }
      b = next;
    }
  }
}

void dynarec_free_all_blocks(dynarec_block_cache* cache) { dynarec_free_blocks(cache, nullptr, true); }

void dynarec_remove_outdated_blocks(dynarec_block_cache* cache, const dynarec_block* keep) {
  dynarec_print_info_line("Running out of code space. Cleaning block cache...");
  dynarec_free_blocks(cache, keep, false);
}

// Default memory operations: plain host memory; stores invalidate the code
// they cover unless unsafe optimisation bit 0 is set.
namespace {

// memcpy reads host without alignment or aliasing requirements.
template <typename T>
T load_host(const void* host) {
  T v;
  std::memcpy(&v, host, sizeof v);
  return v;
}

// The host write happens before invalidation, so a rehash of the covered blocks sees the new
// words.
template <typename T>
void store_host(dynarec_state* st, void* host, uint32_t addr, T v, uint32_t bytes) {
  std::memcpy(host, &v, sizeof v);
  if (!(st->unsafe_opt_flags & DYNAREC_UNSAFE_NO_INVALIDATE)) dynarec_invalidate(st, addr, bytes);
}

}  // namespace

// The second argument is unused by every default operation.
void dynarec_default_sb(dynarec_state* st, uint32_t, void* host, uint32_t addr, uint8_t v) { store_host(st, host, addr, v, 1); }
void dynarec_default_sh(dynarec_state* st, uint32_t, void* host, uint32_t addr, uint16_t v) { store_host(st, host, addr, v, 2); }
void dynarec_default_sw(dynarec_state* st, uint32_t, void* host, uint32_t addr, uint32_t v) { store_host(st, host, addr, v, 4); }
void dynarec_default_swu(dynarec_state* st, uint32_t, void* host, uint32_t addr, uint32_t v) { store_host(st, host, addr, v, 8); }
uint32_t dynarec_default_lb(dynarec_state*, uint32_t, void* host, uint32_t) { return load_host<uint8_t>(host); }
uint32_t dynarec_default_lh(dynarec_state*, uint32_t, void* host, uint32_t) { return load_host<uint16_t>(host); }
uint32_t dynarec_default_lw(dynarec_state*, uint32_t, void* host, uint32_t) { return load_host<uint32_t>(host); }
uint32_t dynarec_default_lwu(dynarec_state*, uint32_t, void* host, uint32_t) { return load_host<uint32_t>(host); }

// Initialization is positional, so this order (sb, sh, sw, lb, lh, lw, lwu, swu) must match the
// member order of dynarec_mem_ops.
const dynarec_mem_ops dynarec_default_ops = {
    dynarec_default_sb, dynarec_default_sh, dynarec_default_sw, dynarec_default_lb,
    dynarec_default_lh, dynarec_default_lw, dynarec_default_lwu, dynarec_default_swu,
};
