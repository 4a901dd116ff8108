/*
 * Runs the per-frame probes of a pad replay. The first service call reads the poke list and the
 * shot and dump frame lists from config. After that, each frame listed there saves a screenshot,
 * or a RAM dump with the scene text, under scratch/, with each path first checked against the
 * files the program holds. Every frame then applies all pokes.
 */
#include "runtime/psx/debug/pad_frame_probes.h"

#include <algorithm>

#include "ostrel/log.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/debug/scene_dump.h"
#include "runtime/psx/debug/snapshotter.h"
#include "runtime/psx/platform/fs.h"

namespace psx::debug {

void PadFrameProbes::configure() {
  configured_ = true;
  // A poke setting that does not parse empties the list, so a bad setting pokes nothing rather
  // than part of the list.
  if (const auto pokes = psx::config::guest_poke()) {
    pokes_ = *pokes;
  } else {
    ostrel::error("poke",
                  "VARNELT_GUEST_POKE={} REFUSED: expected <hexaddr>:<hexval>[:1|2|4] separated by commas; nothing is "
                  "poked",
                  psx::config::guest_poke_text());
    pokes_.clear();
  }
  for (const psx::config::GuestPoke& poke : pokes_) {
    ostrel::info("poke", "every frame: [{:08X}] = {:X} ({} byte(s))", poke.address, poke.value, poke.width);
  }
  shotFrames_ = psx::config::pad_shot_frames();
  dumpFrames_ = psx::config::pad_dump_frames();
  // Sorted so that service can test each frame with binary_search.
  std::sort(shotFrames_.begin(), shotFrames_.end());
  std::sort(dumpFrames_.begin(), dumpFrames_.end());
}

void PadFrameProbes::service(Core& core, std::uint32_t frame, const ShotRequest& shot) {
  if (!configured_) configure();
  const bool shotDue = std::binary_search(shotFrames_.begin(), shotFrames_.end(), frame);
  const bool dumpDue = std::binary_search(dumpFrames_.begin(), dumpFrames_.end(), frame);
  // The held files are fetched only on frames that write something, and the list is empty when no
  // provider was given.
  const std::vector<psx::platform::HeldFile> held =
      (shotDue || dumpDue) && held_ ? held_() : std::vector<psx::platform::HeldFile>{};
  if (shotDue) {
    const std::string path = "scratch/screenshots/padshot_" + std::to_string(frame) + ".ppm";
    if (std::optional<std::string> refusal = psx::platform::Fs::refuseHeld("VARNELT_PAD_SHOT_AT", path, held)) {
      ostrel::error("padrec", "{}", *refusal);
    } else if (shot) {
      shot(path);
      ostrel::info("padrec", "shot at replay-frame {} -> {}", frame, path);
    } else if (!shotWarned_) {
      shotWarned_ = true;
      ostrel::warn("padrec", "shot at replay-frame {} skipped: this program has no display presenter to save it", frame);
    }
  }
  if (dumpDue) {
    Snapshotter::writeRam(core, "scratch/bin/padram_" + std::to_string(frame) + ".bin", "VARNELT_PAD_DUMP_AT", held);
    const std::string path = "scratch/bin/padscene_" + std::to_string(frame) + ".txt";
    if (std::optional<std::string> refusal = psx::platform::Fs::refuseHeld("VARNELT_PAD_DUMP_AT", path, held)) {
      ostrel::error("padrec", "{}", *refusal);
    } else if (const std::optional<std::string> text = captureText([&](std::FILE* out) { dumpScene(core, out); })) {
      std::string error;
      if (!psx::platform::Fs::writeFile(path, text->data(), text->size(), error)) {
        ostrel::error("padrec", "scene dump at replay-frame {} not written to {}: {}", frame, path, error);
      }
    }
  }
  // Pokes come after the probes, so a shot or dump taken on this frame does not yet include this
  // frame's pokes.
  for (const psx::config::GuestPoke& poke : pokes_) {
    switch (poke.width) {
      case 2:
        core.mem_w16(poke.address, static_cast<std::uint16_t>(poke.value), psx::cpu::ExecutableWriteSource::mapped_store);
        break;
      case 1:
        core.mem_w8(poke.address, static_cast<std::uint8_t>(poke.value), psx::cpu::ExecutableWriteSource::mapped_store);
        break;
      // Any width other than 1 or 2 writes all 32 bits.
      default:
        core.mem_w32(poke.address, poke.value, psx::cpu::ExecutableWriteSource::mapped_store);
        break;
    }
  }
}

}  // namespace psx::debug
