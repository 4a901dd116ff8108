// The owners that tie the title's frame to the presentation layer: one presentation
// fence per step, the scene cut read from guest RAM, the measured projection of the
// title's own projection routine and the widescreen plan it yields.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "runtime/psx/present/widescreen.h"

class Core;

namespace tvl {

class TitleState;

namespace native {
inline constexpr std::uint32_t kProjectionReturnLensflare = 0x80024CD4;
inline constexpr std::uint32_t kProjectionReturnState = 0x8003BD34;
inline constexpr std::uint32_t kProjectionReturnOverlay = 0x8003F5C8;
inline constexpr std::uint32_t kProjectionRoutine = 0x80042910;
}  // namespace native

struct SceneIdentity {
  std::uint32_t scene = 0;
  std::uint32_t subScene = 0;
  bool flag = false;
  friend bool operator==(const SceneIdentity&, const SceneIdentity&) = default;
};

class SceneCut {
 public:
  friend class TitleState;  // the title's section of a save state
  static SceneIdentity read(Core& core);
  void observe(const SceneIdentity& identity);
  bool isCut() const { return cut_; }
  bool seen() const { return seen_; }

 private:
  SceneIdentity last_;
  bool seen_ = false;
  bool cut_ = false;
};

class PresentationOwner {
 public:
  friend class TitleState;  // the title's section of a save state
  explicit PresentationOwner(SceneCut& sceneCut) : sceneCut_(sceneCut) {}
  void finishField(Core& core, std::uint32_t fields);
  std::uint64_t completedFences() const { return fences_; }

 private:
  SceneCut& sceneCut_;
  std::uint64_t fences_ = 0;
};

struct PublishedProjection {
  std::uint32_t view = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t centreX = 0;
  std::int32_t centreY = 0;
  std::uint32_t distance = 0;
  std::uint64_t sequence = 0;
};

struct GuestViewProjection {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t distance = 0;
};

class ProjectionOwner {
 public:
  friend class TitleState;  // the title's section of a save state
  enum class Source : std::uint8_t { lensflare = 0, state = 1, overlay = 2 };
  using PlanSource = std::function<void(Core&, const GuestViewProjection&)>;
  using Body = std::function<void(Core&)>;

  static std::uint32_t sourceReturnAddress(std::uint32_t source);
  // The call site of a return address; fatal for any other.
  static Source classifyProjectionSource(std::uint32_t ra);

  void publish(Core& core, const Body& body, Source source);
  void setPlanSource(PlanSource source) { planSource_ = std::move(source); }
  void releasePlanSource() { planSource_ = nullptr; }
  const PublishedProjection& previous() const { return previous_; }
  const PublishedProjection& current() const { return current_; }
  bool planLatched() const { return planLatched_; }

 private:
  PublishedProjection previous_;
  PublishedProjection current_;
  bool planLatched_ = false;
  PlanSource planSource_;
};

std::string_view aspectName(std::uint32_t aspect);
std::string_view aspectName(psx::present::PresentationAspect aspect);

class WidescreenOwner {
 public:
  friend class TitleState;  // the title's section of a save state
  // Latches the plan for the view with the player's settings and the render device's
  // sink into the Game; the first plan is kept here and logged.
  void latchPlan(Core& core, const GuestViewProjection& view);
  bool latched() const { return latched_; }
  const psx::present::GuestProjectionPlan& plan() const { return plan_; }

 private:
  psx::present::GuestProjectionPlan plan_;
  bool latched_ = false;
};

}  // namespace tvl
