// The CD controller as the machine's bus, DMA channel 3 and interrupt latch reach
// it, and the sink the drive sends XA audio sectors to. Small so that the Core, the
// clock and the audio layer can include it without the controller's model.
#pragma once

#include <cstdint>

namespace psx::cd {

// Implemented by CdController; tests script it.
class CdPort {
 public:
  // Registers 0 to 3 of the current bank.
  virtual std::uint8_t read(std::uint32_t reg) = 0;
  virtual void write(std::uint32_t reg, std::uint8_t value) = 0;
  // Fills count words; answers how many came from the data FIFO (the rest are zeros).
  virtual std::uint32_t dmaRead(std::uint32_t* words, std::uint32_t count) = 0;
  // Answers whether the interrupt edge was set, and clears it.
  virtual bool takeInterruptEdge() = 0;
  // Advances the controller to now; true when it raised its interrupt.
  virtual bool service() = 0;
  virtual bool nextDeadlineTicks(std::uint64_t& tick) const = 0;
  virtual std::uint32_t bankIndex() const = 0;
  // The sector under the head, for log lines.
  virtual std::uint32_t position() const = 0;

 protected:
  ~CdPort() = default;
};

// Where the drive sends the XA audio sectors it routes: the machine's psx::audio::XaStream.
class XaAudioSink {
 public:
  virtual std::uint32_t pushAudioSector(const std::uint8_t* raw, std::uint32_t lba) = 0;
  virtual void stopForMode(std::uint8_t mode) = 0;

 protected:
  ~XaAudioSink() = default;
};

}  // namespace psx::cd
