// The bookkeeping of one show: which record it shows, from which interval, and
// how the frame was split; made by the frame presenter, read by the pacer, the
// frame-cost meters and the bug report.
#pragma once

#include <cstdint>
#include <optional>

namespace psx::present {

struct PresentNote {
  std::uint64_t fence = 0;
  std::optional<std::uint64_t> shown;  // record number shown
  std::optional<std::uint64_t> from;   // earlier record of the interval
  float t = 1.0f;                      // blend fraction; 1 for a drawn record
  std::int32_t n = 0;                  // interval length in fields; 0 when none was used
  std::int32_t fields = 0;
  std::int32_t parts = 0;
  bool composed = false;  // built from an in-between record
  bool cut = false;
  std::int32_t logic = 0;  // logic frame of the step in progress
};

}  // namespace psx::present
