// The pad port (SIO0) as the Core's bus and the clock reach it: the machine's Sio0
// implements it. MODE, CTRL and BAUD are its stored halfwords.
#pragma once

#include <cstdint>

namespace psx {

class PadPort {
 public:
  // Advances the port to now; it may raise interrupt line 7.
  virtual void service() = 0;
  virtual std::uint8_t dataRead() = 0;
  virtual void dataWrite(std::uint8_t byte) = 0;
  virtual std::uint32_t status() = 0;
  virtual void ctrlWrite(std::uint16_t value) = 0;
  virtual std::uint16_t& mode() = 0;
  virtual std::uint16_t& ctrl() = 0;
  virtual std::uint16_t& baud() = 0;

 protected:
  ~PadPort() = default;
};

}  // namespace psx
