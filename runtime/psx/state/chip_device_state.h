// psx::state::ChipDeviceState: one chip core's state stream on the program's
// side, with the binding of the right machine's instance before every call. A
// stream from a file is first checked on a scratch instance of the core, so a
// refused stream never reaches the machine's own.
#pragma once

#include <span>
#include <string>

#include "chips/chip_state_stream.h"

namespace psx::audio {
class SpuDevice;
class SpuMachine;
}  // namespace psx::audio
namespace psx::movie {
class MdecDevice;
}

namespace psx::state {

class ChipDeviceState {
 public:
  ChipDeviceState() = default;
  ~ChipDeviceState() { clear(); }
  ChipDeviceState(const ChipDeviceState&) = delete;
  ChipDeviceState& operator=(const ChipDeviceState&) = delete;

  bool saveSpu(psx::audio::SpuDevice& spu, psx::audio::SpuMachine& machine, std::string& error);
  bool saveMdec(psx::movie::MdecDevice& mdec, std::string& error);
  std::span<const std::uint8_t> bytes() const { return {stream_.data, stream_.len}; }
  void clear();

  // Whether the core accepts the bytes, tried on a scratch instance; this
  // machine's instance is bound afterwards.
  static bool checkSpu(psx::audio::SpuDevice& spu, psx::audio::SpuMachine& machine, std::span<const std::uint8_t> bytes,
                       std::string& error);
  static bool checkMdec(psx::movie::MdecDevice& mdec, std::span<const std::uint8_t> bytes, std::string& error);
  // Loads checked bytes into this machine's instance.
  static bool loadSpu(psx::audio::SpuDevice& spu, psx::audio::SpuMachine& machine, std::span<const std::uint8_t> bytes);
  static bool loadMdec(psx::movie::MdecDevice& mdec, std::span<const std::uint8_t> bytes);

 private:
  ChipStateStream stream_;
};

}  // namespace psx::state
