// The DMA controller: register access, the transfers each channel runs inside
// its CHCR write, completion with owed callbacks, and the MDEC pump.
#include "runtime/psx/core/dma.h"

#include <algorithm>
#include <bit>

#include "chips/mdec/mdec.h"
#include "runtime/psx/audio/spu_port.h"
#include "runtime/psx/cd/cd_port.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/io_ports.h"
#include "runtime/psx/core/machine_owner.h"
#include "runtime/psx/core/gpu_ports.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/movie/mdec_port.h"

using psx::cpu::ExecutableWriteSource;
using namespace psx::cpu;

namespace psx::dma {

// Merges a guest store into DICR. A narrower store is shifted into its byte lane, and only the
// writable bits inside the lane mask change. The completion flags in bits 24 to 30 are never set
// by a store: a 1 written to one clears it. For example, a byte store of 0x04 at DICR+3 shifts to
// 0x04000000, changes no writable bit there and clears the channel 2 flag at bit 26.
std::uint32_t storeDicr(std::uint32_t oldDicr, GuestStore store) {
  const std::uint32_t mask = laneMask(store.address, store.width);
  const std::uint32_t value = store.width >= 4 ? store.value : store.value << (8 * (store.address & 3));
  constexpr std::uint32_t kWritable = 0x00FF803F;
  // kWritable covers bits 0 to 5, bit 15 and bits 16 to 23. Every other bit keeps its old value,
  // whatever was stored.
  std::uint32_t dicr = (oldDicr & ~(kWritable & mask)) | (value & kWritable & mask);
  dicr &= ~(mask & value & 0x7F000000);  // write 1 to acknowledge a completion flag
  return dicr;
}

// A full-word store replaces DPCR outright. A narrower store is shifted into its lane and merged,
// so the bytes outside the lane keep their old value. For example, a halfword of 0x0800 at DPCR+2
// becomes 0x08000000 within the upper halfword.
std::uint32_t storeDpcr(std::uint32_t oldDpcr, GuestStore store) {
  if (store.width >= 4) return store.value;
  const std::uint32_t mask = laneMask(store.address, store.width);
  return ((store.value << (8 * (store.address & 3))) & mask) | (oldDpcr & ~mask);
}

// Walks a linked list without moving data and returns its total payload word count. Each header
// word carries its payload count in its top 8 bits and the next node in its low 24 bits. On
// success, nextMadr is left just past the last node's payload. If the word cap is passed, the call
// sets refused and returns 0.
std::uint32_t chainWords(Core& core, std::uint32_t madr, std::uint32_t& nextMadr, bool& refused) {
  refused = false;
  // nextMadr stays at madr when the walk runs out of iterations without reaching an end marker.
  nextMadr = madr;
  const std::uint32_t start = madr & 0x1FFFFC;
  std::uint32_t node = start;
  std::uint64_t total = 0;
  // The iteration bound also stops a cycle longer than one node. Such a walk returns the words
  // counted so far, with nextMadr unchanged.
  for (std::uint32_t walked = 0; walked < kChainWordCap; ++walked) {
    const std::uint32_t header = core.mem_r32(node);
    const std::uint32_t count = header >> 24;
    // The check comes before the add, so the total never exceeds kChainWordCap. The caller then
    // moves nothing rather than a truncated chain.
    if (total + count > kChainWordCap) {
      ostrel::warn("dma",
                   "chain at 0x{:08X} declares {} words at node 0x{:08X} with {} already walked, over the {}-word "
                   "ceiling; REFUSING the whole transfer rather than completing a partial one",
                   start, count, node, total, kChainWordCap);
      refused = true;
      return 0;
    }
    total += count;
    const std::uint32_t next = header & 0xFFFFFF;
    bool end = next == 0xFFFFFF;
    // Only a direct self-link is caught here. Longer cycles are ended by the iteration bound.
    if (!end && (next & 0x1FFFFC) == node) {
      ostrel::warn("dma", "chain at 0x{:08X} links to itself at node 0x{:08X}; treating it as the end", start, node);
      end = true;
    }
    if (end) {
      // The header word plus count payload words follow the node. For example, a last node at
      // 0x1000 with count 3 gives 0x1000 + 12 + 4 = 0x1010.
      nextMadr = (node + 4 * count + 4) & 0x1FFFFC;
      return static_cast<std::uint32_t>(total);
    }
    node = next & 0x1FFFFC;
  }
  return static_cast<std::uint32_t>(total);
}

}  // namespace psx::dma

namespace {

using psx::io::kDicr;
using psx::io::kDmaBase;
using psx::io::kDpcr;
using psx::io::kDmaOtcBase;

// Channel and slot of a word-aligned register of channels 0 to 4; none otherwise.
bool channelSlot(std::uint32_t phys, std::uint32_t& channel, std::uint32_t& slot) {
  // Rotating right by 2 turns an aligned offset of 0x10*channel + 4*slot into 4*channel + slot. It
  // also moves any misalignment bits into the top of the word, so such offsets fail the range
  // check. For example, offset 0x28 gives 10 (channel 2, slot 2), while 0x29 gives 0x4000000A and
  // is rejected. An address below kDmaBase wraps to a huge index and is rejected as well.
  const std::uint32_t index = std::rotr(phys - kDmaBase, 2);
  // Index 18 is channel 4 slot 2. Slot 3 of each channel is not a register here.
  if (index > 18 || (index & 3) == 3) return false;
  channel = index >> 2;
  slot = index & 3;
  return true;
}

bool otcSlot(std::uint32_t phys, std::uint32_t& slot) {
  // Channel 6 registers are handled separately, at three consecutive words from kDmaOtcBase,
  // mapped to slots 0, 1 and 2.
  if (phys != kDmaOtcBase && phys != kDmaOtcBase + 4 && phys != kDmaOtcBase + 8) return false;
  slot = (phys - kDmaOtcBase) >> 2;
  return true;
}

std::uint32_t& slotRef(psx::dma::ChannelRegisters& ch, std::uint32_t slot) {
  // Slot 0 is MADR and slot 1 is BCR. Any other slot value maps to CHCR.
  return slot == 0 ? ch.madr : slot == 1 ? ch.bcr : ch.chcr;
}

}  // namespace

// Channel registers are only matched at aligned addresses and are returned as whole words. DPCR
// and DICR are shifted right by the byte offset, so a narrow read at +2 returns the upper bytes in
// the low lanes.
bool Core::dmaRead(std::uint32_t address, std::uint32_t /*width*/, std::uint32_t& value) {
  const std::uint32_t phys = address & 0x1FFFFFFF;
  std::uint32_t channel = 0;
  std::uint32_t slot = 0;
  if (channelSlot(phys, channel, slot)) {
    // A guest polling CHCR of channel 0 or 1 pumps the MDEC first. Completion can then clear the
    // start bit before the value is returned.
    if (slot == 2 && channel <= 1 && mdecTransferPending()) mdec_dma_pump();
    value = slotRef(dma.channel[channel], slot);
    return true;
  }
  if ((phys & ~3u) == kDpcr) {
    value = dma.dpcr >> (8 * (phys & 3));
    return true;
  }
  if ((phys & ~3u) == kDicr) {
    // DICR is returned through dicrRead, not as the raw stored value.
    value = psx::dma::dicrRead(dma.dicr) >> (8 * (phys & 3));
    return true;
  }
  if (otcSlot(phys, slot)) {
    value = slotRef(dma.channel[6], slot);
    return true;
  }
  return false;
}

bool Core::dmaWrite(std::uint32_t address, std::uint32_t value, std::uint32_t width) {
  const std::uint32_t phys = address & 0x1FFFFFFF;
  std::uint32_t channel = 0;
  std::uint32_t slot = 0;
  // Channel 6 is tried only after channels 0 to 4 miss, and it reuses the same slot numbering.
  bool served = channelSlot(phys, channel, slot);
  if (!served && otcSlot(phys, slot)) {
    channel = 6;
    served = true;
  }
  if (served) {
    // The address register has 24 bits on the bus: a KSEG0 pointer reads back without
    // its segment bits, as on the console.
    if (slot == 0) value &= 0x00FFFFFF;
    if (slot == 2) value = psx::dma::keptChcr(channel, value);
    // The register is stored before chcrWritten runs, so the transfer reads the new MADR, BCR and
    // CHCR values.
    slotRef(dma.channel[channel], slot) = value;
    if (slot == 2) chcrWritten(channel);
    return true;
  }
  if ((phys & ~3u) == kDicr) {
    const std::uint32_t old = dma.dicr;
    dma.dicr = psx::dma::storeDicr(old, GuestStore{address, value, width});
    ostrel::debug("dmairq", "w DICR{}[{}] = {:08X} -> {:08X} (armed channel mask {:02X}) ra={:08X}", width * 8,
                  phys & 3, value, dma.dicr, psx::dma::armedChannels(dma.dicr), regs[kRa]);
    return true;
  }
  if ((phys & ~3u) == kDpcr) {
    const std::uint32_t old = dma.dpcr;
    dma.dpcr = psx::dma::storeDpcr(old, GuestStore{address, value, width});
    // A request made while its channel was disabled runs once the channel is enabled.
    for (std::uint32_t n = 0; n < psx::dma::kChannels; ++n) {
      // Only channels that this store switches from disabled to enabled are considered. Channels
      // already on, or still off, are skipped.
      if (psx::dma::channelEnabled(old, n) || !psx::dma::channelEnabled(dma.dpcr, n)) continue;
      if (!psx::dma::startRequested(n, dma.channel[n].chcr)) continue;
      // An MDEC transfer already under way carries on rather than starting again.
      if ((n == 0 && dma.mdecInRemaining > 0) || (n == 1 && dma.mdecOutRemaining > 0)) {
        mdec_dma_pump();
        continue;
      }
      // This replays the start that chcrWritten deferred while the channel's DPCR enable was off.
      chcrWritten(n);
    }
    return true;
  }
  return false;
}

// Ends a channel's transfer by clearing its start and trigger bits, which also stops the MDEC pump
// from completing it again. An armed channel leaves a bit in owedCallbacks and sets kWorkInterrupt
// in pendingWork, for later handling.
void Core::complete(std::uint32_t channel) {
  dma.channel[channel].chcr &= ~(psx::dma::kChcrStart | psx::dma::kChcrTrigger);
  // The flag follows the channel's enable alone; only the master enable raises the interrupt.
  if ((psx::dma::flaggedChannels(dma.dicr) & (1u << channel)) != 0) dma.dicr |= 1u << (24 + channel);
  const bool armed = (psx::dma::armedChannels(dma.dicr) & (1u << channel)) != 0;
  if (armed) {
    dma.owedCallbacks |= 1u << channel;
    pendingWork |= kWorkInterrupt;
  }
  ostrel::debug("dmairq", "DMA{} complete: armed={} (DICR {:08X})", channel, armed ? 1 : 0,
                psx::dma::dicrRead(dma.dicr));
}

std::uint64_t Core::fitRam(std::uint32_t channel, std::uint32_t start, std::uint64_t words) {
  // The result is the number of whole words from start to the end of RAM, and 0 when start is at
  // or past the end. For example, start 0x1FFFF0 with 8 words requested has room for 4, so the
  // call returns 4.
  const std::uint64_t room = (kRamSize - std::min(start, kRamSize)) / 4;
  if (words <= room) return words;
  ostrel::warn("dma",
               "DMA{} transfer of {} words at 0x{:08X} runs past the end of guest RAM; refusing the {} words beyond "
               "it and moving the {} that fit",
               channel, words, start, words - room, room);
  return room;
}

// Runs the transfer that a CHCR write asks for, synchronously, inside the write. Channels 2, 3, 4
// and 6 finish before returning. Channels 0 and 1 only set up MDEC state and pump as far as the
// decoder allows. A write without a start request stops an MDEC transfer in progress and does
// nothing on the other channels.
void Core::chcrWritten(std::uint32_t channel) {
  psx::dma::ChannelRegisters& ch = dma.channel[channel];
  const bool start = psx::dma::startRequested(channel, ch.chcr);
  // Returning here leaves CHCR requesting a start, which dmaWrite picks up when a DPCR store
  // enables the channel.
  if (start && !psx::dma::channelEnabled(dma.dpcr, channel)) {
    ostrel::debug("dma", "DMA{} start waits for its DPCR enable (DPCR {:08X})", channel, dma.dpcr);
    return;
  }
  switch (channel) {
    case 0:
      if (start) {
        const std::uint32_t cursor = ch.madr & 0xFFFFFC;
        dma.mdecInRemaining = static_cast<std::int32_t>(fitRam(0, cursor & 0x1FFFFC, psx::dma::blockWords(ch.bcr)));
        dma.mdecInCursor = cursor;
        // Clearing both diagnostics makes the pump report deferred or wedged states afresh for
        // this transfer.
        mdecWedgeReported = 0;
        mdecDeferredState = 0;
        ostrel::debug("mdecdma", "DMA0(in)  start madr={:08X} bcr={:08X} words={}", ch.madr, ch.bcr,
                      dma.mdecInRemaining);
        mdec_dma_pump();
      } else if (dma.mdecInRemaining > 0) {
        ostrel::debug("mdecdma", "DMA0(in)  forced stop: {} word(s) abandoned", dma.mdecInRemaining);
        dma.mdecInRemaining = 0;
      }
      return;
    case 1:
      if (start) {
        const std::uint32_t cursor = ch.madr & 0xFFFFFF;
        dma.mdecOutRemaining =
            static_cast<std::int32_t>(fitRam(1, cursor & 0x1FFFFC, psx::dma::blockWords(ch.bcr)));
        dma.mdecOutCursor = cursor;
        mdecWedgeReported = 0;
        mdecDeferredState = 0;
        if (ostrel::channel_on("mdecdma")) {
          ostrel::debug("mdecdma", "DMA1(out) start madr={:08X} bcr={:08X} words={} canread={}", ch.madr, ch.bcr,
                        dma.mdecOutRemaining, requireMdec("an MDEC DMA transfer").readyWords());
        }
        mdec_dma_pump();
      } else if (dma.mdecOutRemaining > 0) {
        ostrel::debug("mdecdma", "DMA1(out) forced stop: {} word(s) abandoned", dma.mdecOutRemaining);
        dma.mdecOutRemaining = 0;
      }
      return;
    case 2: {
      if (!start) return;
      const std::uint32_t sync = psx::dma::syncMode(ch.chcr);
      if (sync == 2) {
        psx::gpu::dma2LinkedList(*this, ch.madr);
      } else {
        // In sync mode 1, the count is blocks times block size. For example, BCR 0x00200010 gives
        // 32 x 16 = 512 words. Otherwise only the low halfword counts, so a BCR low of 0 moves
        // nothing here.
        const std::uint64_t words =
            sync == 1 ? std::uint64_t{ch.bcr >> 16} * (ch.bcr & 0xFFFF) : std::uint64_t{ch.bcr & 0xFFFF};
        const std::uint64_t fit = fitRam(2, ch.madr & 0x1FFFFC, words);
        // The GPU side receives the fitted length in bytes, the block size and CHCR bit 0 as the
        // direction.
        psx::gpu::dma2Block(*this, GuestSpan{ch.madr, static_cast<std::uint32_t>(fit * 4)}, ch.bcr & 0xFFFF,
                            (ch.chcr & 1) != 0);
      }
      complete(2);
      return;
    }
    case 3:
      if (!start) return;
      if (psx::dma::syncMode(ch.chcr) == 2) {
        cdChain();
      } else {
        const std::uint32_t address = ch.madr & 0x1FFFFC;
        cdBlock(address, fitRam(3, address, psx::dma::blockWords(ch.bcr)));
      }
      irqStatLatch();
      complete(3);
      return;
    case 4:
      // spuTransfer calls complete itself, which is why there is no completion here.
      if (start) spuTransfer();
      return;
    case 6:
      if (start) otcClear();
      return;
    // Channel 5 and any other channel are accepted and ignored, and never complete.
    default:
      return;
  }
}

void Core::cdBlock(std::uint32_t start, std::uint64_t words) {
  psx::MachineOwner& owner = requireOwner("a CD DMA transfer");
  psx::cd::CdPort& cd = requireCd("a CD DMA transfer");
  std::uint64_t fromFifo = 0;
  // The work is split into chunks of kBounceWords words (0x40000 bytes), matching the base step
  // below. Only the first chunk reads from the CD port; later chunks are written as zeros.
  for (std::uint64_t done = 0, chunk = 0; done < words; ++chunk) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kBounceWords, words - done));
    if (chunk == 0) {
      fromFifo = cd.dmaRead(bounce_.data(), n);
    } else {
      std::fill_n(bounce_.begin(), n, 0u);
    }
    const auto base = static_cast<std::uint32_t>(start + 0x40000 * chunk);
    // Words are stored without notice one at a time. The whole range is then announced once, to
    // both the executable-write notice and the owner.
    for (std::uint32_t i = 0; i < n; ++i) mem_w32_unnotified(base + 4 * i, bounce_[i]);
    done += n;
  }
  const GuestAddressRange landed{start, static_cast<std::uint32_t>(start + 4 * words)};
  notifyExecutableWrite(*this, landed, ExecutableWriteSource::dma);
  owner.publishLanding(landed);
  ostrel::debug("cdc", "DMA3 {} words -> 0x{:08X}: FIFO {} + controller-zero {} (head LBA {})", words,
                start | 0x80000000u, fromFifo, words - fromFifo, cd.position());
}

void Core::cdChain() {
  psx::MachineOwner& owner = requireOwner("a CD DMA chain");
  psx::cd::CdPort& cd = requireCd("a CD DMA chain");
  psx::dma::ChannelRegisters& ch = dma.channel[3];
  std::uint32_t nextMadr = 0;
  bool refused = false;
  // A refused chain returns 0, so the loop below moves nothing and MADR is left as it was.
  const std::uint32_t total = psx::dma::chainWords(*this, ch.madr, nextMadr, refused);
  std::uint32_t left = total;
  std::uint32_t node = ch.madr & 0x1FFFFC;
  // This follows the same nodes and end markers as chainWords. Each node's payload is clamped to
  // the words still left from that total.
  for (std::uint32_t walked = 0; left > 0 && walked < psx::dma::kChainWordCap; ++walked) {
    const std::uint32_t header = mem_r32(node);
    const std::uint32_t count = std::min(header >> 24, left);
    const std::uint32_t fromFifo = cd.dmaRead(bounce_.data(), count);
    // The payload goes just after the node's header word, which itself is left untouched.
    for (std::uint32_t i = 0; i < count; ++i) mem_w32_unnotified(node + 4 + 4 * i, bounce_[i]);
    const GuestAddressRange payload{node + 4, node + 4 + 4 * count};
    notifyExecutableWrite(*this, payload, ExecutableWriteSource::dma);
    owner.publishLanding(payload);
    ostrel::debug("cdc", "DMA3 chain node 0x{:08X}: {} words, FIFO {} + controller-zero {} (head LBA {})", node,
                  count, fromFifo, count - fromFifo, cd.position());
    left -= count;
    const std::uint32_t next = header & 0xFFFFFF;
    if (next == 0xFFFFFF || (next & 0x1FFFFC) == node) break;
    node = next & 0x1FFFFC;
  }
  if (!refused) {
    ch.madr = nextMadr;
    ostrel::debug("cdc", "DMA3 chain {} words, MADR advanced to 0x{:08X}", total, nextMadr);
  }
}

void Core::spuTransfer() {
  psx::MachineOwner& owner = requireOwner("an SPU DMA transfer");
  psx::audio::SpuPort& spu = requireSpu("an SPU DMA transfer");
  psx::dma::ChannelRegisters& ch = dma.channel[4];
  const std::uint32_t address = ch.madr & 0x1FFFFC;
  const std::uint64_t words = fitRam(4, address, psx::dma::blockWords(ch.bcr));
  // CHCR bit 0 set means RAM to SPU. When it is clear, data is read from the SPU into RAM, and
  // only that direction gets an executable-write notice.
  const bool toSpu = (ch.chcr & 1) != 0;
  if (toSpu) {
    ostrel::debug(spudma_, "RAM 0x{:08X} -> SPU 0x{:06X}  {} words ({} B)  pc={:08X}", address,
                  dma.spuTransferAddress, words, words * 4, regs[kPc]);
    // Large uploads of 20001 words or more also log likely return addresses from the stack, but
    // only when the spudma channel is on.
    if (words >= 20001 && spudma_.on()) logVabCallers();
  }
  for (std::uint64_t done = 0, chunk = 0; done < words; ++chunk) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kBounceWords, words - done));
    const auto base = static_cast<std::uint32_t>(address + 0x40000 * chunk);
    if (toSpu) {
      for (std::uint32_t i = 0; i < n; ++i) bounce_[i] = mem_r32(base + 4 * i);
      spu.dmaWrite(bounce_.data(), n);
    } else {
      spu.dmaRead(bounce_.data(), n);
      for (std::uint32_t i = 0; i < n; ++i) mem_w32_unnotified(base + 4 * i, bounce_[i]);
    }
    done += n;
  }
  if (!toSpu) {
    notifyExecutableWrite(*this, {address, static_cast<std::uint32_t>(address + 4 * words)},
                          ExecutableWriteSource::dma);
  }
  complete(4);
  // The owner receives an event after every channel 4 completion, in either direction.
  owner.deliverEvent(0xF0000009, 0xFFFFFFFF);
}

void Core::logVabCallers() {
  ostrel::Line line;
  line.append("  [vab-caller-chain]");
  const std::uint32_t sp = regs[kSp];
  // Stops before the end of RAM rather than wrapping into the next mirror.
  const auto stack = mappedMainRamRange(sp, 4);
  // The scan reads at most 512 words. It is cut at the end of RAM and is empty when sp is not in
  // main RAM.
  const std::uint32_t words = stack ? std::min<std::uint32_t>(512, (kRamSize - stack->begin) / 4) : 0;
  for (std::uint32_t i = 0; i < words; ++i) {
    const std::uint32_t at = sp + 4 * i;
    const std::uint32_t v = mem_r32(at);
    const std::uint32_t page = (v & 0xFFFFFF) >> 13;
    // The scan keeps only word-aligned values whose 8 KB page (bits 13 to 23) is 15 to 64, which
    // is 0x8001E000 to 0x80081FFF.
    if (v >= 0x80000000 && v < 0x80200000 && (v & 3) == 0 && page >= 15 && page <= 64) line.add(" {:08X}", v);
  }
  line.flush_debug(spudma_);
}

void Core::otcClear() {
  psx::dma::ChannelRegisters& ch = dma.channel[6];
  // A BCR low halfword of 0 means 0x10000 entries.
  const std::uint32_t count = (ch.bcr & 0xFFFF) == 0 ? 0x10000 : ch.bcr & 0xFFFF;
  const std::uint32_t address = ch.madr & 0x1FFFFC;
  std::uint32_t fit = count;
  // This is true when the lowest entry would fall below address 0. For example, address 8 with
  // count 5 needs 16 bytes below it, so fit becomes 3 (entries at 8, 4 and 0).
  if (4 * (count - 1) > address) {
    fit = address / 4 + 1;
    ostrel::warn("dma",
                 "DMA6 ordering-table clear of {} words at 0x{:08X} runs below address 0; refusing the {} words "
                 "beyond it and clearing the {} that fit",
                 count, address, count - fit, fit);
  }
  for (std::uint32_t i = 0; i < fit; ++i) {
    const std::uint32_t at = address - 4 * i;
    // The table is built downward: each entry links to the one below it. Only the entry at count -
    // 1 gets the 0x00FFFFFF end marker, which a truncated clear never writes. For example, 0x1000
    // with count 3 writes 0x0FFC, then 0x0FF8, then the end marker at 0x0FF8.
    mem_w32_unnotified(at, i == count - 1 ? 0x00FFFFFFu : (at - 4) & 0xFFFFFC);
  }
  // The range is [lowest entry, address + 4). For address 0x1000 with fit 3, that is [0x0FF8,
  // 0x1004).
  notifyExecutableWrite(*this, {address - 4 * fit + 4, address + 4}, ExecutableWriteSource::dma);
  complete(6);
}

// Moves words between RAM and the decoder until both directions are done or nothing more can move.
// Input goes first, so output produced from it can drain in the same pass. When stalled, the
// function logs why the transfer is waiting, once per distinct state.
void Core::mdec_dma_pump() {
  psx::movie::MdecPort& decoder = requireMdec("the MDEC DMA pump");
  std::array<std::uint32_t, 16> in{};
  int idleRuns = 0;
  for (;;) {
    bool moved = false;
    while (dma.mdecInRemaining > 0 && decoder.canWrite()) {
      const auto n = static_cast<std::uint32_t>(std::min<std::int32_t>(dma.mdecInRemaining, 16));
      for (std::uint32_t i = 0; i < n; ++i) in[i] = mem_r32((dma.mdecInCursor + 4 * i) & 0x1FFFFC);
      const std::uint32_t taken = std::min(static_cast<std::uint32_t>(decoder.dmaIn(in.data(), n)), n);
      dma.mdecInCursor = (dma.mdecInCursor + 4 * taken) & 0xFFFFFF;
      dma.mdecInRemaining -= static_cast<std::int32_t>(taken);
      moved = moved || taken > 0;
      // A partial take means the decoder's input is full, so the next attempt waits for the
      // decoder to run.
      if (taken < n) break;
    }
    if (dma.mdecOutRemaining > 0) {
      const std::uint32_t block = (dma.channel[1].bcr & 0xFFFF) == 0 ? 0x10000 : dma.channel[1].bcr & 0xFFFF;
      while (dma.mdecOutRemaining > 0) {
        const std::uint32_t ready = decoder.readyWords();
        if (ready == 0) break;
        // Never read past what the decoder holds: a read beyond it answers nothing.
        const std::uint32_t n =
            std::min({block, static_cast<std::uint32_t>(dma.mdecOutRemaining), ready});
        std::uint32_t low = 0xFFFFFFFF;
        std::uint32_t high = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
          std::uint32_t offset = 0;
          const std::uint32_t word = decoder.readWord(&offset);
          // The decoder supplies a word offset that places each word relative to the cursor. The
          // cursor itself still advances by exactly one word per word read. The notice therefore
          // spans the lowest to the highest address written.
          const std::uint32_t at = (dma.mdecOutCursor + 4 * offset) & 0x1FFFFC;
          mem_w32_unnotified(at, word);
          low = std::min(low, at);
          high = std::max(high, at);
          dma.mdecOutCursor = (dma.mdecOutCursor + 4) & 0xFFFFFF;
        }
        notifyExecutableWrite(*this, {low, high + 4}, ExecutableWriteSource::dma);
        dma.mdecOutRemaining -= static_cast<std::int32_t>(n);
        moved = true;
      }
    }
    // Requiring the start bit keeps a finished channel from completing twice, since complete
    // clears it. Requiring the DPCR enable leaves a disabled channel pending.
    if (dma.mdecInRemaining <= 0 && (dma.channel[0].chcr & psx::dma::kChcrStart) != 0 &&
        psx::dma::channelEnabled(dma.dpcr, 0)) {
      ostrel::debug("mdecdma", "DMA0(in)  complete");
      complete(0);
    }
    if (dma.mdecOutRemaining <= 0 && (dma.channel[1].chcr & psx::dma::kChcrStart) != 0 &&
        psx::dma::channelEnabled(dma.dpcr, 1)) {
      ostrel::debug("mdecdma", "DMA1(out) complete");
      complete(1);
    }
    if (dma.mdecInRemaining <= 0 && dma.mdecOutRemaining <= 0) return;
    if (moved) {
      idleRuns = 0;
      continue;
    }
    // Each idle pass lets the decoder run. Two passes that claim readiness but move nothing end
    // the loop.
    decoder.run();
    // A decoder that says it can move data but then moves none is stalled too.
    if (++idleRuns <= 2 && ((dma.mdecInRemaining > 0 && decoder.canWrite()) ||
                            (dma.mdecOutRemaining > 0 && decoder.readyWords() != 0))) {
      continue;
    }
    break;
  }

  const std::uint32_t status = decoder.read(mdec::kPortControl);
  const bool inPending = dma.mdecInRemaining > 0;
  const bool outPending = dma.mdecOutRemaining > 0;
  const bool busy = (status & mdec::kStatusBusy) != 0;
  const bool outHasData = (status & mdec::kStatusOutEmpty) == 0;
  // A deferred state is logged only when it differs from the one logged last.
  const auto fresh = [this](std::uint32_t kind, std::int32_t words) {
    // The state kind goes in the top 8 bits and the word count in the low 24. For example, kind 2
    // with 100 words gives 0x02000064.
    const std::uint32_t code = static_cast<std::uint32_t>(words) | kind << 24;
    if (code == mdecDeferredState) return false;
    mdecDeferredState = code;
    return true;
  };
  if (inPending && busy && outHasData && !outPending) {
    if (fresh(2, dma.mdecInRemaining)) {
      ostrel::debug("mdecdma", "DMA0(in)  deferred: {} word(s) pending, decoder blocked on output",
                    dma.mdecInRemaining);
    }
  } else if (!inPending && outPending) {
    if (fresh(3, dma.mdecOutRemaining)) {
      ostrel::debug("mdecdma", "DMA1(out) deferred: {} word(s) pending, awaiting decoder output",
                    dma.mdecOutRemaining);
    }
  } else if (inPending && !busy && (status & 0xFFFF) != 0xFFFF) {
    if (fresh(1, dma.mdecInRemaining)) {
      ostrel::debug("mdecdma", "DMA0(in)  deferred: {} word(s) pending, no decode command in flight",
                    dma.mdecInRemaining);
    }
  } else if (!mdecWedgeReported) {
    // A wedge is reported only once until the next start on channel 0 or 1 resets
    // mdecWedgeReported.
    mdecWedgeReported = 1;
    if (inPending && !busy) {
      ostrel::error("mdec",
                    "DMA0 in: {} word(s) pending @{:08X} but the decode command has retired (InCommand clear, "
                    "InCounter=0xFFFF) — input remainder outlives the command; transfer cannot complete. MDEC1 "
                    "status={:08X}",
                    dma.mdecInRemaining, dma.mdecInCursor, status);
    } else {
      ostrel::error("mdec",
                    "DMA pump wedged: no progress possible. DMA0 {} word(s) pending @{:08X}, DMA1 {} word(s) pending "
                    "@{:08X}, MDEC1 status={:08X} (InCommand={} outfifo_has_data={})",
                    dma.mdecInRemaining, dma.mdecInCursor, dma.mdecOutRemaining, dma.mdecOutCursor, status,
                    busy ? 1 : 0, outHasData ? 1 : 0);
    }
  }
}
