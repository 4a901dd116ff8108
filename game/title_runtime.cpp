/*
 * Drives the title each frame. Session holds per-machine state. Runtime binds the stock VSync,
 * libgte and libcd records and the title's leaves, and adds the demo's leaves when the boot
 * executable's digest matches the skeleton's. Each FrameDriver step installs kFieldOwners for its
 * lifetime and either resumes an owed continuation or dispatches from the main loop to the draw
 * point and then on. It closes the frame by delivering fields until the suffix stops waiting.
 * Owners entered from guest code find their driver through the core's bound Game.
 */
#include "game/title_runtime.h"

#include <typeinfo>

#include <fmt/format.h>

#include "demo/skeleton_executable.h"
#include "game/title.h"
#include "ostrel/content.h"
#include "ostrel/log.h"
#include "runtime/cpu/guest_time.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/registers.h"
#include "runtime/psx/host/game.h"
#include "runtime/psx/platform/fatal.h"
#include "runtime/psx/platform/watchdog.h"

namespace tvl {

using psx::cpu::ExecutionExitReason;
using psx::cpu::ExecutionResult;
using namespace psx::cpu;  // register names

Session::Session(Game& game) : discRead(kOverlayDescriptors), state(game, *this) {}

// The debug menu's warps go to the level warp of the machine's title frame driver.
Runtime::Runtime()
    : menu_([](Core& core) -> LevelWarp* {
        // Returns null when there is no Game, no frame driver, or a driver of another exact type.
        // typeid compares dynamic types exactly.
        Game* game = boundGameOrNull(core);
        if (game == nullptr || game->frameDriver == nullptr) return nullptr;
        psx::game::FrameDriver& driver = *game->frameDriver;
        return typeid(driver) == typeid(FrameDriver) ? &static_cast<FrameDriver&>(driver).warp() : nullptr;
      },
      // The boot executable under the title's short identifier.
      [](Core& core) -> std::optional<psx::game::DecompImage> {
        const Game* game = boundGameOrNull(core);
        // With no title record or no executable path, there is no image to offer.
        if (game == nullptr || game->title == nullptr || game->executablePath.empty()) return std::nullopt;
        return psx::game::DecompImage{std::string(game->title->shortId), game->executablePath};
      }) {
  vsync_.vsync = native::kVSync;
  vsync_.fieldCounter = native::kFieldCounter;
  libgte_.setGeomOffsetAddress = native::kSetGeomOffset;
  libgte_.setGeomScreenAddress = native::kSetGeomScreen;
  libcd_.readSync = native::kCdReadSync;
  libcd_.command = native::kCdCommand;
  libcd_.readySlot = native::kCdReadyCallbackWord;
  libcd_.readyArgument = 1;
  libcd_.deliverLandedReads = false;
  libcd_.landedReadTiming = psx::cd::ReadTiming{};
}

// The hex digest of the whole image must equal the skeleton's digest. Any other executable,
// including the retail one, gives false.
bool isDemoExecutable(std::span<const std::uint8_t> bytes) {
  return ostrel::content::sha256_hex(ostrel::content::sha256(bytes)) == skeleton::kExecutableSha256;
}

psx::game::Admission Runtime::admitExecutable(Core& core, std::span<const std::uint8_t> bytes) {
  Session& title = session(core);
  // The flag stays on the session, where registerOverrides reads it to decide whether to bind
  // kDemoLeaves.
  title.demoExecutable = isDemoExecutable(bytes);
  if (title.demoExecutable) ostrel::info("tvl-runtime", "the boot executable is the demo's own: its routines are served too");
  return GameRuntime::admitExecutable(core, bytes);
}

void Runtime::registerOverrides(Game& game) {
  // The stock records are bound before the title's own leaves.
  vsync_.bind(game.platformHle);
  libgte_.bind(game.platformHle);
  libcd_.bind(game.core);
  bindPlatformLeaves(game);
  // Any other executable may keep its own code where the demo has these.
  if (session(game.core).demoExecutable) bindLeaves(game, kDemoLeaves);
}

std::unique_ptr<psx::game::TitleSessionState> Runtime::createSession(Game& game) {
  return std::make_unique<Session>(game);
}

psx::state::TitleNativeState* Runtime::nativeState(Core& core) const {
  Game* game = boundGameOrNull(core);
  if (game == nullptr || game->sessionState == nullptr) return nullptr;
  psx::game::TitleSessionState& state = *game->sessionState;
  // Returns null rather than failing fatally when the session is missing or of another type.
  return typeid(state) == typeid(Session) ? &static_cast<Session&>(state).state : nullptr;
}

std::unique_ptr<psx::game::FrameDriver> Runtime::createFrameDriver(Game& game) {
  return std::make_unique<FrameDriver>(game);
}

bool Runtime::sealedFrameIsCut(Core& core) const { return session(core).sceneCut.isCut(); }

// Pacing requires a bound Game and is fatal without one.
std::optional<double> Runtime::presentDeadline(Core& core, psx::frame::FieldCadence cadence) {
  Game& game = boundGame(core, "tvl-frame", "a TVL show was paced with no bound Game");
  return game.presentedFieldsDeadline(cadence);
}

Runtime& Runtime::from(const Core& core) {
  psx::game::GameRuntime& runtime = core.runtime();
  // The exact-type check makes any non-TVL runtime fatal, never a wrong cast.
  if (typeid(runtime) != typeid(Runtime)) psx::fatalStop("tvl-runtime", "a TVL owner ran on a core with no TVL runtime");
  return static_cast<Runtime&>(runtime);
}

psx::present::ReplayFrame* Runtime::replayFrame(Core& core) {
  Game* game = boundGameOrNull(core);
  if (game == nullptr || game->sessionState == nullptr) return nullptr;
  psx::game::TitleSessionState& state = *game->sessionState;
  return typeid(state) == typeid(Session) ? &static_cast<Session&>(state).drawReplay.frame() : nullptr;
}

Session& session(Core& core) {
  constexpr std::string_view kNoSession = "a TVL owner reached a Core whose Game has no TVL session";
  Game* game = boundGameOrNull(core);
  // Unlike nativeState and replayFrame, a missing or foreign session is fatal here.
  if (game == nullptr || game->sessionState == nullptr) psx::fatalStop("tvl-core", kNoSession);
  psx::game::TitleSessionState& state = *game->sessionState;
  if (typeid(state) != typeid(Session)) psx::fatalStop("tvl-core", kNoSession);
  return static_cast<Session&>(state);
}

// This is accepted only from the bridge's expected call site. It runs the retail predecessor, then
// sets ra and a0 as the caller would and charges those two steps as guest instructions. It then
// runs from the continuation, which must end at a frame boundary; that boundary is posted again
// for the outer run.
void runVsyncBridge(Core& core, const VsyncBridge& bridge) {
  if (core.regs[kRa] != bridge.expectedReturn) {
    refuseUnexpectedRetailReturn("VSync predecessor", bridge.expectedReturn, core.regs[kRa]);
  }
  guest::callOriginalToReturn(core, bridge.routine, "TVL VSync predecessor");
  core.regs[kRa] = bridge.continuation;
  core.regs[kA0] = bridge.a0;
  accountGuestInstructions(core, 2);
  guest::propagateFrameBoundary(core, guest::dispatch(core, bridge.continuation), "TVL post-VSync continuation");
}

namespace {

FrameDriver& driverOf(Core& core) {
  // The static_cast relies on the Game's frame driver being this FrameDriver, which
  // createFrameDriver makes.
  Game& game = boundGame(core, "tvl-frame", "a TVL field owner ran with no bound Game");
  return static_cast<FrameDriver&>(game.requireFrameDriver());
}

void startupGpuVSync(Core& core) { runVsyncBridge(core, kStartupGpuVSyncBridge); }
void startupDisplayVSync(Core& core) { runVsyncBridge(core, kStartupDisplayVSyncBridge); }
void shutdownVSync(Core& core) { runVsyncBridge(core, kShutdownVSyncBridge); }
void resourceWait(Core& core) { driverOf(core).load().begin(core); }
void resourcePump(Core& core) { driverOf(core).pump().begin(core); }
void audioWait(Core& core) { driverOf(core).audioWait().service(core); }
void dmaRegistration(Core& core) { SpuDmaCallbackRegistration::service(core); }

}  // namespace

// Owners that carry guest time across fields in the frame driver: a rerun of their
// guest body beside them would leave that host state out of step with the machine.
constexpr std::string_view kSimulatesTime =
    "it simulates guest time natively across fields in the frame driver's state, which the machine snapshot does "
    "not hold";

// stepFrame installs these owners through FieldOverrideScope for exactly one step. The six marked
// kSimulatesTime refuse the override differential. The last three leave differentialRefusal empty,
// so their guest body may be rerun.
const std::array<FieldOverrideBinding, 9> kFieldOwners{{
    {0x8003D7D8, "startup GPU VSync owner", &startupGpuVSync, kSimulatesTime},
    {0x800251AC, "startup display VSync owner", &startupDisplayVSync, kSimulatesTime},
    {0x80031FDC, "boot resource wait owner", &resourceWait, kSimulatesTime},
    {0x8002DD24, "boot resource pump owner", &resourcePump, kSimulatesTime},
    {0x8001D06C, "startup audio wait owner", &audioWait, kSimulatesTime},
    {0x80025208, "shutdown VSync owner", &shutdownVSync, kSimulatesTime},
    {native::kFrameTiming, "frame timing owner", &FrameDriver::frameTimingOwner},
    {native::kProjectionRoutine, "projection owner", &FrameDriver::publishMeasuredProjection},
    {native::kDmaCallbackRegistration, "DMA callback registration owner", &dmaRegistration},
}};

// boundary_ is built from presentation_, and load_, pump_ and audioWait_ from boundary_, so each
// member must be declared after the one it receives.
FrameDriver::FrameDriver(Game& game)
    : game_(game),
      discRead_(session(game.core).discRead),
      presentation_(session(game.core).sceneCut),
      boundary_(presentation_),
      load_(boundary_),
      pump_(boundary_),
      audioWait_(boundary_) {}

// This releases the plan source that stepFrame installs with a capture of this.
FrameDriver::~FrameDriver() { projection_.releasePlanSource(); }

void FrameDriver::frameTimingOwner(Core& core) {
  const std::uint32_t ra = core.regs[kRa];
  // The query call site gets the retail timing body unchanged and no field boundary.
  if (ra == native::kFrameTimingQuery) {
    guest::callOriginalToReturn(core, native::kFrameTiming, "TVL frame-timing query");
    return;
  }
  if (ra != native::kFrameTimingEndOfLogic) {
    refuseUnexpectedRetailReturn("frame timing owner", native::kFrameTimingEndOfLogic, ra);
  }
  FrameDriver& driver = driverOf(core);
  // The timing completes before the boundary is requested, so suffix_ is pending when finishStep
  // runs.
  driver.suffix_.completeFieldTiming(core);
  driver.boundary_.request(core);
}

void FrameDriver::publishMeasuredProjection(Core& core) {
  // The source is classified from ra, and the producer passed to publish runs the displaced retail
  // projection.
  const ProjectionOwner::Source source = ProjectionOwner::classifyProjectionSource(core.regs[kRa]);
  driverOf(core).projection_.publish(
      core,
      [](Core& c) { guest::callOriginalToReturn(c, native::kProjectionRoutine, "TVL projection producer"); }, source);
}

void FrameDriver::stepFrame(Core& core, std::uint32_t step) {
  if (boundGameOrNull(core) == nullptr) psx::fatalStop("tvl-frame", fmt::format("frame {} has no bound Game", step));
  // Steps must be consecutive after the first. A repeat or a gap is fatal.
  if (lastStep_ && step != *lastStep_ + 1) {
    psx::fatalStop("tvl-frame", fmt::format("non-sequential frame {} requested after frame {}", step, *lastStep_));
  }
  lastStep_ = step;
  inStep_ = true;
  if (rebase_) {
    // After a rebase, the logic frame continues from the clock. Example: with logicFrame 500 at
    // step 10, the offset is 491, so the logic frame is 501. Unsigned wraparound still gives the
    // right sum.
    logicOffset_ = game_.timing.logicFrame() + 1 - step;
    rebase_ = false;
  }
  const std::uint32_t logic = step + logicOffset_;
  budgetExits_ = 0;
  projection_.setPlanSource([this](Core& c, const GuestViewProjection& view) { widescreen_.latchPlan(c, view); });
  // The owners stay installed through finishStep and are removed when stepFrame returns.
  const FieldOverrideScope owners(core, kFieldOwners);
  boundary_.beginField();
  game_.timing.setLogicFrame(logic);
  core.otAttr.resetIfNewFrame(logic);
  core.otAttr.poolStale = true;
  game_.timing.frameTick();
  {
    // The guest's own frame; the in-between replay opens its phase inside it.
    const GpuPerf::PhaseScope logic(game_.gpuPerf, GpuPerf::gameLogic);
    // Reads that have landed are delivered before any guest code runs this step.
    discRead_.deliverPending(core);

    std::optional<ExecutionResult> result;
    // A continuation owed from an earlier step takes precedence over a fresh dispatch.
    if (!boundary_.pending(core)) result = resumeOwedContinuation(core);
    if (!boundary_.pending(core) && !result) {
      // A suffix owned by the load resumes the load. After the first step, the main loop runs to
      // the draw point, the replay hook sees the frame, and the draw runs on. The very first step
      // starts at the core's pc.
      if (load_.ownsSuffix()) {
        load_.resume(core);
      } else if (dispatched_) {
        (void)warp_.apply(core);
        result = dispatchField(core, native::kMainLoop, native::kDrawPoint);
        // The replay and the draw run only when the hop actually returned at the draw point.
        if (result->returned()) {
          session(core).drawReplay.frame().beforeDraw(core, game_);
          result = dispatchField(core, native::kDrawPoint, std::nullopt);
        }
      } else {
        dispatched_ = true;
        result = dispatchField(core, core.regs[kPc], std::nullopt);
      }
    }
    // A step with no requested boundary must have stopped at a frame boundary. Anything else is
    // refused.
    if (!boundary_.pending(core) && (!result || result->reason != ExecutionExitReason::frame_boundary)) {
      refuseUnfinishedField(step, result);
    }
  }
  finishStep(core);
  inStep_ = false;
}

std::optional<ExecutionResult> FrameDriver::resumeOwedContinuation(Core& core) {
  // The audio wait's continuation comes first. After that, an active pump resumes, or a load that
  // waited a field requests the boundary without running guest code.
  if (audioWait_.ownsContinuation()) return dispatchField(core, audioWait_.takeContinuation(), std::nullopt);
  if (pump_.isActive()) {
    pump_.resume(core);
  } else if (load_.consumeWaitedField()) {
    boundary_.request(core);
  }
  return std::nullopt;
}

ExecutionResult FrameDriver::dispatchField(Core& core, std::uint32_t pc, std::optional<std::uint32_t> stop) {
  auto run = [&](std::uint32_t from) { return stop ? guest::dispatchHop(core, from, *stop) : guest::dispatch(core, from); };
  ExecutionResult result = run(pc);
  while (result.reason == ExecutionExitReason::budget_exhausted) {
    // A budget exit can be resumed only at the core's own pc and after some progress. Zero cycles
    // would loop forever, so that case is fatal.
    if (result.pc != core.regs[kPc] || result.cycles == 0) {
      psx::fatalStop("tvl-frame",
                     fmt::format("frame {} cannot resume budget exit {} at 0x{:08X}: Core PC=0x{:08X}, cycles={}",
                                 game_.timing.logicFrame(), budgetExits_ + 1, result.pc, core.regs[kPc],
                                 result.cycles));
    }
    ++budgetExits_;
    // Disc reads that come due during a long field are delivered between budget slices.
    discRead_.deliverIfDue(core);
    result = run(result.pc);
  }
  return result;
}

void FrameDriver::refuseUnfinishedField(std::uint32_t step, const std::optional<ExecutionResult>& result) {
  if (result) {
    psx::fatalStop("tvl-frame", fmt::format("retail execution left frame {} at 0x{:08X} with {}: {}", step, result->pc,
                                            psx::cpu::executionExitName(result->reason), result->message));
  }
  psx::fatalStop("tvl-frame", fmt::format("retail execution returned without completing TVL frame {}", step));
}

void FrameDriver::finishStep(Core& core) {
  // The pending exit is consumed before closeFrame runs the suffix as guest code.
  if (suffix_.isPending()) {
    (void)core.executionControl().consume(core.regs[kPc], 0);
    closeFrame(core);
  }
  // A step that closed no frame still delivers one VSync's worth of fields.
  if (fieldsThisStep_ == 0) deliverFields(core);
  const std::uint32_t fields = fieldsThisStep_;
  fieldsThisStep_ = 0;
  const GpuPerf::PhaseScope present(game_.gpuPerf, GpuPerf::present);
  boundary_.finishField(core, fields);
  psx::platform::Watchdog::progress();
}

void FrameDriver::closeFrame(Core& core) {
  // Fields are delivered until the suffix stops waiting. Once 4 or more fields have passed in this
  // step, it is fatal. Example: with 2 fields per delivery, the third check after reaching 4
  // stops.
  while (suffix_.waiting(core)) {
    if (fieldsThisStep_ >= 4) {
      const FrameSuffixWait wait = FrameSuffix::readWaitState(core);
      const std::uint32_t countdown = core.mem_r32(core.regs[kGp] + 0x348);
      psx::fatalStop("tvl-frame",
                     fmt::format("the frame suffix still waits after {} fields (countdown {}, DrawSync pending {}, pc "
                                 "0x{:08X})",
                                 fieldsThisStep_, static_cast<std::int32_t>(countdown), wait.drawSyncPending ? 1 : 0,
                                 core.regs[kPc]));
    }
    deliverFields(core);
  }
  suffix_.finish(core);
  // After the suffix, one more callback delivery runs without advancing a field.
  FrameCallbackOwner::deliverField(core);
}

void FrameDriver::deliverFields(Core& core) {
  const std::uint32_t n = game_.timing.vsyncFields(1);
  for (std::uint32_t i = 0; i < n; ++i) {
    const psx::frame::DisplayFieldRate rate = game_.timing.displayFieldRate();
    const auto millihertz =
        static_cast<std::uint32_t>(std::uint64_t{rate.numerator} * 1000 / std::max<std::uint32_t>(1, rate.denominator));
    if (!game_.timing.advanceDisplayFields({1, 1}, millihertz)) {
      psx::fatalStop("tvl-frame", "the display clock refused a field");
    }
    // The DrawSync callback and interrupt poll for a field run before that field's pad and audio
    // service.
    FrameCallbackOwner::deliverField(core);
    {
      const GpuPerf::PhaseScope padfence(game_.gpuPerf, GpuPerf::padfence);
      // This title never takes the pad bytes itself, so the answer is false each field: the
      // native BIOS has filled its InitPad buffers, and the serial port answers from the pad.
      (void)game_.pad.serviceFrame();
    }
    const GpuPerf::PhaseScope audio(game_.gpuPerf, GpuPerf::audio);
    game_.spuAudio.frame();
  }
  fieldsThisStep_ += n;
}

}  // namespace tvl
