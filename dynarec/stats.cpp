// Execution statistics, process-wide memory accounting and the recompiler's
// own message output.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dynarec/internal.h"

namespace {
// Process-wide byte counts by kind, shared by every state.
std::atomic<uint32_t> dynarec_bytes[4];
}  // namespace

void dynarec_print_error(const std::string& text) {
  // Colour codes are written only when stderr is a terminal, so redirected output stays plain.
  if (isatty(STDERR_FILENO))
    fmt::print(stderr, "\033[01;31m{}\033[0m\n", text);
  else
    fmt::print(stderr, "{}\n", text);
}

void dynarec_print_info_line(const std::string& text) {
  fmt::print(stdout, "{}\n", text);
  // Flushed so each line appears at once even when stdout is buffered.
  std::fflush(stdout);
}

void dynarec_register(dynarec_mem_kind kind, uint32_t bytes) {
  // Relaxed order: the counters are only totals and order no other data.
  dynarec_bytes[kind].fetch_add(bytes, std::memory_order_relaxed);
}

void dynarec_unregister(dynarec_mem_kind kind, uint32_t bytes) {
  dynarec_bytes[kind].fetch_sub(bytes, std::memory_order_relaxed);
}

void* dynarec_malloc(dynarec_state*, dynarec_mem_kind kind, size_t size) {
  void* p = std::malloc(size);
  // Sizes are counted in 32 bits, and only successful allocations are counted.
  if (p) dynarec_register(kind, static_cast<uint32_t>(size));
  return p;
}

void* dynarec_calloc(dynarec_state*, dynarec_mem_kind kind, size_t size) {
  void* p = std::calloc(1, size);
  if (p) dynarec_register(kind, static_cast<uint32_t>(size));
  return p;
}

void dynarec_free(dynarec_state*, dynarec_mem_kind kind, size_t size, void* ptr) {
  if (!ptr) return;
  // Must receive the allocation's size and kind, or the counts drift; a null pointer changes
  // nothing.
  dynarec_unregister(kind, static_cast<uint32_t>(size));
  std::free(ptr);
}

uint32_t dynarec_get_mem_usage(dynarec_mem_kind kind) { return dynarec_bytes[kind].load(std::memory_order_relaxed); }

uint32_t dynarec_get_total_mem_usage() {
  return dynarec_get_mem_usage(DYNAREC_MEM_CODE) + dynarec_get_mem_usage(DYNAREC_MEM_MIPS) +
         dynarec_get_mem_usage(DYNAREC_MEM_IR) + dynarec_get_mem_usage(DYNAREC_MEM_INNER);
}

float dynarec_get_average_ipi() {
  const uint32_t mips = dynarec_get_mem_usage(DYNAREC_MEM_MIPS);
  // Code bytes per byte counted as MIPS; 0 when that count is zero.
  return mips ? static_cast<float>(dynarec_get_mem_usage(DYNAREC_MEM_CODE)) / static_cast<float>(mips) : 0.0f;
}

void dynarec_print_info(dynarec_state* state) {
  // Prints at most once per 2^28-cycle epoch: counts 0x0FFFFFFF and 0x10000000 differ in the top
  // four bits, so crossing between them prints.
  const uint32_t epoch = state->current_cycle & 0xF0000000u;
  if (epoch == state->last_printed_epoch) return;
  state->last_printed_epoch = epoch;
  dynarec_print_info_line(fmt::format(
      "Dynarec RAM usage: IR {} KiB, CODE {} KiB, MIPS {} KiB, TOTAL {} KiB, avg. IPI {:f}",
      dynarec_get_mem_usage(DYNAREC_MEM_IR) >> 10, dynarec_get_mem_usage(DYNAREC_MEM_CODE) >> 10,
      dynarec_get_mem_usage(DYNAREC_MEM_MIPS) >> 10, dynarec_get_total_mem_usage() >> 10, dynarec_get_average_ipi()));
}

void dynarec_count(dynarec_state* state, unsigned counter, uint64_t n) { state->stats.counters[counter] += n; }

void dynarec_record_fallback_instruction(dynarec_state* state) {
  // Counted only when a fallback reason is set, once overall and once in that reason's slot.
  if (!state->fallback_reason) return;
  ++state->stats.counters[DYNAREC_STAT_FALLBACK_OPS];
  ++state->stats.counters[DYNAREC_STAT_FALLBACK_OPS_BY_REASON + state->fallback_reason];
}

const dynarec_execution_stats* dynarec_get_execution_stats(const dynarec_state* state) { return &state->stats; }

void dynarec_reset_execution_stats(dynarec_state* state) { std::memset(&state->stats, 0, sizeof state->stats); }

dynarec_fallback_event dynarec_get_last_fallback(const dynarec_state* state) { return state->stats.last_fallback; }

bool dynarec_execution_is_dynarec_dominated(const dynarec_state* state) {
  // True only for strictly fewer fallback ops than executed ops; with both counts zero, false.
  return state->stats.counters[DYNAREC_STAT_FALLBACK_OPS] < state->stats.counters[DYNAREC_STAT_EXECUTED_OPS];
}
