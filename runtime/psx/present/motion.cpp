#include "runtime/psx/present/motion.h"

namespace psx::present {

std::uint32_t blendedWord(Motion, std::uint32_t, std::uint32_t c, float) { return c; }
std::uint32_t MotionTrack::extent() const { return stride; }
MotionSet::MotionSet(std::span<const MotionTrack> tracks, std::span<MotionSource* const> sources)
    : tracks_(tracks), sources_(sources) {}
void MotionSet::sample(Core&) {}
void MotionSet::write(GuestRedraw&, float) const {}
void MotionSet::settle(bool) {}
std::optional<MotionRule::Samples> MotionSet::pairedRecord(std::size_t, std::uint32_t) const { return {}; }
void MotionSet::report() const {}
void TransformRule::blend(const Samples&, float, std::span<std::uint32_t>) const {}
void RingRule::blend(const Samples&, float, std::span<std::uint32_t>) const {}
std::optional<double> RingRule::exactHalf(const Samples&, std::size_t, Halfword, float) const { return {}; }

}  // namespace psx::present
