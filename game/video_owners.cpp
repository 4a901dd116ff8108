/*
 * Implements the owners that tie each step of the title to the presentation layer. A finished
 * field first records the scene identity read from guest RAM into SceneCut, then commits one
 * presenter frame, and the run stops unless the Game's presentation fence rose by exactly one.
 * ProjectionOwner predicts centre and distance from the view descriptor in a0, runs the retail
 * body, and stops fatally unless the body published those same values. The first agreeing view
 * published while a plan source is set goes to that source, which WidescreenOwner can use to build
 * a projection plan. That plan is written into the Game on every call, but only the first usable
 * one is kept and logged.
 */
#include "game/video_owners.h"

#include <cmath>

#include <fmt/format.h>

#include "game/guest_turns.h"
#include "ostrel/log.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/registers.h"
#include "runtime/psx/host/game.h"
#include "runtime/psx/platform/fatal.h"

namespace tvl {

// Reads the scene word and a block pointer at fixed offsets from the guest's gp register. When the
// pointer is zero, the sub-scene defaults to 0 and the flag to false. Otherwise both come from
// that block, and the flag is bit 30 of its first word.
SceneIdentity SceneCut::read(Core& core) {
  const std::uint32_t gp = core.regs[psx::cpu::kGp];
  const std::uint32_t state = core.mem_r32(gp + 0x340);
  const std::uint32_t scene = core.mem_r32(gp + 0x188);
  if (state == 0) return {scene, 0, false};
  return {scene, core.mem_r32(state + 0x1A10), (core.mem_r32(state) & (1u << 30)) != 0};
}

// A cut is reported on the first observation and on any later one whose scene, sub-scene or flag
// differs from the last. For example, observing {5,0,false} twice gives a cut and then no cut.
void SceneCut::observe(const SceneIdentity& identity) {
  cut_ = !seen_ || identity != last_;
  seen_ = true;
  last_ = identity;
}

// The scene cut is updated before the frame is committed. fences_ counts only the steps whose
// commit moved the Game's fence by exactly one.
void PresentationOwner::finishField(Core& core, std::uint32_t fields) {
  Game& game = boundGame(core, "tvl-presentation", "frame fence requires a bound Game");
  sceneCut_.observe(SceneCut::read(core));
  // A commit that advances the fence by zero, or by more than one, stops the run.
  const std::uint64_t before = game.presentationFence();
  game.framePresenter.commit(&core, static_cast<int>(fields));
  if (game.presentationFence() != before + 1) {
    psx::fatalStop("tvl-presentation", "framework did not advance exactly one frame fence");
  }
  ++fences_;
}

// Source indices 0, 1 and 2 follow the values of Source: lensflare, state and overlay. Any other
// index yields 0.
std::uint32_t ProjectionOwner::sourceReturnAddress(std::uint32_t source) {
  switch (source) {
    case 0: return native::kProjectionReturnLensflare;
    case 1: return native::kProjectionReturnState;
    case 2: return native::kProjectionReturnOverlay;
    default: return 0;
  }
}

ProjectionOwner::Source ProjectionOwner::classifyProjectionSource(std::uint32_t ra) {
  if (ra == native::kProjectionReturnLensflare) return Source::lensflare;
  if (ra == native::kProjectionReturnOverlay) return Source::overlay;
  if (ra == native::kProjectionReturnState) return Source::state;
  psx::fatalStop("tvl-projection",
                 fmt::format("projection owner reached from unmeasured return 0x{:08X}; expected one of "
                             "0x{:08X}/0x{:08X}/0x{:08X}",
                             ra, native::kProjectionReturnLensflare, native::kProjectionReturnState,
                             native::kProjectionReturnOverlay));
}

// Predicts the publication from the view descriptor at a0: half the signed 16-bit width and
// height, plus the 32-bit distance. For example, a 320x240 view gives centre (160,120). The retail
// body must set both offset and screen distance within 0.001 of these values or the run stops.
// Only then does the new value become current, the old current becomes previous, and the sequence
// rises by one.
void ProjectionOwner::publish(Core& core, const Body& body, Source /*source*/) {
  if (!body) psx::fatalStop("tvl-projection", "projection publication requires the preserved retail body");
  const std::uint32_t view = core.regs[psx::cpu::kA0];
  PublishedProjection next;
  next.view = view;
  next.width = static_cast<std::int16_t>(core.mem_r16(view + 0x20));
  next.height = static_cast<std::int16_t>(core.mem_r16(view + 0x22));
  next.centreX = next.width / 2;
  next.centreY = next.height / 2;
  next.distance = core.mem_r32(view + 0x18);
  next.sequence = current_.sequence + 1;
  // A call that sets neither value must not be judged by an earlier call's.
  core.projection = {};
  body(core);
  const Core::Projection& p = core.projection;
  const bool agrees = p.offsetSet && p.screenSet && std::fabs(p.offsetX - static_cast<float>(next.centreX)) < 0.001f &&
                      std::fabs(p.offsetY - static_cast<float>(next.centreY)) < 0.001f &&
                      std::fabs(p.screenDistance - static_cast<float>(next.distance)) < 0.001f;
  if (!agrees) {
    psx::fatalStop("tvl-projection",
                   fmt::format("retail projection publication disagreed with view 0x{:08X}: expected ({},{},H={}), "
                               "got ({},{},H={})",
                               view, next.centreX, next.centreY, next.distance, p.offsetX, p.offsetY,
                               p.screenDistance));
  }
  previous_ = current_;
  current_ = next;
  // The plan source runs once, with the first agreeing view published while a source is set. Later
  // publications leave the plan alone even if the view size changes.
  if (planSource_ && !planLatched_) {
    planSource_(core, {next.width, next.height, static_cast<std::int32_t>(next.distance)});
    planLatched_ = true;
  }
}

// Unknown values give "?". The enum overload below reuses this table through a plain cast.
std::string_view aspectName(std::uint32_t aspect) {
  switch (aspect) {
    case 0: return "4:3";
    case 1: return "16:9";
    case 2: return "21:9";
    case 3: return "match-sink";
    default: return "?";
  }
}

std::string_view aspectName(psx::present::PresentationAspect aspect) {
  return aspectName(static_cast<std::uint32_t>(aspect));
}

// A non-positive width, height or distance is fatal. Every call recomputes the plan from the
// Game's wide settings and stores it in game.guestProjection before deciding whether to keep it
// here.
void WidescreenOwner::latchPlan(Core& core, const GuestViewProjection& view) {
  if (view.width <= 0 || view.height <= 0 || view.distance <= 0) {
    psx::fatalStop("wide", fmt::format("TVL widescreen cannot widen an unusable guest view: {}x{} H={}", view.width,
                                       view.height, view.distance));
  }
  // The player's settings and the output surface the render device shows on, so the
  // plan is the one the picture follows; the Game keeps it.
  Game& game = boundGame(core, "wide", "the widescreen plan requires a bound Game");
  const psx::present::GuestProjectionPlan plan =
      psx::present::latchGuestProjection(core, {{view.width, view.height}, view.width}, game.wideSettings());
  game.guestProjection = plan;
  // Once a kept plan has a nonzero projection width, later calls still update the Game but leave
  // plan_, latched_ and the log untouched. Until then, each call replaces the kept plan and logs
  // it again.
  if (plan_.projection.width != 0) return;
  plan_ = plan;
  latched_ = true;
  ostrel::info("wide",
               "TVL widescreen owner resolved from the GUEST'S OWN published view ({}x{}, the view descriptor's own "
               "+0x20/+0x22): aspect={} native presentation {}x{} -> presentation {}x{} (margin {}px), native "
               "projection {}x{} -> projection {}x{} (margin {}px, centre X {}), guest draw width {} -> {}. {}",
               view.width, view.height, aspectName(plan.aspect), plan.native.width, plan.native.height,
               plan.wideNative.width, plan.wideNative.height, plan.extension, plan.projection.width,
               plan.projection.height, plan.wideProjection.width, plan.wideProjection.height,
               plan.projectionExtension, plan.projectionHalf, plan.draw, plan.wideDraw,
               plan.wideNative.width > plan.native.width ? "This plan WIDENS the projection."
                                                          : "This plan does NOT widen.");
}

}  // namespace tvl
