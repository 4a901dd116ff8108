// MdecDevice is one machine's motion decoder over the MDEC emulation core: it owns
// the machine's core state and moves words between the DMA channels (0 in, 1 out)
// and the core. Only the bound device, the one whose state is current, may be used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chips/mdec/mdec.h"
#include "runtime/psx/movie/frame_decoder.h"
#include "runtime/psx/platform/chip_device_instance.h"

namespace psx::movie {

using MdecInstance = psx::platform::ChipDeviceInstance<MdecState, &MDEC_NewState, &MDEC_FreeState,
                                                       &MDEC_BindState, &MDEC_Power>;

class MdecDevice final : public MdecPort {
 public:
  MdecDevice() = default;
  ~MdecDevice() override { release(); }
  MdecDevice(const MdecDevice&) = delete;
  MdecDevice& operator=(const MdecDevice&) = delete;

  // Makes this machine's state current and this the bound device; powers the
  // state on at its first binding.
  void bind();
  // Gives up the bound role and the core binding when this device holds them.
  void release();
  static MdecDevice* bound() noexcept { return bound_; }
  bool powered() const noexcept { return instance_.powered(); }
  // This machine's core state, for save states that bind it themselves.
  MdecInstance& instance() noexcept { return instance_; }

  // Ports, a run of the core, and the transfers of DMA channels 0 and 1; each
  // stops a machine that is not bound (a broken binding contract).
  void write(std::uint32_t address, std::uint32_t value) override;
  std::uint32_t read(std::uint32_t address) override;
  void run() override;
  bool canWrite() override;
  std::uint32_t readyWords() override;
  std::uint32_t readWord(std::uint32_t* offset) override;
  // For each word: a core that can take no input and has no output waiting is
  // run; when it still cannot take the word the transfer stops. Answers words taken.
  std::size_t dmaIn(const std::uint32_t* words, std::size_t count) override;
  // For each word: a core without output is run; when it still has none the
  // transfer stops. Words land at their position plus the core's placement
  // offset, and never outside words[0..count). Answers words delivered.
  std::size_t dmaOut(std::uint32_t* words, std::size_t count) override;
  // Reads while the status says output is waiting, at most count words.
  std::size_t dmaOutRest(std::uint32_t* words, std::size_t count) override;

 private:
  void requireBound(const char* operation) const;

  static inline MdecDevice* bound_ = nullptr;

  MdecInstance instance_;
  BoundMdecPort port_;
};

}  // namespace psx::movie
