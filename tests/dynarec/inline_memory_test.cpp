// RAM and scratchpad behind callbacks reached inline by compiled code: what
// stays inline, what the live hooks send to the callbacks, the writer stamp
// beside each RAM word; and the boundary filter that spares the dispatcher
// the boundary callback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/dynarec/machine.h"
#include "tests/dynarec/opcode_list.h"

#if TVL_HAVE_JIT

namespace dyntest {
namespace {

using namespace enc;

// A typed machine with inline access, stamping writer 7 into its own table.
struct Inline {
  Inline() {
    m.enableInline(owners.data());
    m.live().writer_id = 7;
  }
  // Runs `code` (followed by jr ra) twice from kCode with t0 = address and
  // t1 = value: the first run learns the access modes, the second runs the
  // recompiled block. Counts the callbacks of the second run.
  void run(const std::vector<uint32_t>& code, uint32_t address, uint32_t value) {
    std::vector<uint32_t> words = code;
    words.insert(words.end(), {jr(ra), nop()});
    m.writeCode(kCode, words);
    for (int pass = 0; pass < 2; ++pass) {
      stores = m.typed_stores;
      loads = m.typed_loads;
      m.gpr(t0) = address;
      m.gpr(t1) = value;
      m.gpr(t2) = 0x5A5A5A5A;
      m.gpr(ra) = kSentinel;
      ASSERT_TRUE(m.run(kCode).returned);
    }
    stores = m.typed_stores - stores;
    loads = m.typed_loads - loads;
  }
  uint32_t ramWord(uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, m.ram() + offset, 4);
    return v;
  }
  std::vector<uint32_t> owners = std::vector<uint32_t>(0x80000);
  Machine m{true, true};
  uint32_t stores = 0, loads = 0;
};

struct StoreCase {
  const char* name;
  uint32_t op;          // stores t1 at 0(t0)
  uint32_t address;
  uint32_t hooks;
  uint32_t writer;
  uint32_t callbacks;   // stores through the callbacks in the recompiled run
  uint32_t word_offset; // RAM offset of the aligned word (for RAM cases)
  uint32_t word;        // its value after the store (memory starts zero)
  uint32_t stamp;       // owner of that word afterwards
};

TEST(InlineMemory, StoresStayInlineWithTheWriterStampedUnlessAHookIsLive) {
  const uint32_t v = 0x11223344;
  const StoreCase cases[] = {
      {"word in KSEG0 RAM", sw(t1, 0, t0), 0x80100010, 0, 7, 0, 0x100010, v, 7},
      {"word through the second mirror", sw(t1, 0, t0), 0x00500010, 0, 7, 0, 0x100010, v, 7},
      {"halfword at the upper half", sh(t1, 0, t0), 0x80100012, 0, 7, 0, 0x100010, 0x33440000, 7},
      {"byte at the third byte", sb(t1, 0, t0), 0x80100013, 0, 7, 0, 0x100010, 0x44000000, 7},
      {"stores hooked", sw(t1, 0, t0), 0x80100010, DYNAREC_HOOK_STORES, 7, 1, 0x100010, v, 0},
      {"no writer known yet", sw(t1, 0, t0), 0x80100010, 0, 0, 1, 0x100010, v, 0},
      {"loads hooked leave stores inline", sw(t1, 0, t0), 0x80100010, DYNAREC_HOOK_LOADS, 7, 0, 0x100010, v, 7},
  };
  for (const StoreCase& c : cases) {
    Inline x;
    x.m.live().hooks = c.hooks;
    x.m.live().writer_id = c.writer;
    x.run({c.op}, c.address, v);
    EXPECT_EQ(x.stores, c.callbacks) << c.name;
    EXPECT_EQ(x.ramWord(c.word_offset), c.word) << c.name;
    EXPECT_EQ(x.owners[c.word_offset >> 2], c.stamp) << c.name;
  }
}

TEST(InlineMemory, ScratchpadStoresStayInlineAndStampNothing) {
  Inline x;
  x.run({sw(t1, 0x10, t0)}, 0x1F800000, 0xCAFEF00D);
  EXPECT_EQ(x.stores, 0u);
  uint32_t v;
  std::memcpy(&v, x.m.scratch() + 0x10, 4);
  EXPECT_EQ(v, 0xCAFEF00Du);
  for (uint32_t o : x.owners) ASSERT_EQ(o, 0u);
}

TEST(InlineMemory, DeviceStoresAndStoresOverCompiledCodeTakeTheCallbacks) {
  {
    Inline x;
    x.run({sw(t1, 0, t0)}, 0x1F801010, 1);
    EXPECT_EQ(x.stores, 1u) << "the I/O window";
  }
  {
    // The word at kCode + 0x100 belongs to a compiled block.
    Inline x;
    x.m.writeCode(kCode + 0x100, {jr(ra), nop()});
    x.m.gpr(ra) = kSentinel;
    ASSERT_TRUE(x.m.run(kCode + 0x100).returned);
    x.run({sw(t1, 0, t0)}, kCode + 0x100, 0);
    EXPECT_EQ(x.stores, 1u) << "a word under compiled code";
  }
}

struct LoadCase {
  const char* name;
  uint32_t op;     // loads t2 from 0(t0)
  uint32_t hooks;
  uint32_t callbacks;
  uint32_t result;  // t2 afterwards; memory holds 0x8081F2F3 at 0x80100020
};

TEST(InlineMemory, LoadsReadInlineWithTheirExtensions) {
  const LoadCase cases[] = {
      {"LW", lw(t2, 0, t0), 0, 0, 0x8081F2F3},
      {"LB of 0xF3", lb(t2, 0, t0), 0, 0, 0xFFFFFFF3},
      {"LBU of 0xF3", lbu(t2, 0, t0), 0, 0, 0xF3},
      {"LH of 0xF2F3", lh(t2, 0, t0), 0, 0, 0xFFFFF2F3},
      {"LHU of 0xF2F3", lhu(t2, 0, t0), 0, 0, 0xF2F3},
      {"LW hooked", lw(t2, 0, t0), DYNAREC_HOOK_LOADS, 1, 0x8081F2F3},
      {"LW with stores hooked", lw(t2, 0, t0), DYNAREC_HOOK_STORES, 0, 0x8081F2F3},
  };
  for (const LoadCase& c : cases) {
    Inline x;
    x.m.write32(0x80100020, 0x8081F2F3);
    x.m.live().hooks = c.hooks;
    x.run({c.op, nop()}, 0x80100020, 0);
    EXPECT_EQ(x.loads, c.callbacks) << c.name;
    EXPECT_EQ(x.m.gpr(t2), c.result) << c.name;
  }
}

// Vertex places: the callbacks run only when a tested bit hits.
struct PlaceCase {
  const char* name;
  uint32_t op;
  uint32_t address;
  uint32_t hooks;
  uint32_t word_bit;         // word index marked in the bitmap (0: none)
  bool loaded_table;         // the bitmap is also given for loads (tracking)
  uint32_t carry;
  uint32_t faces;
  uint32_t stores, loads;    // callbacks expected
};

TEST(InlineMemory, VertexPlaceTestsCallOutOnlyOnAHit) {
  const uint32_t ram_word = 0x100020 >> 2;      // 0x80100020
  const uint32_t scratch_word = 0x80000 + 8;    // 0x1F800020
  const uint32_t lw_t2 = lw(t2, 0, t0);
  const uint32_t face_bit = 1u << ((lw_t2 ^ (lw_t2 >> 16)) & 31);
  const uint32_t P = DYNAREC_HOOK_PLACES;
  const PlaceCase cases[] = {
      {"store to a marked word", sw(t1, 0, t0), 0x80100020, P, ram_word, false, 0, 0, 1, 0},
      {"store to a marked word, places off", sw(t1, 0, t0), 0x80100020, 0, ram_word, false, 0, 0, 0, 0},
      {"store next to a marked word", sw(t1, 0, t0), 0x80100024, P, ram_word, false, 0, 0, 0, 0},
      {"byte store into a marked word", sb(t1, 3, t0), 0x80100020, P, ram_word, false, 0, 0, 1, 0},
      {"store to a marked scratchpad word", sw(t1, 0, t0), 0x1F800020, P, scratch_word, false, 0, 0, 1, 0},
      {"word store of a carrying register", sw(t1, 0, t0), 0x80100020, P, 0, false, 1u << t1, 0, 1, 0},
      {"byte store of a carrying register", sb(t1, 0, t0), 0x80100020, P, 0, false, 1u << t1, 0, 0, 0},
      {"word load of a marked word", lw_t2, 0x80100020, P, ram_word, true, 0, 0, 0, 1},
      {"word load, bitmap for stores only", lw_t2, 0x80100020, P, ram_word, false, 0, 0, 0, 0},
      {"word load of a marked scratchpad word", lw_t2, 0x1F800020, P, scratch_word, true, 0, 0, 0, 1},
      {"word load into a carrying register", lw_t2, 0x80100020, P, 0, true, 1u << t2, 0, 0, 1},
      {"word load by a face-sort instruction", lw_t2, 0x80100020, P, 0, true, 0, face_bit, 0, 1},
      {"word load, other face bits", lw_t2, 0x80100020, P, 0, true, 0, ~face_bit, 0, 0},
      {"byte load into a carrying register", lb(t2, 0, t0), 0x80100020, P, 0, true, 1u << t2, 0, 0, 1},
      {"byte load of a marked word", lb(t2, 0, t0), 0x80100020, P, ram_word, true, 0, 0, 0, 0},
  };
  for (const PlaceCase& c : cases) {
    Inline x;
    std::vector<uint64_t> words(0x80100 / 64);
    if (c.word_bit) words[c.word_bit >> 6] |= 1ull << (c.word_bit & 63);
    dynarec_live_hooks& live = x.m.live();
    live.hooks = c.hooks;
    live.place_words = words.data();
    live.place_words_loaded = c.loaded_table ? words.data() : nullptr;
    live.place_carry = c.carry;
    live.place_faces = c.faces;
    x.run({c.op, nop()}, c.address, 0x01020304);
    EXPECT_EQ(x.stores, c.stores) << c.name;
    EXPECT_EQ(x.loads, c.loads) << c.name;
  }
}

TEST(InlineMemory, MissingStorageIsRefused) {
  Machine m(true, true);
  dynarec_inline_memory memory;
  memory.ram = m.ram();
  EXPECT_EQ(dynarec_set_inline_memory(m.state(), &memory), -22);
  EXPECT_EQ(dynarec_set_inline_memory(m.state(), nullptr), -22);
}

// ---- Boundary filter -------------------------------------------------------------

// Three blocks joined by jumps, then the return to the sentinel: four entries.
constexpr uint32_t kB1 = kCode, kB2 = kCode + 0x20, kB3 = kCode + 0x40;

struct FilterCase {
  const char* name;
  void (*setup)(dynarec_boundary_filter& f, Machine& m);
  std::vector<uint32_t> called;  // entries that reach the callback
};

TEST(BoundaryFilter, OnlyEntriesThatFailATestReachTheCallback) {
  static uint64_t revision;
  static uint32_t pending;
  // Every test passes for the three blocks; the sentinel is the stop pc.
  auto quiet = [](dynarec_boundary_filter& f, Machine&) {
    f.enabled = 1;
    f.stop_pc = kSentinel;
  };
  const FilterCase cases[] = {
      {"disabled", [](dynarec_boundary_filter&, Machine&) {}, {kB1, kB2, kB3, kSentinel}},
      {"all quiet", quiet, {kSentinel}},
      {"pending work",
       [](dynarec_boundary_filter& f, Machine&) {
         pending = 1;
         f.pending = &pending;
       },
       {kB1, kB2, kB3, kSentinel}},
      {"no pending work",
       [](dynarec_boundary_filter& f, Machine&) {
         pending = 0;
         f.pending = &pending;
       },
       {kSentinel}},
      // kB2 = 0x80010020 has bit 5 set, the others not.
      {"the pc mask", [](dynarec_boundary_filter& f, Machine&) { f.pc_mask = 0x20; }, {kB2, kSentinel}},
      {"B1 and B2 marked quiet",
       [](dynarec_boundary_filter& f, Machine& m) {
         revision = 3;
         f.revision = &revision;
         dynarec_boundary_mark_quiet(m.state(), kB1);
         dynarec_boundary_mark_quiet(m.state(), kB2);
       },
       {kB3, kSentinel}},
      {"marks of an older revision",
       [](dynarec_boundary_filter& f, Machine& m) {
         revision = 3;
         f.revision = &revision;
         dynarec_boundary_mark_quiet(m.state(), kB1);
         revision = 4;
         dynarec_boundary_mark_quiet(m.state(), kB2);
         dynarec_boundary_mark_quiet(m.state(), kB3);
       },
       {kB1, kSentinel}},
      {"marks forgotten",
       [](dynarec_boundary_filter& f, Machine& m) {
         revision = 3;
         f.revision = &revision;
         dynarec_boundary_mark_quiet(m.state(), kB1);
         dynarec_boundary_forget_quiet(m.state());
         dynarec_boundary_mark_quiet(m.state(), kB3);
       },
       {kB1, kB2, kSentinel}},
      {"no marks", [](dynarec_boundary_filter& f, Machine&) { f.revision = &revision; },
       {kB1, kB2, kB3, kSentinel}},
  };
  for (const FilterCase& c : cases) {
    Machine m(false, true);
    m.writeCode(kCode, {j(kB2), nop()});
    m.writeCode(kB2, {j(kB3), nop()});
    m.writeCode(kB3, {jr(ra), nop()});
    dynarec_boundary_filter& f = *dynarec_get_boundary_filter(m.state());
    if (std::string(c.name) != "disabled") quiet(f, m);
    c.setup(f, m);
    std::vector<uint32_t> called;
    m.on_boundary = [&](uint32_t pc, uint32_t*) {
      called.push_back(pc);
      return DYNAREC_BOUNDARY_CONTINUE;
    };
    m.gpr(ra) = kSentinel;
    ASSERT_TRUE(m.run(kCode).returned) << c.name;
    EXPECT_EQ(called, c.called) << c.name;
  }
}

TEST(BoundaryFilter, QuietEntriesRecordTheirPcAndForgetTheWriter) {
  Machine m(false, true);
  m.writeCode(kCode, {j(kB2), nop()});
  m.writeCode(kB2, {jr(ra), nop()});
  uint32_t seen = 0;
  dynarec_call_stack stack;
  dynarec_boundary_filter& f = *dynarec_get_boundary_filter(m.state());
  f.enabled = 1;
  f.stop_pc = kSentinel;
  f.seen_pc = &seen;
  f.stack = &stack;
  m.live().writer_id = 9;
  m.gpr(ra) = kSentinel;
  ASSERT_TRUE(m.run(kCode).returned);
  EXPECT_EQ(seen, kB2);
  EXPECT_EQ(stack.last_block_pc, kB2);
  EXPECT_EQ(m.live().writer_id, 0u);
  EXPECT_EQ(m.boundary_calls, 1u) << "only the sentinel";
}

// A filtered entry takes the writer noted for its pc, the running function
// (the top frame of the stack it follows) and epoch; any other note leaves it
// unknown (0).
TEST(BoundaryFilter, FilteredEntriesTakeTheWriterNotedForThem) {
  struct Case {
    const char* name;
    uint32_t pc, function;  // of the note
    bool new_epoch;         // the epoch moves on after the note
    uint32_t writer;        // at the end of the run
  };
  const Case cases[] = {
      {"noted for B2", kB2, 0x80040000, false, 77},
      {"noted for another pc", kB1, 0x80040000, false, 0},
      {"noted for another function", kB2, 0x80050000, false, 0},
      {"noted in an older epoch", kB2, 0x80040000, true, 0},
  };
  for (const Case& c : cases) {
    Machine m(false, true);
    m.writeCode(kCode, {j(kB2), nop()});
    m.writeCode(kB2, {jr(ra), nop()});
    dynarec_call_stack stack;
    stack.frames[0] = {0x80040000, 0x80077000};
    stack.depth = 1;
    dynarec_call_stack_retop(stack);
    dynarec_boundary_filter& f = *dynarec_get_boundary_filter(m.state());
    f.enabled = 1;
    f.stop_pc = kSentinel;
    f.stack = &stack;
    dynarec_boundary_note_writer(m.state(), c.pc, c.function, 77);
    if (c.new_epoch) ++f.writer_epoch;
    m.live().writer_id = 5;
    m.gpr(ra) = kSentinel;
    ASSERT_TRUE(m.run(kCode).returned) << c.name;
    EXPECT_EQ(m.live().writer_id, c.writer) << c.name;
    EXPECT_EQ(stack.depth, 1u) << c.name;
  }
}

// An entry let through with its writer and no stack change is remembered:
// later entries, by the dispatcher or straight from a block's exit, repeat only
// the state, ra and JALR-register tests until the generation or the stack moves.
TEST(BoundaryFilter, RememberedEntriesHoldForTheirGenerationAndStack) {
  Machine m(false, true);
  m.writeCode(kCode, {j(kB2), nop()});  // B2 entered from B1's exit
  m.writeCode(kB2, {j(kB3), nop()});    // B3 entered from B2's exit
  m.writeCode(kB3, {jr(ra), nop()});
  static uint64_t revision = 1;
  dynarec_call_stack stack;
  dynarec_boundary_filter& f = *dynarec_get_boundary_filter(m.state());
  f.enabled = 1;
  f.stop_pc = kSentinel;
  f.revision = &revision;
  f.stack = &stack;
  for (uint32_t pc : {kB1, kB2, kB3}) {
    dynarec_boundary_mark_quiet(m.state(), pc);
    dynarec_boundary_note_writer(m.state(), pc, 0, 70 + (pc - kCode) / 0x20);
  }
  std::vector<uint32_t> called;
  m.on_boundary = [&](uint32_t pc, uint32_t*) {
    called.push_back(pc);
    return DYNAREC_BOUNDARY_CONTINUE;
  };
  auto run = [&] {
    called.clear();
    m.live().writer_id = 5;
    m.gpr(ra) = kSentinel;
    m.gpr(t3) = 0;
    EXPECT_TRUE(m.run(kCode).returned);
    return called;
  };
  using Pcs = std::vector<uint32_t>;
  EXPECT_EQ(run(), (Pcs{kSentinel}));
  EXPECT_EQ(m.live().writer_id, 72u);  // B3's note
  EXPECT_EQ(run(), (Pcs{kSentinel}));  // compiled now: B2 and B3 from the exits
  EXPECT_EQ(m.live().writer_id, 72u);
  // Remembered: a moved stop pc is not looked at within the generation.
  f.stop_pc = kB2;
  EXPECT_EQ(run(), (Pcs{kSentinel}));
  // A new generation: every test again.
  ++f.generation;
  EXPECT_EQ(run(), (Pcs{kB2, kSentinel}));
  f.stop_pc = kSentinel;
  ++f.generation;
  EXPECT_EQ(run(), (Pcs{kSentinel}));
  EXPECT_EQ(run(), (Pcs{kSentinel}));
  // The state tests are made at every entry.
  static uint32_t pending = 1;
  f.pending = &pending;
  EXPECT_EQ(run(), (Pcs{kB1, kB2, kB3, kSentinel}));
  f.pending = nullptr;
  EXPECT_EQ(run(), (Pcs{kSentinel}));
  // A changed stack: entries are followed afresh, here under a function with no
  // writer noted (writer unknown).
  stack.frames[0] = {0x80040000, 0x80077000};
  stack.depth = 1;
  dynarec_call_stack_retop(stack);
  EXPECT_EQ(run(), (Pcs{kSentinel}));
  EXPECT_EQ(m.live().writer_id, 0u);
  EXPECT_EQ(stack.depth, 1u);
  EXPECT_EQ(stack.last_block_pc, kB3);
}

// A loop whose block branches back to its own start, with a side block taken
// once: block entries inside the loop must see what changed since the last
// one, whether the host changed it (from the COP2 callback of the side block)
// or the guest did (ra, or the register a JALR at ra - 8 names). Every entry
// still follows the rules an entry through the callback would.
TEST(BoundaryFilter, LoopEntriesSeeWhatChangedSinceTheLastEntry) {
  constexpr uint32_t kL = kCode, kC = kCode + 0x40, kRa = kCode + 0x80;
  constexpr uint32_t kCop2 = 0x4A000001u;  // a GTE command: the host runs
  constexpr unsigned t8 = 24;
  static uint32_t pending;
  struct Case {
    const char* name;
    uint32_t side_word;  // the side block's first word
    uint32_t side_jump;  // its way back to L: j L, or jr t8 with t8 = L
    uint32_t side_at;    // t0 at which the side block is taken (none: 100)
    uint32_t t9;         // t9 before the loop (it grows by 4 an iteration)
    void (*host)(dynarec_boundary_filter& f, dynarec_call_stack& s);  // at the COP2 command
    std::vector<uint32_t> called;
    uint64_t depth;
    dynarec_call_frame frame0;
    uint32_t writer;  // at the end
  };
  // t0 counts 6 down to 0: iterations at t0 = 5, 4, 3, 2, 1, 0; the side block
  // at t0 = 3 returns to L, then L is entered at t0 = 2 and 1 by its own branch.
  const Case cases[] = {
      {"nothing changes", kCop2, j(kL), 3, 0, [](dynarec_boundary_filter&, dynarec_call_stack&) {}, {kSentinel}, 0, {0, 0},
       70},
      // The side block's entry took its note (71); the callback takes none.
      {"pending work", kCop2, j(kL), 3, 0,
       [](dynarec_boundary_filter& f, dynarec_call_stack&) {
         pending = 1;
         f.pending = &pending;
       },
       {kL, kL, kL, kSentinel}, 0, {0, 0}, 71},
      {"pending work, back by jr", kCop2, jr(t8), 3, 0,
       [](dynarec_boundary_filter& f, dynarec_call_stack&) {
         pending = 1;
         f.pending = &pending;
       },
       {kL, kL, kL, kSentinel}, 0, {0, 0}, 71},
      {"a new generation stopping at L", kCop2, j(kL), 3, 0,
       [](dynarec_boundary_filter& f, dynarec_call_stack&) {
         f.stop_pc = kL;
         ++f.generation;
       },
       {kL, kL, kL, kSentinel}, 0, {0, 0}, 71},
      // Under a function with no note the writer is unknown.
      {"a frame pushed by the host", kCop2, jr(t8), 3, 0,
       [](dynarec_boundary_filter&, dynarec_call_stack& s) {
         s.frames[0] = {0x80040000, 0x80077000};
         s.depth = 1;
         dynarec_call_stack_retop(s);
       },
       {kSentinel}, 1, {0x80040000, 0x80077000}, 0},
      // ra + 8 - 8 holds jal L: the side block's return to L is a call.
      {"ra moved by the guest", addiu(ra, ra, 8), j(kL), 3, 0, nullptr, {kSentinel}, 1, {kL, kRa + 8}, 0},
      {"ra moved by the guest, back by jr", addiu(ra, ra, 8), jr(t8), 3, 0, nullptr, {kSentinel}, 1,
       {kL, kRa + 8}, 0},
      // t9 = L at the end of the third iteration: the jalr t9 at ra - 8 makes
      // that entry of L a call.
      {"the JALR register reaches L", kCop2, j(kL), 100, kL - 12, nullptr, {kSentinel}, 1, {kL, kRa}, 0},
  };
  for (const Case& c : cases) {
    Machine m(true, true);
    m.enableInline();
    const int32_t back = -5;  // bne at L + 0x10 to L
    m.writeCode(kL, {addiu(t0, t0, -1), addiu(t9, t9, 4), beq(t0, t1, (kC - (kL + 0x0C)) / 4), nop(),
                     bne(t0, zero, back), nop(), jr(s0), nop()});
    m.writeCode(kC, {c.side_word, c.side_jump, nop()});
    m.writeCode(kRa - 8, {r(0x09, 25, 0, ra), nop(), jal(kL)});  // jalr t9; nop; jal L
    static uint64_t revision = 1;
    dynarec_call_stack stack;
    dynarec_boundary_filter& f = *dynarec_get_boundary_filter(m.state());
    f.enabled = 1;
    f.stop_pc = kSentinel;
    f.revision = &revision;
    f.stack = &stack;
    dynarec_boundary_mark_quiet(m.state(), kL);
    dynarec_boundary_mark_quiet(m.state(), kC);
    dynarec_boundary_note_writer(m.state(), kL, 0, 70);
    dynarec_boundary_note_writer(m.state(), kC, 0, 71);
    bool armed = false;
    m.on_cop2_operation = [&](uint32_t) {
      if (armed && c.host) c.host(f, stack);
    };
    std::vector<uint32_t> called;
    m.on_boundary = [&](uint32_t pc, uint32_t*) {
      called.push_back(pc);
      return DYNAREC_BOUNDARY_CONTINUE;
    };
    // Two runs to compile and remember the blocks, then the one that counts.
    for (int run = 0; run < 3; ++run) {
      armed = run == 2;
      stack = dynarec_call_stack{};
      called.clear();
      m.gpr(t0) = 6;
      m.gpr(t1) = c.side_at;
      m.gpr(t9) = c.t9;
      m.gpr(s0) = kSentinel;
      m.gpr(t8) = kL;
      m.gpr(ra) = kRa;
      ASSERT_TRUE(m.run(kL).returned) << c.name;
    }
    EXPECT_EQ(called, c.called) << c.name;
    EXPECT_EQ(stack.depth, c.depth) << c.name;
    EXPECT_EQ(stack.frames[0].pc, c.frame0.pc) << c.name;
    EXPECT_EQ(stack.frames[0].return_address, c.frame0.return_address) << c.name;
    EXPECT_EQ(m.live().writer_id, c.writer) << c.name;
    EXPECT_EQ(m.gpr(t0), 0u) << c.name;
  }
}

// The dispatcher follows calls (JAL, JALR) and returns in the host's call
// stack itself; what it cannot follow reaches the callback untouched.
TEST(BoundaryFilter, CallsAndReturnsAreFollowedInline) {
  constexpr uint32_t kF = kCode + 0x100, kG = kCode + 0x200, kDeep = kCode + 0x300;
  constexpr uint32_t kAfterJal = kCode + 0x0C, kAfterJalr = kCode + 0x14;
  // main: s0 = ra; jal F; jalr t9 (G); jr s0. F and G return at once.
  const std::vector<uint32_t> calls = {addu(s0, ra, zero), jal(kF),  nop(), r(0x09, t3, 0, ra),
                                       nop(),              jr(s0), nop()};
  // main: ra = kDeep; jr ra: a return to ra that is not the top frame's.
  const std::vector<uint32_t> deep = {addu(s0, ra, zero), lui(ra, kDeep >> 16), ori(ra, ra, kDeep & 0xFFFF),
                                      jr(ra), nop()};
  struct Case {
    const char* name;
    const std::vector<uint32_t>* code;
    bool inline_ram;  // the call word can be read inline
    std::vector<dynarec_call_frame> frames;  // before, bottom first
    std::vector<uint32_t> called;
    uint64_t depth;              // after
    dynarec_call_frame slot0;    // ring slot 0 after
    uint32_t last_ra, last_block_pc;
  };
  const Case cases[] = {
      {"calls and returns", &calls, true, {}, {kSentinel}, 0, {kG, kAfterJalr}, kAfterJalr, kAfterJalr},
      {"over a guest call's frame", &calls, true, {{0x80077000, 0x80078000}}, {kSentinel}, 1,
       {0x80077000, 0x80078000}, kAfterJalr, kAfterJalr},
      // Without inline RAM a new ra in RAM needs the host, whose callback here
      // follows nothing; returns to ra then match no frame.
      {"no inline RAM", &calls, false, {}, {kF, kAfterJal, kG, kAfterJalr, kSentinel}, 0, {0, 0}, kSentinel,
       kCode},
      {"a return below the top frame", &deep, true, {{0x80077000, kDeep}, {0x80079000, 0x8007A000}},
       {kDeep, kSentinel}, 2, {0x80077000, kDeep}, kSentinel, kCode},
  };
  for (const Case& c : cases) {
    Machine m(c.inline_ram, true);
    if (c.inline_ram) m.enableInline();
    m.writeCode(kCode, *c.code);
    m.writeCode(kF, {jr(ra), nop()});
    m.writeCode(kG, {jr(ra), nop()});
    m.writeCode(kDeep, {jr(s0), nop()});
    dynarec_call_stack stack;
    for (const dynarec_call_frame& frame : c.frames) stack.frames[stack.depth++] = frame;
    dynarec_call_stack_retop(stack);
    dynarec_boundary_filter& f = *dynarec_get_boundary_filter(m.state());
    f.enabled = 1;
    f.stop_pc = kSentinel;
    f.stack = &stack;
    std::vector<uint32_t> called;
    m.on_boundary = [&](uint32_t pc, uint32_t*) {
      called.push_back(pc);
      return DYNAREC_BOUNDARY_CONTINUE;
    };
    m.gpr(ra) = kSentinel;
    m.gpr(t3) = kG;
    ASSERT_TRUE(m.run(kCode).returned) << c.name;
    EXPECT_EQ(called, c.called) << c.name;
    EXPECT_EQ(stack.depth, c.depth) << c.name;
    EXPECT_EQ(stack.frames[0].pc, c.slot0.pc) << c.name;
    EXPECT_EQ(stack.frames[0].return_address, c.slot0.return_address) << c.name;
    EXPECT_EQ(stack.last_ra, c.last_ra) << c.name;
    EXPECT_EQ(stack.last_block_pc, c.last_block_pc) << c.name;
    dynarec_call_stack kept = stack;  // the copy of the top frame follows the frames
    dynarec_call_stack_retop(kept);
    EXPECT_EQ(stack.top.pc, kept.top.pc) << c.name;
    EXPECT_EQ(stack.top.return_address, kept.top.return_address) << c.name;
  }
}

}  // namespace
}  // namespace dyntest

#endif  // TVL_HAVE_JIT
