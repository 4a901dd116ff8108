// Shared input for the MDEC device tests: four 8-bit mono blocks and their decode.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "chips/mdec/mdec.h"
#include "runtime/psx/movie/frame_decoder.h"
#include "runtime/psx/movie/mdec_device.h"

namespace psx::movie::test {

// Four 8-bit mono blocks with different DC levels: 16 output words each.
inline std::vector<std::uint32_t> monoBlocks() {
  std::vector<std::uint32_t> in = {mdec::decodeCommand(mdec::kDepth8, false, false, 4)};
  for (std::uint32_t dc : {0x040u, 0x080u, 0x3C0u, 0x010u}) in.push_back(0xFE000400 | dc);
  return in;
}

// Resets the bound device, enables both DMA directions and loads the tables.
inline void loadTables(MdecDevice& device) {
  FrameDecoder decoder;
  decoder.start(device);
}

// The same input decoded straight through a device of its own, as reference.
inline std::vector<std::uint32_t> referenceOutput(const std::vector<std::uint32_t>& in) {
  MdecDevice device;
  device.bind();
  loadTables(device);
  EXPECT_EQ(device.dmaIn(in.data(), in.size()), in.size());
  std::vector<std::uint32_t> out(80, 0);
  out.resize(device.dmaOut(out.data(), out.size()));
  return out;
}

}  // namespace psx::movie::test
