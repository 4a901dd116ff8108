// Verbs that read and write the guest machine: memory, registers, guest calls,
// store watches, scene and display dumps, ordering-table lookups.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ostrel/log.h"
#include "runtime/cpu/execution_control.h"
#include "runtime/cpu/guest_call.h"
#include "runtime/cpu/machine_snapshot.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/host_packets.h"
#include "runtime/psx/core/ordering_table.h"
#include "runtime/psx/core/registers.h"
#include "runtime/psx/core/store_watch.h"
#include "runtime/psx/debug/scene_dump.h"
#include "runtime/psx/debug/snapshotter.h"
#include "runtime/psx/debug/verbs.h"
#include "runtime/psx/platform/watchdog.h"
#include "runtime/psx/state/machine_state.h"

namespace psx::debug::verbs {

using psx::cpu::ExecutableWriteSource;

// Uses argument word i when it is present and the fallback otherwise. VerbPath::open yields either
// a path or a refusal text. A refusal is replied here and turned into nullopt, so a caller only
// has to return.
std::optional<VerbPath> pathOr(const Call& call, std::size_t i, std::string_view fallback) {
  const std::string path(call.args.count() > i ? call.args.word(i) : fallback);
  std::variant<VerbPath, std::string> held = VerbPath::open(call.caller, path);
  if (auto* refusal = std::get_if<std::string>(&held)) {
    call.reply(*refusal);
    return std::nullopt;
  }
  return std::move(std::get<VerbPath>(held));
}

// Joins the first i argument words with single spaces. For example, with args "dumpram out.bin"
// and i=1 it gives "dumpram". A refused write reports this text as the command.
std::string verbWords(const Call& call, std::size_t i) {
  std::string verb;
  for (std::size_t w = 0; w < std::min(i, call.args.count()); ++w) {
    if (w > 0) verb += ' ';
    verb += call.args.word(w);
  }
  return verb;
}

// Asks Fs::refuseWrite about the destination first, then about the destination with each suffix
// appended, and stops at the first refusal. The held-file list comes from the heldFiles service,
// or is empty when that service is unset. The verb words name the refused command. For example,
// dumpRam passes ".spad" because a second file is written beside the RAM image, and either one
// being refused refuses the whole dump.
std::optional<VerbPath> writePathOr(const Call& call, std::size_t i, std::string_view fallback,
                                    std::initializer_list<std::string_view> suffixes) {
  std::optional<VerbPath> path = pathOr(call, i, fallback);
  if (!path) return std::nullopt;
  const auto& held = call.commands.services().heldFiles;
  const std::vector<psx::platform::HeldFile> files = held ? held() : std::vector<psx::platform::HeldFile>{};
  const std::string verb = verbWords(call, i);
  std::optional<std::string> refusal = psx::platform::Fs::refuseWrite(verb, path->destination(), files);
  for (auto suffix = suffixes.begin(); !refusal && suffix != suffixes.end(); ++suffix)
    refusal = psx::platform::Fs::refuseWrite(verb, path->destination().withSuffix(*suffix), files);
  if (!refusal) return path;
  call.reply(*refusal);
  return std::nullopt;
}

// captureText runs the writer against a stream and returns what it wrote. nullopt means no stream
// could be made. Otherwise the text is replied one line at a time.
void replyView(const Call& call, const std::function<void(std::FILE*)>& writer) {
  const std::optional<std::string> text = captureText(writer);
  if (!text) {
    call.reply("no reply stream");
    return;
  }
  replyLines(*text, call.reply);
}

void notBuilt(const Call& call, std::string_view what) {
  call.reply(fmt::format("refused: {} is not built in this program", what));
}

void readBytes(const Call& call) {
  const std::optional<std::uint32_t> address = call.args.hex(1);
  if (!address) {
    call.reply("usage: r <hex> [n]");
    return;
  }
  // Defaults to 16 bytes and is capped at 256. The whole range is checked through host_ptr before
  // any byte is read, so a range that runs off the end of RAM is refused outright instead of being
  // cut short. A count of 0 skips the check and replies only the address.
  const std::uint32_t count = std::min<std::uint32_t>(call.args.number(2).value_or(16), 256);
  if (count > 0 && call.core.host_ptr({*address, count}) == nullptr) {
    call.reply(fmt::format("[r] refused: {:08X}+{} is not guest RAM or scratchpad", *address, count));
    return;
  }
  std::string line = fmt::format("{:08X}:", *address);
  for (std::uint32_t i = 0; i < count; ++i) line += fmt::format(" {:02X}", call.core.mem_r8(*address + i));
  call.reply(line);
}

void readWords(const Call& call) {
  const std::optional<std::uint32_t> address = call.args.hex(1);
  if (!address) {
    call.reply("usage: rw <hex> [n]");
    return;
  }
  // Unlike r, rw says when it was cut short. For example, 100 words requested at 80010000 serves
  // 64 of them and reports 0x80010100..0x8001018C as not read. The host_ptr check covers served*4
  // bytes.
  const std::uint32_t requested = call.args.number(2).value_or(8);
  const std::uint32_t served = std::min<std::uint32_t>(requested, 64);
  if (served > 0 && call.core.host_ptr({*address, served * 4}) == nullptr) {
    call.reply(fmt::format("[rw] refused: {:08X}+{} word(s) is not guest RAM or scratchpad", *address, served));
    return;
  }
  std::string line = fmt::format("{:08X}:", *address);
  for (std::uint32_t i = 0; i < served; ++i) line += fmt::format(" {:08X}", call.core.mem_r32(*address + 4 * i));
  call.reply(line);
  if (served < requested) {
    call.reply(fmt::format("[rw] SHORT ANSWER: served {} of {} word(s); 0x{:08X}..0x{:08X} were NOT read", served,
                           requested, *address + 4u * served, *address + 4u * requested - 4u));
  }
}

// The value is parsed as 32 bits and cast down to the width, so w8 with 1234 stores 34. The reply
// echoes the cast value, which is the one actually stored.
template <unsigned Width>
void writeMemory(const Call& call) {
  const std::optional<std::uint32_t> address = call.args.hex(1);
  const std::optional<std::uint32_t> value = call.args.hex(2);
  if (!address || !value) {
    call.reply(fmt::format("usage: w{} <hex-address> <hex-value>", Width * 8));
    return;
  }
  if constexpr (Width == 1) {
    const auto v = static_cast<std::uint8_t>(*value);
    call.core.mem_w8(*address, v, ExecutableWriteSource::mapped_store);
    call.reply(fmt::format("[{:08X}] <- {:02X}", *address, v));
  } else if constexpr (Width == 2) {
    const auto v = static_cast<std::uint16_t>(*value);
    call.core.mem_w16(*address, v, ExecutableWriteSource::mapped_store);
    call.reply(fmt::format("[{:08X}] <- {:04X}", *address, v));
  } else {
    call.core.mem_w32(*address, *value, ExecutableWriteSource::mapped_store);
    call.reply(fmt::format("[{:08X}] <- {:08X}", *address, *value));
  }
}

// Explicit instantiations emit all three widths from this file, so callers can link to them
// without the template body.
template void writeMemory<1u>(const Call&);
template void writeMemory<2u>(const Call&);
template void writeMemory<4u>(const Call&);

namespace {

// The machine as a debug call found it: registers, COP0, GTE, RAM, scratchpad, the
// pending-work bits, the dispatch and call-frame stacks and whether an exit request
// was pending. A call that does not return is undone to it, so a typed address that
// faults or runs away cannot end the run. The devices (GPU, SPU, CD, DMA, timers, the
// interrupt latch) are put back from a save state taken in memory before the call,
// where the machine has save states (a bare machine without them keeps its devices).
struct CallCheckpoint {
  psx::cpu::MachineSnapshot snapshot;
  std::uint32_t pendingWork = 0;
  Core::DispatchStack dispatchStack;
  psx::cpu::GuestWriterLatch writerLatch;
  bool exitPending = false;

  explicit CallCheckpoint(Core& core)
      : snapshot(psx::cpu::MachineSnapshot::capture(core)),
        pendingWork(core.pendingWork),
        dispatchStack(core.dispatchStack),
        writerLatch(core.writerLatch),
        exitPending(core.executionControl().pending().has_value()) {}

  // Order matters: the exit request is settled first, then the snapshot is restored, then the Core
  // fields that the snapshot does not hold.
  void restore(Core& core) const {
    // The first request wins, so one that was pending before the call is still the one pending.
    if (!exitPending) (void)core.executionControl().consume(0, 0);
    snapshot.restoreInto(core);  // invalidates the code over every restored byte
    core.pendingWork = pendingWork;
    core.dispatchStack = dispatchStack;
    core.writerLatch = writerLatch;
  }
};

}  // namespace

void callGuest(const Call& call) {
  const std::optional<std::uint32_t> entry = call.args.hex(1);
  if (!entry) {
    call.reply("usage: call <hex> [a0..a3]");
    return;
  }
  // a0..a3 are read in order and reading stops at the first missing or non-hex word; the rest stay
  // 0. For example, "call 80012345 1 zz 3" gives a0=1 and a1..a3=0.
  std::array<std::uint32_t, 4> arguments{};
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::optional<std::uint32_t> value = call.args.hex(2 + i);
    if (!value) break;
    arguments[i] = *value;
  }
  Core& core = call.core;
  // The CPU-side checkpoint and, when a stateMachine service exists, an in-memory save of the
  // devices are both taken before dispatch. The call runs on the current turn's budget.
  const CallCheckpoint before(core);
  std::string error;
  std::optional<psx::state::StateMachine> machine;
  std::optional<std::vector<std::uint8_t>> devices;
  if (const auto& stateMachine = call.commands.services().stateMachine) {
    machine.emplace(stateMachine());
    devices = psx::state::MachineState(*machine).capture(error);
  }
  const psx::cpu::ExecutionResult result = psx::cpu::dispatchGuestWithArguments(
      core, *entry, arguments, psx::cpu::ExecutionBudget::currentTurn(core));
  // This branch covers a call that did not return. The devices are put back first, then the
  // checkpoint. The reply then says what could not be put back and whether the memory card file
  // was rewritten.
  if (!result.returned()) {
    std::string devicesKept;
    std::string card;
    if (devices) {
      const auto restored = psx::state::MachineState(*machine).restore(std::move(*devices), error);
      if (!restored) {
        devicesKept = fmt::format(" (its devices could not be put back: {})", error);
      } else {
        // Putting the card back rewrites the player's card file, and what the call wrote
        // is kept in a backup: both are said, in the reply and the log.
        if (restored->cardRewritten) {
          card = "; the memory card file was rewritten to hold the card as it was before the call";
          if (!restored->cardBackup.empty()) card += ", and what the call wrote to it is kept in " + restored->cardBackup;
          ostrel::warn("card", "call {:08X} wrote the memory card and failed{}", *entry, card);
        }
        for (const std::string& warning : restored->warnings) card += "; warning: " + warning;
      }
    } else if (!error.empty()) {
      devicesKept = fmt::format(" (its devices keep what the call did to them: {})", error);
    }
    before.restore(core);
    call.reply(fmt::format("call {:08X} exited {} at {:08X} after {} cycles: {}; the machine is as it was before the "
                           "call{}{}",
                           *entry, psx::cpu::executionExitName(result.reason), result.pc, result.cycles,
                           result.message, devicesKept, card));
    return;
  }
  call.reply(fmt::format("call {:08X}(a0={:08X},a1={:08X},a2={:08X},a3={:08X}) -> v0={:08X} v1={:08X}", *entry,
                         arguments[0], arguments[1], arguments[2], arguments[3], core.regs[psx::cpu::kV0],
                         core.regs[psx::cpu::kV1]));
  // After a call that returned, v0, v1 and everything else the call changed are kept. Only a0..a3
  // are set back to their values from before the call.
  for (std::size_t i = 0; i < 4; ++i) core.regs[psx::cpu::kA0 + i] = before.snapshot.registers[psx::cpu::kA0 + i];
}

void registers(const Call& call) {
  const auto& regs = call.core.regs;
  // Prints r0..r31 four to a row, then hi and lo.
  for (unsigned row = 0; row < 32; row += 4) {
    call.reply(fmt::format(" r{:<2}={:08X} r{:<2}={:08X} r{:<2}={:08X} r{:<2}={:08X}", row, regs[row], row + 1,
                           regs[row + 1], row + 2, regs[row + 2], row + 3, regs[row + 3]));
  }
  call.reply(fmt::format(" hi={:08X} lo={:08X}", regs[psx::cpu::kHi], regs[psx::cpu::kLo]));
}

void watch(const Call& call) {
  const std::optional<std::uint32_t> low = call.args.hex(1);
  const std::optional<std::uint32_t> high = call.args.hex(2);
  if (!low || !high) {
    call.reply("usage: watch <lo-hex> <hi-hex>");
    return;
  }
  // The bounds are passed as given and shown half-open, so hi itself is outside the range.
  call.core.storeWatch.arm({*low, *high});
  call.reply(fmt::format("watch [{:08X},{:08X})", *low, *high));
}

void unwatch(const Call& call) {
  // Arming the empty range [0,0) is how the watch is cleared.
  call.core.storeWatch.arm({0, 0});
  call.reply("unwatch");
}

void watchHits(const Call& call) { call.reply(fmt::format("watch hits={}", call.core.storeWatch.hits())); }

void dumpRam(const Call& call) {
  // ".spad" is checked as well because the scratchpad is written next to the RAM file, as the
  // reply says. The HostWork object stays in scope for the whole write.
  const std::optional<VerbPath> path = writePathOr(call, 1, "scratch/bin/dbg_ram.bin", {".spad"});
  if (!path) return;
  const psx::platform::Watchdog::HostWork work("writing a dump");
  call.reply(Snapshotter::writeRam(call.core, path->destination())
                 ? fmt::format("dumpram -> {} (+ .spad)", path->shown())
                 : fmt::format("dumpram: cannot write {}", path->shown()));
}

void scene(const Call& call) {
  replyView(call, [&](std::FILE* out) { dumpScene(call.core, out); });
}

void display(const Call& call) {
  replyView(call, [&](std::FILE* out) { dumpDisplay(call.core, out); });
}

void otAttribution(const Call& call) { call.core.otAttr.runCommand(call.core, call.args, call.reply); }

void otWhere(const Call& call) {
  const std::optional<std::uint32_t> packet = call.args.hex(1);
  const std::optional<std::uint32_t> base = call.args.hex(2);
  if (!packet || !base) {
    call.reply("usage: otwhere <packet-hex> <ot-base-hex> [entries=2048]");
    return;
  }
  Core& core = call.core;
  // A lastDisplayListHead of 0 means no table has been walked, so there is nothing to search.
  if (core.lastDisplayListHead == 0) {
    call.reply("otwhere: no ordering table walked yet");
    return;
  }
  // 64-bit so that a large entry count cannot wrap the table's end.
  const std::uint64_t span = std::uint64_t{call.args.number(3).value_or(2048)} * 4;
  const std::uint32_t target = psx::gpu::HostPackets::ramOffset(*packet);
  const std::uint32_t tableBase = psx::gpu::HostPackets::ramOffset(*base);
  psx::gpu::HostPackets& packets = core.hostPackets;
  psx::gpu::OrderingTableWalk walk(core, core.lastDisplayListHead);
  std::int64_t bucket = -1;
  std::uint64_t position = 0;
  std::uint64_t index = 0;
  bool found = false;
  // The walk starts at the last head and visits each node once; the do-while examines the head
  // even when advance fails at once. A node whose offset lies inside the table is an entry and
  // starts a bucket: at tableBase+0x40 it is bucket 16. Any other node adds its preceding host
  // packets plus itself to the position. Nodes before the first entry stay in bucket -1. The loop
  // does not stop at a match, so every node at the target replies.
  do {
    const std::uint32_t offset = walk.node().address;
    const auto before = static_cast<std::uint32_t>(hostPacketsBefore(packets, offset).size());
    if (offset >= tableBase && offset < tableBase + span) {
      bucket = (offset - tableBase) / 4;
      position = 0;
    } else {
      position += before + 1;
    }
    if (offset == target) {
      found = true;
      call.reply(fmt::format(
          "otwhere 0x{:08X}: bucket={} posInBucket={} chainIdx={} hdr=0x{:08X} hostPacketsBefore={} movedX={}",
          target | 0x80000000u, bucket, position, index, walk.node().header, before, walk.movedX()));
    }
    ++index;
  } while (walk.advance());
  if (!found) call.reply(fmt::format("otwhere 0x{:08X}: not in the last-walked ordering table", *packet));
}

}  // namespace psx::debug::verbs
