// Whole-machine save states: round trips on a machine in the middle of its work,
// determinism after a load, the clock past 2^32 ticks, the memory card file, a
// suspended guest call, and refusals that leave the machine and its card file as
// they were.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "ostrel/content.h"
#include "runtime/psx/hle/stock_libcd.h"
#include "runtime/psx/platform/blob_codec.h"
#include "runtime/psx/platform/fs.h"
#include "runtime/psx/state/sections.h"
#include "runtime/psx/state/state_file.h"
#include "tests/runtime/psx/state/presenter_doubles.h"
#include "tests/runtime/psx/state/state_machine.h"

namespace statetest {
namespace {

using namespace psx::cpu;
using psx::hle::test::GuestProgram;
using Bytes = std::vector<std::uint8_t>;

// Rebuilds a file with one section's payload replaced (or dropped when `drop`).
Bytes withSection(const Bytes& file, const std::string& name, const std::function<void(Bytes&)>& edit,
                  bool drop = false) {
  // Opens the file and copies every section except the digest, in the file's own order. The named
  // one is dropped or passed through edit. A name the file lacks leaves every payload as it was,
  // and the file is sealed again either way.
  psx::state::StateFile::OpenError error;
  auto opened = psx::state::StateFile::open(file, error);
  EXPECT_TRUE(opened) << error.text;
  psx::state::StateImage image;
  for (const auto& entry : opened->entries()) {
    if (entry.name == psx::state::kDigestSection) continue;
    Bytes payload(opened->section(entry.name)->begin(), opened->section(entry.name)->end());
    if (entry.name == name) {
      if (drop) continue;
      edit(payload);
    }
    image.add(entry.name, payload);
  }
  // Sealed again, so the section's own checks are what refuses it.
  image.addDigest();
  return image.take();
}

// The names of the sections whose payloads differ.
std::string differing(const Bytes& a, const Bytes& b) {
  psx::state::StateFile::OpenError error;
  auto fa = psx::state::StateFile::open(a, error);
  auto fb = psx::state::StateFile::open(b, error);
  if (!fa || !fb) return "unopenable";
  std::string out;
  for (const auto& entry : fa->entries()) {
    const auto x = *fa->section(entry.name);
    const auto y = fb->section(entry.name);
    if (!y || !std::equal(x.begin(), x.end(), y->begin(), y->end())) {
      out += entry.name;
      if (y) {
        const auto at = std::mismatch(x.begin(), x.end(), y->begin(), y->end());
        out += "@" + std::to_string(at.first - x.begin()) + "/" + std::to_string(x.size()) + "," + std::to_string(y->size());
      }
      out += " ";
    }
  }
  return out;
}

Bytes sectionOf(const Bytes& file, const std::string& name) {
  psx::state::StateFile::OpenError error;
  auto opened = psx::state::StateFile::open(file, error);
  return Bytes(opened->section(name)->begin(), opened->section(name)->end());
}

// Little-endian: 0x01020304 written at 0 gives the bytes 04 03 02 01. at() throws when any of the
// four bytes lies past the end.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get32(const Bytes& b, std::size_t at) {
  // The top byte is made unsigned before the shift; as an int, a byte of 0x80 or more shifted by
  // 24 would go past int's range.
  return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | static_cast<std::uint32_t>(b.at(at + 3)) << 24;
}

class MachineStateTest : public StateFixture {
 protected:
  // The guest finds DATA/FILE.BIN and reads it; the data lands at once and the
  // data-ready completion is owed after the drive's time.
  void startRead() {
    // The libcd model is pointed at the guest program's own routines and slot by symbol before
    // bind() and the CD interrupt are armed.
    program = load("state_cd_read");
    libcd.readyArgument = 1;
    libcd.deliverLandedReads = true;
    libcd.landedReadTiming = psx::cd::ReadTiming::paced;
    libcd.read = program.at("CdRead");
    libcd.readSync = program.at("CdReadSync");
    libcd.control = program.at("CdControl");
    libcd.controlFire = program.at("CdControlF");
    libcd.searchFile = program.at("CdSearchFile");
    libcd.getSector = program.at("CdGetSector");
    libcd.readySlot = program.at("cd_ready_slot");
    libcd.bind(*core);
    psx::cd::armCdInterrupt(*core);
    // The guest routine must return 0 in v0, leaving the completion owed and the ready callback
    // not yet run, so a save catches the read in flight.
    const ExecutionResult r = run(program.at("find_and_read"));
    ASSERT_TRUE(r.returned()) << r.message;
    ASSERT_EQ(reg(kV0), 0u);
    ASSERT_GT(cdc().state().owedCount, 0) << "the read's completion is owed";
    ASSERT_EQ(readyCalls(), 0u);
  }
  // The whole machine busy: a CD read in flight, a voice playing, an MDEC
  // transfer stalled half-way and a pad exchange begun with a button held.
  void busyMachine() {
    startRead();
    playVoice();
    stallMdecDma();
    pressPad();
    // The MDEC transfer must still have words left and the pad exchange must sit at position 0, so
    // these are in the saved state too.
    ASSERT_GT(core->dma.mdecInRemaining, 0) << "the transfer waits for the decoder ";
    ASSERT_EQ(sio->position(), 0);
  }
  // The guest's count of ready-callback runs, read from its RAM at the program's ready_calls
  // symbol.
  std::uint32_t readyCalls() { return core->mem_r32(program.at("ready_calls")); }
  // Runs the clock in fixed steps with the interrupt poll, as fields of play would,
  // until the ready callback ran; answers the tick it was seen at (0: never).
  std::uint64_t runUntilReady(int steps = 400) {
    // 400 steps of 10,000 ticks cover 4,000,000 ticks. The interrupt poll runs only when a raised
    // interrupt is also unmasked. The result is the clock at the end of the first step that saw
    // the counter move.
    for (int step = 0; step < steps; ++step) {
      owner->timing.advanceGuestInstructionTicks(10'000);
      if ((hle().interruptStatus() & hle().interruptMask()) != 0) owner->irqPoll();
      if (readyCalls() != 0) return owner->timing.emulatedCpuTicks();
    }
    return 0;
  }
  void runFields(int fields) {
    psx::frame::Timing& clock = owner->timing;
    for (int f = 0; f < fields; ++f) {
      // Each field is 56 steps of 10,000 ticks (560,000 ticks) before the display field advances
      // by one.
      for (int step = 0; step < 56; ++step) {
        clock.advanceGuestInstructionTicks(10'000);
        if ((hle().interruptStatus() & hle().interruptMask()) != 0) owner->irqPoll();
      }
      ASSERT_TRUE(clock.advanceDisplayFields({1, 1}, clock.displayFieldRate().millihertz()));
      // The SPU closes field 0 and opens the next field at the current tick before catching up, so
      // its output stays tied to the clock.
      spu->finishField(0);
      spu->beginField(clock.emulatedCpuTicks(), 566'203);
      spu->catchUp();
    }
  }

  psx::cd::GuestInterruptLibcd libcd;
  GuestProgram program;
};

TEST_F(MachineStateTest, SaveLoadSaveGivesTheSameBytesOnABusyMachine) {
  busyMachine();
  const Bytes first = save();
  ASSERT_FALSE(first.empty());
  // Move the machine on so that the load has everything to put back.
  ASSERT_NE(runUntilReady(), 0u);
  core->mem_w32(0x80010000, 0x12345678, ExecutableWriteSource::native);
  pressPad();
  port->mask = 0xFFFF;
  ASSERT_EQ(restore(first), "");
  const Bytes second = save();
  // Comparing whole files checks every section at once; differing() names the ones that moved.
  EXPECT_TRUE(second == first) << "sections that differ: " << differing(first, second);
  EXPECT_EQ(readyCalls(), 0u) << "RAM is the saved RAM";
  EXPECT_GT(cdc().state().owedCount, 0);
  EXPECT_GT(core->dma.mdecInRemaining, 0);
  EXPECT_EQ(port->restoredMask, 0xFFBF) << "the pad gets back the mask it sent";
  EXPECT_EQ(port->restores, 1);
}

TEST_F(MachineStateTest, FieldsRunAfterALoadMatchThoseRunAfterTheSave) {
  busyMachine();
  // Two fields first, so the save is taken part-way through the work rather than at its start.
  runFields(2);
  const Bytes saved = save();
  const std::uint64_t before = ramDigest();
  runFields(12);
  const std::uint64_t first = ramDigest();
  const std::uint64_t firstTicks = owner->timing.emulatedCpuTicks();
  const std::uint64_t firstField = owner->timing.displayField().field;
  // The 12 fields must include the read's completion, so the replay after the load has to
  // redeliver it.
  ASSERT_EQ(readyCalls(), 1u) << "the read completed within the fields";
  ASSERT_NE(first, before);
  ASSERT_EQ(restore(saved), "");
  EXPECT_EQ(ramDigest(), before);
  runFields(12);
  EXPECT_EQ(ramDigest(), first);
  EXPECT_EQ(owner->timing.emulatedCpuTicks(), firstTicks);
  EXPECT_EQ(owner->timing.displayField().field, firstField);
  // Every part of the machine, not RAM alone, went the same way.
  const Bytes afterLoad = save();
  ASSERT_EQ(restore(saved), "");
  runFields(12);
  const Bytes again = save();
  EXPECT_TRUE(again == afterLoad) << "sections that differ: " << differing(afterLoad, again);
}

TEST_F(MachineStateTest, AStatePastTwoToTheThirtyTwoTicksKeepsTheCdDeadlineInStep) {
  // About 147.6 s of emulated time: the clock's whole part no longer fits 32 bits.
  constexpr std::uint64_t kStart = 5'000'000'000;
  setClock(kStart);
  startRead();
  const std::uint64_t savedAt = owner->timing.emulatedCpuTicks();
  ASSERT_GE(savedAt, kStart);
  const Bytes saved = save();
  const std::uint64_t deliveredAt = runUntilReady();
  ASSERT_NE(deliveredAt, 0u);
  // Three double-speed sectors after the read began at the earliest.
  EXPECT_GE(deliveredAt - kStart, 3 * psx::cd::CdController::kSectorTicksDouble);

  // The clock is moved far back before the load, so the result only passes if the load sets the
  // absolute tick rather than keeping the current one.
  setClock(1'000);
  ASSERT_EQ(restore(saved), "");
  EXPECT_EQ(owner->timing.emulatedCpuTicks(), savedAt);
  EXPECT_EQ(runUntilReady(), deliveredAt) << "the completion falls due at the same absolute tick";
}

TEST_F(MachineStateTest, TheCardFileIsReplacedOnlyAfterALoadAndKeepsABackup) {
  busyMachine();
  // A frame offset of 100*128 = 12,800 is where the test reads frame 100 back in the card file.
  std::array<std::uint8_t, Memcard::kFrameBytes> frame{};
  frame.fill(0x5A);
  ASSERT_TRUE(card->writeFrame(100, frame.data()));
  const Bytes saved = save();
  frame.fill(0xC3);
  ASSERT_TRUE(card->writeFrame(100, frame.data()));
  // The card file now holds the newer 0xC3 frame; only a successful load may put the saved 0x5A
  // frame back.
  const Bytes newer = cardFile();
  ASSERT_EQ(newer.size(), Memcard::kImageBytes);
  ASSERT_EQ(newer[100 * 128], 0xC3);

  ASSERT_EQ(restore(saved), "");
  const Bytes now = cardFile();
  ASSERT_EQ(now.size(), Memcard::kImageBytes);
  EXPECT_EQ(now[100 * 128], 0x5A);
  EXPECT_EQ(now[100 * 128 + 127], 0x5A);
  // The card it replaced is kept under a name from its content.
  std::string error;
  // The backup's name is the card path plus the first 16 hex digits of the SHA-256 of the card it
  // replaced, then ".bak".
  const std::string hex = ostrel::content::sha256_hex(ostrel::content::sha256(newer)).substr(0, 16);
  auto backup = psx::platform::Fs::readFile(cardPath + "." + hex + ".bak", error);
  ASSERT_TRUE(backup) << error;
  EXPECT_EQ(*backup, newer) << "the card as it was before the load";
}

TEST_F(MachineStateTest, ASuspendedGuestCallIsSavedAndResumed) {
  busyMachine();
  // A call suspended after two turns, resuming at 0x80012344 with its registers saved.
  psx::platform::BlobWriter record;
  const std::string owner = "title.stream";
  record.u32(static_cast<std::uint32_t>(owner.size()));
  record.bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(owner.data()), owner.size()));
  record.u32(0x80012000);  // entry
  record.u32(0x80011000);  // return address
  record.u32(0x80012344);  // resume pc
  record.u32(8);           // turn cap
  record.u32(2);           // turns
  record.u64(123'456);     // cycles
  record.u32(ResumableGuestCall::kRegisterImageBytes);
  // Register i holds 0x1000 + i, so register a0 is expected back as 0x1000 + kA0.
  for (std::uint32_t i = 0; i < kRegisterFileWords; ++i) record.u32(0x1000 + i);
  record.u8(1);
  {
    std::string error;
    psx::platform::BlobReader in(record.data());
    ASSERT_TRUE(guestCall.load(*core, in, error)) << error;
  }
  const Bytes saved = save();
  {
    // The call finishes (goes idle) after the save.
    ResumableGuestCall idle;
    psx::platform::BlobWriter blank;
    idle.save(blank);
    psx::platform::BlobReader in(blank.data());
    std::string error;
    ASSERT_TRUE(guestCall.load(*core, in, error));
    ASSERT_FALSE(guestCall.active());
  }
  ASSERT_EQ(restore(saved), "");
  EXPECT_TRUE(guestCall.active());
  EXPECT_EQ(guestCall.owner(), "title.stream");
  EXPECT_EQ(guestCall.resumePc(), 0x80012344u);
  EXPECT_EQ(guestCall.turns(), 2u);
  EXPECT_EQ(guestCall.cycles(), 123'456u);
  EXPECT_EQ(guestCall.savedRegisters()[kA0], 0x1000u + kA0);
}

TEST_F(MachineStateTest, EveryRefusalLeavesTheMachineAndTheCardFileAsTheyWere) {
  busyMachine();
  const Bytes good = save();
  // The running machine moves on; every refused load must leave it exactly here.
  ASSERT_NE(runUntilReady(), 0u);
  std::array<std::uint8_t, Memcard::kFrameBytes> frame{};
  frame.fill(0x77);
  ASSERT_TRUE(card->writeFrame(200, frame.data()));
  const Bytes running = save();
  const Bytes runningCard = cardFile();

  // Offsets for the patches are read from the good file itself. The gpu section's word at 1 gives
  // the length of its chip stream. The cdc word at 2493 gives the head cursor named in the
  // expected message. The images words give the residency count and the first name's length.
  const std::size_t gpuChipBytes = get32(sectionOf(good, "gpu"), 1);
  const std::size_t mdecBytes = sectionOf(good, "chip.mdec").size();
  const std::uint32_t cdcHead = get32(sectionOf(good, "cdc"), 2493);
  const Bytes images = sectionOf(good, "images");
  const std::uint32_t firstNameBytes = get32(images, 5);
  // The patch goes just past the first residency's name and the fixed-size fields that the
  // additions walk over.
  const std::size_t firstRangeEnd = 1 + 4 + 4 + firstNameBytes + 8 + 4 + 4;
  ASSERT_GE(get32(images, 1), 1u) << "the guest program is an active image";

  struct Case {
    std::string what;
    Bytes file;
    // Compared as a prefix, so a message can end wherever its text stops being fixed.
    std::string message;  // the error starts with this
  };
  std::vector<Case> cases;
  // Drops the last byte of the named section and reseals the file, so only that section's decoder
  // can refuse it.
  const auto truncated = [&](const std::string& name, const std::string& message) {
    cases.push_back({name + " truncated", withSection(good, name, [](Bytes& b) { b.pop_back(); }), message});
  };
  truncated("cpu", "the cpu section is");
  truncated("ram", "the ram section is 2097151 bytes; 2097152 were needed");
  truncated("images", "the images section is");
  truncated("scratchpad", "the scratchpad section is 1023 bytes; 1024 were needed");
  truncated("gte", "the gte section is 263 bytes and did not decode");
  truncated("gpu", "the gpu section is");
  truncated("chip.spu", "the chip.spu section is");
  truncated("chip.mdec", "Chip MDEC_StateAction could not read its section (" + std::to_string(mdecBytes - 1) +
                             " bytes offered)");
  truncated("cdc", "the cdc section is");
  truncated("timing", "timing section: the clock section is");
  truncated("dma", "the dma section is 116 bytes and did not decode");
  truncated("hle", "the hle section is 49742 bytes and did not decode");
  truncated("sio", "the sio section is");
  truncated("card", "the card section did not decode to its end");
  truncated("cd", "the cd section is");
  // width 1 writes a single byte; any other width writes four little-endian bytes. The edit
  // captures by value, so every case keeps its own offset and value.
  const auto patched = [&](const std::string& what, const std::string& name, std::size_t at, std::uint32_t value,
                           const std::string& message, int width = 4) {
    cases.push_back({what, withSection(good, name, [=](Bytes& b) {
                       if (width == 1) b.at(at) = static_cast<std::uint8_t>(value);
                       else put32(b, at, value);
                     }),
                     message});
  };
  patched("cdc layout", "cdc", 0, 8, "cdc section layout 8, this build writes 10", 1);
  patched("cdc register bank", "cdc", 1, 4, "the cdc section selects register bank 4, outside 0..3");
  patched("cdc parameter count", "cdc", 25, 17, "the cdc section holds 17 parameter bytes and");
  patched("cdc data read position", "cdc", 2377, 2341, "the cdc section's data FIFO holds");
  patched("cdc queue tail", "cdc", 2497, 8,
          "the cdc section carries queue cursors (" + std::to_string(cdcHead) + ",8) outside the 0..7 ring");
  patched("cdc owed completions", "cdc", 2456, 5, "the cdc section owes 5 read completions; the model holds 4", 1);
  patched("cdc response read offset", "cdc", 2501, 20, "the cdc section's response queue is malformed (read offset 20)");
  patched("cdc response length", "cdc", 2514 + 1 + 4 + 19, 20, "the cdc section's response queue is malformed");
  patched("cdc data FIFO block", "cdc", 29, 2048, "the cdc section is");
  patched("sio exchange position", "sio", 13, 4, "sio section: the port state is out of range");
  // Card descriptors are 13 bytes each from offset 131081: an open byte, then a block at +1, a
  // position at +5 and a size at +9. Descriptor 3 starts at 131120.
  const std::size_t descriptor3 = 131081 + 3 * 13;
  cases.push_back({"card descriptor block", withSection(good, "card", [&](Bytes& b) {
                     b.at(descriptor3) = 1;
                     put32(b, descriptor3 + 1, 16);
                   }),
                   "the card section's descriptor 3 (open 1, block 16, position 0, size 0) is out of range"});
  cases.push_back({"card descriptor position", withSection(good, "card", [&](Bytes& b) {
                     b.at(descriptor3) = 1;
                     put32(b, descriptor3 + 1, 1);
                     put32(b, descriptor3 + 5, 9);
                     put32(b, descriptor3 + 9, 8);
                   }),
                   "the card section's descriptor 3 (open 1, block 1, position 9, size 8) is out of range"});
  patched("card closed descriptor 0", "card", 131081, 1, "the card section's descriptor 0 (open 1", 1);
  patched("card pattern size", "card", 131224, 65,
          "the card section's enumeration cursor names a 65-byte pattern; this build's slot is 64");
  patched("card search cursor", "card", 131229, 17, "the card section's search cursor 17 is outside 1..16");
  patched("card image size", "card", 1, 131071, "the card section carries 131071 bytes of card image; 131072 were needed");
  // The expected message for a count of 0x7FFFFFFF reports 0 carried bytes, not that count.
  patched("card image past the end", "card", 1, 0x7FFFFFFF,
          "the card section carries 0 bytes of card image; 131072 were needed");
  patched("hle chain count", "hle", 457, 9, "the hle section carries 9 registered interrupt elements, outside 0..8");
  // 0xFFFFFFFF is expected to be reported as -1 heap blocks.
  patched("hle heap count", "hle", 561, 0xFFFFFFFF, "the hle section carries -1 heap blocks, outside 0..4096");
  patched("hle device count", "hle", 49723, 5, "the hle section carries 5 BIOS devices, outside 0..4");
  patched("hle event flag", "hle", 1, 2, "the hle section's event 0 has flags (2,");
  patched("dma channel address", "dma", 25, 0x01000000,
          "the dma section's channel 2 address 0x1000000 is past the 24-bit bus");
  patched("dma mdec words", "dma", 89, 0x7FFFFFFF, "the dma section's MDEC transfers");
  patched("images count", "images", 1, 4097, "images: 4097 residencies is past any machine's");
  patched("images range", "images", firstRangeEnd, 0x00300000, "images: residency '");
  patched("cpu pending work", "cpu", 213, 4,
          "the cpu section's pending-work word 0x4 has bits this machine does not know");
  patched("cpu layout", "cpu", 0, 4, "cpu section layout 4, this build writes 6", 1);
  patched("gpu clock flag", "gpu", 5 + gpuChipBytes, 2, "the gpu section's clock flag is 2, outside 0..1", 1);
  patched("gpu chip stream", "gpu", 5, 0x55,
          "the GPU device did not accept its " + std::to_string(gpuChipBytes) + "-byte state stream", 1);
  patched("spu chip stream", "chip.spu", 5, 0x55, "Chip SPU_StateAction could not read its section (", 1);
  patched("cd in progress", "cd", 19, 1, "the cd section claims a native stock read is IN PROGRESS", 1);
  patched("cd sector cursor", "cd", 2390, 3000, "the cd section's read position or sector cursor");
  {
    // The owed fraction's denominator, 16 bytes after the layout bytes, the three
    // 128-bit times, three u32 and the 128-bit numerator.
    const std::size_t at = 2 + 48 + 12 + 16;
    cases.push_back({"timing zero denominator", withSection(good, "timing", [&](Bytes& b) {
                       std::fill(b.begin() + at, b.begin() + at + 16, 0);
                     }),
                     "timing section: the clock section's owed field fraction is not a proper fraction"});
  }
  // A normal file has 16 sections, digest included, so dropping gte leaves the 15 the message
  // names.
  cases.push_back({"missing gte", withSection(good, "gte", [](Bytes&) {}, true),
                   "the file carries 15 sections and none of them is 'gte', which this machine needs"});
  {
    // Only the header byte at 8 changes and the file is not sealed again; the expected message
    // names the format version.
    Bytes wrongVersion = good;
    wrongVersion[8] = 2;
    cases.push_back({"file version", wrongVersion, "format version 2, this build writes 1"});
  }
  {
    // A minimal title section (a u8 then a u32) is added to otherwise good sections and sealed.
    // The machine has no title state to take it.
    psx::platform::BlobWriter title;
    title.u8(1);
    title.u32(1);
    psx::state::StateImage image;
    psx::state::StateFile::OpenError error;
    auto opened = psx::state::StateFile::open(good, error);
    for (const auto& entry : opened->entries()) {
      if (entry.name != psx::state::kDigestSection) image.add(entry.name, *opened->section(entry.name));
    }
    image.add("title", title.data());
    image.addDigest();
    cases.push_back({"title without native state", image.take(), "this file carries a title state section"});
  }

  // Every case must fail with its message prefix and leave the machine's saved state, the card
  // file and the absence of a plain .bak file exactly as before.
  for (const Case& c : cases) {
    const std::string error = restore(c.file);
    EXPECT_FALSE(error.empty()) << c.what << " was accepted";
    if (!c.message.empty()) {
      EXPECT_EQ(error.substr(0, c.message.size()), c.message) << c.what;
    }
    const Bytes now = save();
    EXPECT_TRUE(now == running) << c.what << " changed the machine: " << differing(running, now);
    EXPECT_EQ(cardFile(), runningCard) << c.what << " changed the card file";
    EXPECT_FALSE(std::filesystem::exists(cardPath + ".bak")) << c.what;
  }
  // The good file still loads after all of that.
  EXPECT_EQ(restore(good), "");
}

TEST_F(MachineStateTest, FilesAreWrittenWholeAndLoadedBack) {
  busyMachine();
  std::string error;
  // An empty path is refused by both save and load with the same message.
  EXPECT_FALSE(psx::state::saveToFile(machine(), "", error));
  EXPECT_EQ(error, "no path given");
  EXPECT_FALSE(psx::state::loadFromFile(machine(), "", error));
  EXPECT_EQ(error, "no path given");

  // The nested directories do not exist beforehand; the save must succeed anyway.
  const std::string path = dir.file("deep/er/one.state").string();
  ASSERT_TRUE(psx::state::saveToFile(machine(), path, error)) << error;
  const Bytes written = psx::platform::Fs::readFile(path, error).value_or(Bytes{});
  // The file on disk is exactly the bytes save() gives.
  EXPECT_EQ(written, save());
  EXPECT_TRUE(loggedLine(" bytes, 16 sections, field 0"));
  // A second save replaces the file; a load of it reports what it found.
  ASSERT_TRUE(psx::state::saveToFile(machine(), path, error)) << error;
  auto outcome = psx::state::loadFromFile(machine(), path, error);
  ASSERT_TRUE(outcome) << error;
  // The load reports the cpu section first and the digest last, 16 sections in all.
  EXPECT_EQ(outcome->sections.size(), 16u);
  EXPECT_EQ(outcome->sections.back(), "digest");
  EXPECT_EQ(outcome->sections.front(), "cpu");
  EXPECT_EQ(outcome->fileBytes, written.size());
  EXPECT_EQ(outcome->invalidatedRanges, 2);

  // A file that does not exist fails with a non-empty error.
  EXPECT_FALSE(psx::state::loadFromFile(machine(), dir.file("missing.state").string(), error));
  EXPECT_FALSE(error.empty());
}

TEST_F(MachineStateTest, ThePresentersTravelWithTheMachineAndARefusalKeepsThem) {
  using namespace psx::test::presenters;
  busyMachine();
  // Presenters loaded from the known part and a 640x480 canvas are what the good file must carry.
  Presenters saved(*core);
  const Bytes part = presenterPart();
  psx::platform::BlobReader partIn(part);
  std::string error;
  ASSERT_TRUE(saved.presenter.load(partIn, error)) << error;
  FakeCanvases savedCanvases;
  savedCanvases.windows = {{{0, 0, 640, 480}, {-16, 16}, {8, 8}}};
  psx::state::FramePresenterState savedState(saved.presenter, &savedCanvases);
  machine().presenters = &savedState;
  const Bytes good = save();

  // A second set of presenters on the same machine: a file refused by a section
  // after "gpu" leaves them untouched, an accepted one gives them the saved part.
  Presenters other(*core);
  FakeCanvases otherCanvases;
  psx::state::FramePresenterState otherState(other.presenter, &otherCanvases);
  machine().presenters = &otherState;
  const Bytes fresh = presenterBytes(other.presenter);
  // sio is refused after the gpu section, so the presenters must be left untouched even though gpu
  // already decoded.
  const Bytes badSio = withSection(good, "sio", [](Bytes& b) { b.pop_back(); });
  EXPECT_NE(restore(badSio), "");
  EXPECT_EQ(presenterBytes(other.presenter), fresh);
  EXPECT_EQ(otherCanvases.restores, 0);

  ASSERT_EQ(restore(good), "");
  EXPECT_EQ(presenterBytes(other.presenter), part);
  EXPECT_EQ(otherCanvases.windows, savedCanvases.windows);
  // The restore must give the second presenters exactly the saved part and canvas windows.
  EXPECT_EQ(otherCanvases.restored, (std::vector<std::uint64_t>{8, 10, 11}));
  const Bytes again = save();
  EXPECT_TRUE(again == good) << "sections that differ: " << differing(good, again);
  // Detaches the presenters before these stack objects go out of scope, so the machine keeps no
  // pointer to them.
  machine().presenters = nullptr;
}

}  // namespace
}  // namespace statetest
