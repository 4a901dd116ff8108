/*
 * Measures work per thread, either with user-space instruction counters opened through
 * perf_event_open or with thread CPU time as a fallback. A WorkClock adds up counter deltas for
 * one activity as it moves between per-thread records: enter notes a start reading, and leave adds
 * the difference to the total. The first record the clock opens fixes the unit for every later
 * record, so the sum never mixes units. CountHistogram keeps counts in log-linear buckets and
 * answers percentile queries from them.
 */
#include "ostrel/perf.h"

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "ostrel/log.h"

namespace ostrel::perf {
namespace {

constexpr std::uint64_t kInstructionsEvent = PERF_COUNT_HW_INSTRUCTIONS;

int open_counter(std::uint64_t config) {
  // The kernel reads as many attribute bytes as we declare; keep 128 zeroed
  // even where the installed header's struct is shorter.
  union {
    perf_event_attr attr;
    unsigned char bytes[128];
  } a;
  std::memset(&a, 0, sizeof a);
  // The counter counts only user-space events of the calling thread on any CPU. It starts counting
  // as soon as it is opened, because disabled is 0.
  a.attr.type = PERF_TYPE_HARDWARE;
  a.attr.size = 128;
  a.attr.config = config;
  a.attr.exclude_kernel = 1;
  a.attr.exclude_hv = 1;
  a.attr.disabled = 0;
  // Returns the new descriptor, or -1 when the kernel refuses to open the counter.
  return static_cast<int>(
      ::syscall(SYS_perf_event_open, &a.attr, 0 /* this thread */, -1 /* any cpu */, -1, PERF_FLAG_FD_CLOEXEC));
}

// The PMU type number of a processor kind on hybrid machines, 0 when absent.
long pmu_type(const char* name) {
  std::ifstream in(std::string("/sys/bus/event_source/devices/") + name + "/type");
  long type = 0;
  // A missing or unreadable type file yields 0, which the caller treats as an absent processor
  // kind.
  if (!(in >> type)) return 0;
  return type;
}

std::uint64_t read_fd(int fd) {
  std::uint64_t value = 0;
  // A short or failed read gives 0 instead of a partial value.
  if (::read(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return 0;
  return value;
}

std::uint64_t thread_cpu_ns() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

// Whichever unit is chosen, the counter is ok, because the CPU-time fallback needs nothing opened.
ThreadWorkCounter::ThreadWorkCounter() {
  if (open_instructions()) {
    unit_ = WorkUnit::instructions;
  } else {
    unit_ = WorkUnit::cpu_time_ns;
  }
  ok_ = true;
}

ThreadWorkCounter::ThreadWorkCounter(WorkUnit unit) : unit_(unit) {
  ok_ = unit == WorkUnit::cpu_time_ns ? true : open_instructions();
}

ThreadWorkCounter::~ThreadWorkCounter() { close_all(); }

bool ThreadWorkCounter::open_instructions() {
  int slot = 0;
  for (const char* kind : {"cpu_core", "cpu_atom"}) {
    const long type = pmu_type(kind);
    if (type != 0 && slot < 2) {
      // On hybrid machines, the PMU type goes into the upper 32 bits of config, so the count is
      // limited to that kind of core. With both kinds present, the two counts are summed in read.
      fds_[slot++] = open_counter((static_cast<std::uint64_t>(type) << 32) | kInstructionsEvent);
    }
  }
  // Without hybrid PMUs, a single generic instructions counter is opened.
  if (slot == 0) fds_[slot++] = open_counter(kInstructionsEvent);
  for (int i = 0; i < slot; ++i) {
    // If any counter fails to open, all of them are closed, so read never sums a partial set.
    if (fds_[i] < 0) {
      close_all();
      return false;
    }
  }
  return true;
}

std::uint64_t ThreadWorkCounter::read() const {
  if (!ok_) return 0;
  if (unit_ == WorkUnit::cpu_time_ns) return thread_cpu_ns();
  std::uint64_t total = fds_[0] >= 0 ? read_fd(fds_[0]) : 0;
  if (fds_[1] >= 0) total += read_fd(fds_[1]);
  return total;
}

void ThreadWorkCounter::close_all() {
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

std::uint64_t WorkClock::reading(const Thread& record) {
  return record.counter ? record.counter->read() : 0;
}

void WorkClock::open(Thread& record) {
  // The first record opened picks its own unit with fallback. Every later record is forced to that
  // unit without fallback, so it can fail and is counted in failures_.
  if (!unit_fixed_) {
    record.counter.emplace();
    unit_ = record.counter->unit();
    unit_fixed_ = true;
  } else {
    record.counter.emplace(unit_);
  }
  record.opened = true;
  if (!record.counter->ok()) {
    ++failures_;
    ostrel::error("perf", "a thread's work counter did not open; its work is missing from the clock");
  }
}

void WorkClock::start() {
  if (running_) return;
  if (own_.opened) {
    // Once the own record is opened, its counter belongs to the owner thread, so a start from any
    // other thread aborts.
    if (std::this_thread::get_id() != owner_) {
      ostrel::error("perf", "a work clock was started on a thread other than the one it counts");
      std::abort();
    }
  } else {
    owner_ = std::this_thread::get_id();
    open(own_);
  }
  running_ = true;
  current_ = &own_;
  own_.start_reading = reading(own_);
}

void WorkClock::stop() {
  running_ = false;
  current_ = nullptr;
}

std::uint64_t WorkClock::now() const {
  if (current_ == nullptr) return total_;
  // The total plus the segment of the current record that is still in progress.
  return total_ + (reading(*current_) - current_->start_reading);
}

void WorkClock::enter(Thread* record) {
  if (record == nullptr || !running_) return;
  // A record gets its counter lazily, the first time it is entered.
  if (!record->opened) open(*record);
  current_ = record;
  record->start_reading = reading(*record);
}

WorkClock::Thread* WorkClock::leave() {
  if (!running_ || current_ == nullptr) return nullptr;
  Thread* left = current_;
  // The finished segment is added to the total. The record is returned so that the caller can
  // enter it again later.
  total_ += reading(*left) - left->start_reading;
  current_ = nullptr;
  return left;
}

std::size_t CountHistogram::bucket_of(std::uint64_t value) {
  if (value < 64) return static_cast<std::size_t>(value);
  // Above 63, the top six bits after the leading one select one of 64 sub-buckets. For example,
  // 200 has m = 7 and c = 1, and (200 >> 1) + 64 = 164. The largest value, 2^64 - 1, lands in
  // bucket 3775, the last one.
  const int m = 63 - std::countl_zero(value);
  const int c = m - 6;
  return static_cast<std::size_t>((value >> c) + 64u * static_cast<unsigned>(c));
}

std::uint64_t CountHistogram::bucket_top(std::size_t index) {
  if (index < 64) return index;
  const std::size_t shift = (index - 64) / 64;
  // Inverts bucket_of. For bucket 164, shift = 1 and base = 101, so the top is 202 - 1 = 201, and
  // the bucket holds 200 and 201.
  const std::uint64_t base = (index % 64) + 65;
  // The last bucket's top is 2^64 - 1: the shift wraps to 0 before the minus one.
  return (shift >= 64 ? 0 : (base << shift)) - 1;
}

void CountHistogram::add(std::uint64_t value) {
  ++buckets_[bucket_of(value)];
  ++count_;
  sum_ += value;
  if (value > maximum_) maximum_ = value;
}

std::uint64_t CountHistogram::percentile(double p) const {
  if (count_ == 0) return 0;
  // For example, with 10 values and p = 0.9, rank is 9, and the result is the top of the bucket
  // holding the ninth smallest value. A p of 0 or less still targets the first value.
  const double rank = std::ceil(p * static_cast<double>(count_));
  std::uint64_t target = 1;
  if (rank > 1.0) target = rank >= 18446744073709551616.0 ? ~0ull : static_cast<std::uint64_t>(rank);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    running += buckets_[i];
    // The result is capped at the maximum, because a bucket's top can exceed every value actually
    // added to it.
    if (running >= target) return std::min(bucket_top(i), maximum_);
  }
  return maximum_;
}

}  // namespace ostrel::perf
