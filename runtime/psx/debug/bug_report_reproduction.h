// How to reproduce a reported scene from what the report holds: the machine state, else
// the pad recording from boot. Names only files the report actually holds.
#pragma once

#include <cstdint>

#include "bug-report/report.h"

namespace psx::debug {

struct ReportHolds {
  bool state = false;  // "state.bin"
  bool pad = false;    // "repro.pad"
  bool card = false;   // "memcard.mcr"
};

// Empty when the report holds neither the state nor the pad recording. padFrame is the
// reported frame of the recording.
bug_report::Reproduction reportReproduction(const ReportHolds& holds, std::uint64_t padFrame);

}  // namespace psx::debug
