// Per-thread work measurement (user-space instructions, or thread CPU time where
// performance counters are unavailable) and a log-linear count histogram.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <thread>

namespace ostrel::perf {

enum class WorkUnit : int { instructions = 0, cpu_time_ns = 1 };

// Counts the thread that constructed it (instructions) or the thread that
// reads it (CPU time).
class ThreadWorkCounter {
 public:
  // Instructions when the kernel allows it, otherwise thread CPU time; always ok.
  ThreadWorkCounter();
  // CPU time is always ok; instructions are tried without fallback.
  explicit ThreadWorkCounter(WorkUnit unit);
  ~ThreadWorkCounter();
  ThreadWorkCounter(const ThreadWorkCounter&) = delete;
  ThreadWorkCounter& operator=(const ThreadWorkCounter&) = delete;

  // 0 when not ok.
  std::uint64_t read() const;
  void close_all();

  WorkUnit unit() const { return unit_; }
  bool ok() const { return ok_; }

 private:
  bool open_instructions();

  int fds_[2] = {-1, -1};  // one per processor kind on hybrid machines
  WorkUnit unit_ = WorkUnit::instructions;
  bool ok_ = false;
};

// A running total of work done for one activity, even as it moves between
// threads. Bound for life to the thread of its first start.
class WorkClock {
 public:
  struct Thread {
    std::optional<ThreadWorkCounter> counter;
    bool opened = false;
    std::uint64_t start_reading = 0;
  };

  WorkClock() = default;
  WorkClock(const WorkClock&) = delete;
  WorkClock& operator=(const WorkClock&) = delete;

  // Nothing while running. Aborts when called from a thread other than the owner.
  void start();
  void stop();
  std::uint64_t now() const;
  void open(Thread& record);
  void enter(Thread* record);
  Thread* leave();

  bool running() const { return running_; }
  WorkUnit unit() const { return unit_; }
  std::uint64_t failures() const { return failures_; }

 private:
  static std::uint64_t reading(const Thread& record);

  bool running_ = false;
  WorkUnit unit_ = WorkUnit::instructions;
  bool unit_fixed_ = false;
  std::thread::id owner_;
  Thread own_;
  Thread* current_ = nullptr;
  std::uint64_t total_ = 0;
  std::uint64_t failures_ = 0;
};

// Values 0..63 have a bucket each; every [2^k, 2^(k+1)) above is split into 64
// equal buckets, so a bucket is never wider than 1/64 of its values.
class CountHistogram {
 public:
  static constexpr std::size_t kBuckets = 3776;

  void add(std::uint64_t value);
  // 0 when empty; never more than the largest value added.
  std::uint64_t percentile(double p) const;

  static std::size_t bucket_of(std::uint64_t value);
  // The largest value that falls into bucket index.
  static std::uint64_t bucket_top(std::size_t index);

  std::uint64_t count() const { return count_; }
  std::uint64_t sum() const { return sum_; }
  std::uint64_t maximum() const { return maximum_; }

 private:
  std::array<std::uint32_t, kBuckets> buckets_{};
  std::uint64_t count_ = 0;
  std::uint64_t sum_ = 0;
  std::uint64_t maximum_ = 0;
};

}  // namespace ostrel::perf
