// The MDEC as the machine's bus and DMA channels 0 and 1 reach it, and as the
// host's frame decoder drives it. Small so that the Core can include it without
// the chip.
#pragma once

#include <cstddef>
#include <cstdint>

namespace psx::movie {

// Implemented by MdecDevice and BoundMdecPort; tests script it.
class MdecPort {
 public:
  virtual ~MdecPort() = default;
  virtual void write(std::uint32_t address, std::uint32_t value) = 0;
  virtual std::uint32_t read(std::uint32_t address) = 0;
  virtual void run() = 0;
  virtual bool canWrite() = 0;
  // Output words the core holds ready.
  virtual std::uint32_t readyWords() = 0;
  // One output word, with the core's placement offset (in words) for it.
  virtual std::uint32_t readWord(std::uint32_t* offset) = 0;
  // Words taken / delivered.
  virtual std::size_t dmaIn(const std::uint32_t* words, std::size_t count) = 0;
  virtual std::size_t dmaOut(std::uint32_t* words, std::size_t count) = 0;
  virtual std::size_t dmaOutRest(std::uint32_t* words, std::size_t count) = 0;
};

}  // namespace psx::movie
