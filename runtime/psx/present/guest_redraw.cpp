#include "runtime/psx/present/guest_redraw.h"

#include "runtime/psx/core/core.h"

namespace psx::present {

GuestRedraw::GuestRedraw(Core& core)
    : core_(&core), gteGuard_(core.gte), journal_(psx::cpu::SideEffectMode::discarded) {}
GuestRedraw::~GuestRedraw() = default;
void GuestRedraw::writeWord(std::uint32_t, std::uint32_t) {}
void GuestRedraw::writeHalf(std::uint32_t, std::uint16_t) {}
void GuestRedraw::writeByte(std::uint32_t, std::uint8_t) {}
void GuestRedraw::writeVertex(std::uint32_t, const psx::gte::ProjectedVertex&) {}
void GuestRedraw::writeCopy(std::uint32_t, const VramCopy&) {}
void GuestRedraw::keep(std::uint32_t, std::uint32_t) {}
void GuestRedraw::keepNothing() {}
void GuestRedraw::applied(std::span<const std::uint32_t>) {}
bool GuestRedraw::run(std::uint32_t, std::span<const std::uint32_t>) { return false; }
bool GuestRedraw::dispatch(std::uint32_t, std::span<const std::uint32_t>) { return false; }
bool GuestRedraw::dispatchTo(std::uint32_t, std::uint32_t, std::span<const std::uint32_t>, std::span<const Skip>) {
  return false;
}
bool GuestRedraw::resumeTo(std::uint32_t, std::uint32_t, std::uint32_t) { return false; }

}  // namespace psx::present
