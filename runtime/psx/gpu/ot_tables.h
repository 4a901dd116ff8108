// Ordering-table walk state of one machine's GPU capture.
#pragma once

namespace psx::gpu {

class OtTables {
 public:
  OtTables() = default;
  ~OtTables() = default;
  OtTables(const OtTables&) = delete;
  OtTables& operator=(const OtTables&) = delete;
};

}  // namespace psx::gpu
