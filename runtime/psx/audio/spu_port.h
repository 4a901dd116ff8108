// The two sides of the SPU's binding to a machine: what the machine's bus and DMA
// channel 4 reach of the device (SpuPort), and what the device needs of the machine
// (SpuMachine). Small so that the Core can include it without the chip.
#pragma once

#include <cstdint>

namespace psx::audio {

// Implemented by SpuDevice; tests script it.
class SpuPort {
 public:
  // A register halfword; only the address's low ten bits select it.
  virtual std::uint16_t read(std::uint32_t address) = 0;
  virtual void write(std::uint32_t address, std::uint16_t value) = 0;
  virtual void dmaWrite(const std::uint32_t* words, std::uint32_t count) = 0;
  // Answers the words read.
  virtual std::uint32_t dmaRead(std::uint32_t* words, std::uint32_t count) = 0;

 protected:
  ~SpuPort() = default;
};

// What the device needs of its machine: the emulated clock and interrupt line 9.
class SpuMachine {
 public:
  virtual ~SpuMachine() = default;
  virtual std::uint64_t emulatedCpuTicks() const = 0;
  virtual void raiseSpuInterrupt() = 0;
};

}  // namespace psx::audio
