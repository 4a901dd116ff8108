// The machine's geometry coprocessor over the GTE emulation core, with its own
// state instance so that machines can take turns on the one core, and the precise
// projection FIFO that keeps the sub-pixel places the integer SXY registers lose.
#pragma once

#include <cstdint>
#include <span>

#include "chips/gte/gte.h"
#include "runtime/psx/cpu/noted_place.h"


// The whole GTE state of one machine, for snapshots, save states and the
// presentation's guard.
struct GteRawState {
  std::uint32_t regs[64] = {};
  std::uint32_t coreWord = 0;  // the core's word after the register file
  GtePreciseSlot fifo[3] = {};
  float overrideScale = 0.0f;
  float overrideOffset = 0.0f;
  float overrideWAdd = 0.0f;
  std::uint32_t overrideTag = 0;
  std::uint32_t overrideActive = 0;
};

namespace psx::cpu {

// A depth override adopted from a carried place; inactive when `active` is 0.
struct DepthOverride {
  float scale = 0.0f;
  float offset = 0.0f;
  float wAdd = 0.0f;
  std::uint32_t tag = 0;
  std::uint32_t active = 0;
};

class Gte {
 public:
  static constexpr float kBaseDepthScale = 1.0f;
  static constexpr float kBaseDepthOffset = 0.0f;
  static constexpr std::uint32_t kRegisterWords = 64;

  // Called after each perspective transform (RTPS, RTPT) with the context given;
  // the Core attributes the transforms to ordering tables with it.
  using PerspectiveHook = void (*)(void* context);
  Gte(PerspectiveHook onPerspective, void* context);
  // Unbinds the state when it is still current, so the core never keeps a
  // pointer into a dead machine.
  ~Gte();
  Gte(const Gte&) = delete;
  Gte& operator=(const Gte&) = delete;

  // Makes this machine's state the core's current one.
  void bind() { GTE_BindState(&state_); }
  // When this state is current, the core goes back to its default set.
  void release();
  bool bound() const { return GTE_CurState() == &state_; }

  // Runs one command; RTPS and RTPT are counted for ordering-table attribution.
  std::int32_t execute(std::uint32_t instruction);
  // Runs one command on this state while another machine's stays bound; nothing
  // is counted. The current binding is the same afterwards.
  std::int32_t executeIsolated(std::uint32_t instruction) { return GTE_ExecuteIsolated(&state_, instruction); }

  std::uint32_t readControl(std::uint32_t index);
  // A write to TRZ (7) also clears the depth override.
  void writeControl(std::uint32_t index, std::uint32_t value);
  // SXY0..SXYP (12..15) are fatal here: read them through projected().
  std::uint32_t readData(std::uint32_t index);
  // SXY0..SXY2 reset their precise slot to the integer place; SXYP pushes one.
  void writeData(std::uint32_t index, std::uint32_t value);

  // The screen word and precise place of FIFO slot 0..2 (oldest first), with the
  // depth override applied.
  psx::gte::ProjectedVertex projected(unsigned slot);

  // Register switching with an execution engine's register block (data 0..31,
  // control 0..31). Loading resets each precise slot whose SXY word changed,
  // keeps SXYP equal to SXY2 and normalises the 16-bit registers, so the guest
  // and native code read back the same values.
  void loadRegisters(std::span<const std::uint32_t, kRegisterWords> block);
  void storeRegisters(std::span<std::uint32_t, kRegisterWords> block);

  void adoptDepthOverride(const NotedPlace& place);
  void clearDepthOverride() { override_ = DepthOverride{}; }
  const DepthOverride& depthOverride() const { return override_; }

  GteRawState saveRaw() const;
  // Normalises the 16-bit registers of the restored file; the binding is unchanged.
  void restoreRaw(const GteRawState& raw);

  // The state instance itself (its precise FIFO is read by tests and diagnostics).
  const GteState& state() const { return state_; }

 private:
  // Normalises register word 0..63 of the bound state as the core reads it back.
  void normalise(std::uint32_t word);

  PerspectiveHook onPerspective_;
  void* context_;
  GteState state_{};
  DepthOverride override_{};
};

}  // namespace psx::cpu
