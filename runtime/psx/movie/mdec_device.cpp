/*
 * Forwards each MdecPort call of one machine's device to its BoundMdecPort after checking that
 * this device is the bound one and that its core state is still current. Any call made otherwise
 * logs an error naming the operation and aborts. bind and release keep the process-wide bound
 * pointer in step with the instance's core binding.
 */
#include "runtime/psx/movie/mdec_device.h"

#include <cstdlib>

#include "ostrel/log.h"

namespace psx::movie {

void MdecDevice::bind() {
  // The state is made current before the pointer is set, and setting the pointer replaces
  // whichever device was bound before.
  instance_.bind();
  bound_ = this;
}

void MdecDevice::release() {
  instance_.release();
  // The pointer is cleared only when it names this device, so releasing a device that is not bound
  // leaves another machine's binding alone.
  if (bound_ == this) bound_ = nullptr;
}

void MdecDevice::requireBound(const char* operation) const {
  // The bound pointer alone is not enough, because the core's current state can be moved to
  // another instance through instance() without the pointer changing.
  if (bound_ == this && instance_.bound()) return;
  // Another machine's decoder state is current: touching it would corrupt that machine.
  ostrel::error("mdec", "{} on an MDEC device whose state is not bound", operation);
  std::abort();
}

void MdecDevice::write(std::uint32_t address, std::uint32_t value) {
  requireBound("a port write");
  port_.write(address, value);
}

std::uint32_t MdecDevice::read(std::uint32_t address) {
  requireBound("a port read");
  return port_.read(address);
}

void MdecDevice::run() {
  requireBound("a run");
  port_.run();
}

bool MdecDevice::canWrite() {
  requireBound("a DMA check");
  return port_.canWrite();
}

std::uint32_t MdecDevice::readyWords() {
  requireBound("a DMA check");
  return port_.readyWords();
}

std::uint32_t MdecDevice::readWord(std::uint32_t* offset) {
  requireBound("a DMA-out transfer");
  return port_.readWord(offset);
}

std::size_t MdecDevice::dmaIn(const std::uint32_t* words, std::size_t count) {
  requireBound("a DMA-in transfer");
  return port_.dmaIn(words, count);
}

std::size_t MdecDevice::dmaOut(std::uint32_t* words, std::size_t count) {
  requireBound("a DMA-out transfer");
  return port_.dmaOut(words, count);
}

std::size_t MdecDevice::dmaOutRest(std::uint32_t* words, std::size_t count) {
  requireBound("a DMA-out transfer");
  return port_.dmaOutRest(words, count);
}

}  // namespace psx::movie
