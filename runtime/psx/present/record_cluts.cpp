#include "runtime/psx/present/record_cluts.h"

namespace psx::present {

void CycledRows::sample(Core&, const PaletteCycles*) {}
bool CycledRows::steps(std::int32_t, std::int32_t, std::span<const std::uint16_t>,
                       std::span<const std::uint16_t>) const {
  return false;
}
bool CycledRows::holds(const Row&, std::span<const std::uint16_t>) const { return false; }
void RecordCluts::index(const FrameRecord&, const Between&) {}
void RecordCluts::index(const FrameRecord&) {}
bool RecordCluts::resolve(FrameRecord&, DrawPrimitive&, std::span<const std::uint16_t>) { return true; }
const RecordCluts::Indexed* RecordCluts::find(std::span<const Indexed>, std::uint32_t) { return nullptr; }

}  // namespace psx::present
