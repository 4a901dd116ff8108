// Probes keyed to pad frames, so that a pad replay can be inspected at exact
// moments: guest pokes on every pad frame, screenshots and RAM and scene dumps at
// listed pad frames. Configured from its settings on first use; the pad port calls
// it once per pad frame.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/psx/config/diagnostics.h"
#include "runtime/psx/platform/fs.h"

class Core;

namespace psx::debug {

class PadFrameProbes {
 public:
  // Asks for the next shown picture to be saved at the path; empty while nothing can.
  using ShotRequest = std::function<void(const std::string&)>;

  void configure();
  void service(Core& core, std::uint32_t frame, const ShotRequest& shot = {});
  // The files the run holds, which no probe's file replaces.
  void setHeldFiles(psx::platform::HeldFiles held) { held_ = std::move(held); }

  bool configured() const { return configured_; }
  const std::vector<psx::config::GuestPoke>& pokes() const { return pokes_; }

 private:
  bool configured_ = false;
  bool shotWarned_ = false;
  std::vector<psx::config::GuestPoke> pokes_;
  std::vector<std::uint32_t> shotFrames_;
  std::vector<std::uint32_t> dumpFrames_;
  psx::platform::HeldFiles held_;
};

}  // namespace psx::debug
