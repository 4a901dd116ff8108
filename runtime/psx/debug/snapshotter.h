// psx::debug::Snapshotter writes raw dumps of guest main RAM and scratchpad while a
// title runs: at listed step numbers, every N steps, and whenever the process gets
// SIGUSR1, up to a maximum number of dumps. Its writer also serves the run-end dump
// and the "dumpram" command.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/psx/platform/fs.h"

class Core;

namespace psx::debug {

class Snapshotter {
 public:
  // Called at the end of every field step; steps count from 1. The first call reads
  // the settings and installs the SIGUSR1 handler; later calls take settings changed
  // at run time.
  void tick(Core& core, std::uint64_t step);
  void configure();
  // The SIGUSR1 handler, which only notes the request. Installed at the start of every
  // run, so the signal never ends the process, even before the first step.
  static void installSignalHandler();
  // One scheduled or requested dump, subject to the maximum; true when it was written.
  bool capture(Core& core, std::uint64_t step, std::string_view reason);

  // The 2 MiB of guest RAM to the path and the 1 KiB scratchpad to the path + ".spad",
  // each replaced whole; when the RAM file fails the scratchpad is not attempted.
  static bool writeRam(Core& core, const psx::platform::Destination& to);
  // writeRam unless either name is a held file: then the refusal, worded for `who`, is
  // logged and nothing is written.
  static bool writeRam(Core& core, const psx::platform::Destination& to, std::string_view who,
                       const std::vector<psx::platform::HeldFile>& held);
  // The files the run holds, which no dump replaces.
  void setHeldFiles(psx::platform::HeldFiles held) { held_ = std::move(held); }
  // "scratch/raw/snap_<step>.bin"
  static std::string snapPath(std::uint64_t step);

  // Whether a SIGUSR1 request waits for the next tick.
  static bool requested();

  bool configured() const { return configured_; }
  std::int32_t written() const { return written_; }

 private:
  void takeSchedule();

  bool configured_ = false;
  std::string scheduleText_;
  std::vector<std::uint32_t> steps_;  // sorted ascending
  std::int32_t every_ = 0;
  std::int32_t maximum_ = 0;
  std::int32_t written_ = 0;
  psx::platform::HeldFiles held_;
};

}  // namespace psx::debug
