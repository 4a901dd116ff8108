/*
 * Saves, checks and loads the SPU and MDEC chip cores' state streams. The cores act on whichever
 * instance is bound, so every call here binds the right one first: the machine's SPU through its
 * SpuMachine, and the MDEC through its device. A save lets the core fill stream_, which this
 * object owns until the next clear or its destruction; bytes() only views that buffer, so it must
 * be copied out before the next save. A check runs the core's load on a throwaway instance and
 * then rebinds the machine's own, while a load runs straight into the machine's bound instance.
 */
#include "runtime/psx/state/chip_device_state.h"

#include <cstdlib>

#include <fmt/format.h>

#include "chips/mdec/mdec.h"
#include "chips/spu/spu.h"
#include "runtime/psx/audio/spu_device.h"
#include "runtime/psx/movie/mdec_device.h"

namespace psx::state {

namespace {

// A read-only stream over bytes the caller keeps; the cores only read on load.
ChipStateStream readStream(std::span<const std::uint8_t> bytes) {
  ChipStateStream s;
  s.data = const_cast<std::uint8_t*>(bytes.data());
  // The length is 32 bits wide; the check functions run offered first, which refuses any section
  // above 0xFFFFFFFF bytes, so checked bytes reach this cast untruncated.
  s.len = static_cast<std::uint32_t>(bytes.size());
  return s;
}

// A save counts only when the core reports success and also produces a non-empty stream. Either
// failure writes the core's name into the message, for example "Chip SPU_StateAction wrote 0
// bytes".
bool saved(int result, const ChipStateStream& stream, const char* core, std::string& error) {
  if (result == 0) {
    error = fmt::format("Chip {}_StateAction refused to save", core);
    return false;
  }
  if (stream.len == 0) {
    error = fmt::format("Chip {}_StateAction wrote 0 bytes", core);
    return false;
  }
  return true;
}

// Refuses an empty section, and one too long for the stream's 32-bit length, before any scratch
// core instance is created.
bool offered(std::span<const std::uint8_t> bytes, const char* core, std::string& error) {
  if (bytes.empty()) {
    error = fmt::format("Chip {} section is empty", core);
    return false;
  }
  if (bytes.size() > 0xFFFFFFFFull) {
    error = fmt::format("Chip {} section of {} bytes is past 4 GiB", core, bytes.size());
    return false;
  }
  return true;
}

std::string unread(const char* core, std::size_t size) {
  return fmt::format("Chip {}_StateAction could not read its section ({} bytes offered)", core, size);
}

}  // namespace

void ChipDeviceState::clear() {
  // Releases the buffer the core's last save allocated. free on a null pointer does nothing, so a
  // second clear, or the destructor after a clear, is harmless. The reset stream makes the next
  // save start from a null, zero-length stream.
  std::free(stream_.data);
  stream_ = ChipStateStream{};
}

bool ChipDeviceState::saveSpu(psx::audio::SpuDevice& spu, psx::audio::SpuMachine& machine, std::string& error) {
  error.clear();
  // The bind comes before clear and the core call, so the core saves this machine's SPU and not
  // whichever instance was bound last.
  spu.bind(machine);
  clear();
  return saved(SPU_StateAction(&stream_, 0, 0), stream_, "SPU", error);
}

bool ChipDeviceState::saveMdec(psx::movie::MdecDevice& mdec, std::string& error) {
  error.clear();
  mdec.bind();
  clear();
  return saved(MDEC_StateAction(&stream_, 0, 0), stream_, "MDEC", error);
}

bool ChipDeviceState::checkSpu(psx::audio::SpuDevice& spu, psx::audio::SpuMachine& machine,
                               std::span<const std::uint8_t> bytes, std::string& error) {
  if (!offered(bytes, "SPU", error)) return false;
  // A fresh instance takes the trial load, so a stream the core refuses, even one it read partway,
  // never touches the machine's SPU. A failed allocation is thrown as bad_alloc rather than
  // reported as a bad file.
  SpuState* scratch = SPU_NewState();
  if (scratch == nullptr) throw std::bad_alloc();
  SPU_BindState(scratch);
  ChipStateStream stream = readStream(bytes);
  const int result = SPU_StateAction(&stream, 1, 0);
  // Unbinding before freeing keeps the core from holding the freed scratch instance. The machine's
  // own instance is then bound again, and every later SPU call relies on that binding.
  SPU_BindState(nullptr);
  SPU_FreeState(scratch);
  spu.bind(machine);
  // The error names the core and the number of bytes offered; the core's result is the only
  // verdict.
  if (result == 0) error = unread("SPU", bytes.size());
  return result != 0;
}

bool ChipDeviceState::checkMdec(psx::movie::MdecDevice& mdec, std::span<const std::uint8_t> bytes, std::string& error) {
  if (!offered(bytes, "MDEC", error)) return false;
  MdecState* scratch = MDEC_NewState();
  if (scratch == nullptr) throw std::bad_alloc();
  MDEC_BindState(scratch);
  ChipStateStream stream = readStream(bytes);
  const int result = MDEC_StateAction(&stream, 1, 0);
  MDEC_BindState(nullptr);
  MDEC_FreeState(scratch);
  mdec.bind();
  if (result == 0) error = unread("MDEC", bytes.size());
  return result != 0;
}

bool ChipDeviceState::loadSpu(psx::audio::SpuDevice& spu, psx::audio::SpuMachine& machine,
                              std::span<const std::uint8_t> bytes) {
  // There is no scratch step here: callers pass bytes that checkSpu already accepted, so the core
  // writes straight into the machine's bound instance.
  spu.bind(machine);
  ChipStateStream stream = readStream(bytes);
  return SPU_StateAction(&stream, 1, 0) != 0;
}

bool ChipDeviceState::loadMdec(psx::movie::MdecDevice& mdec, std::span<const std::uint8_t> bytes) {
  mdec.bind();
  ChipStateStream stream = readStream(bytes);
  return MDEC_StateAction(&stream, 1, 0) != 0;
}

}  // namespace psx::state
