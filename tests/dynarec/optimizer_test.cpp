// Optimizer passes, one at a time: opcode lists before and after each pass.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/dynarec/opcode_list.h"

namespace dyntest {
namespace {

using namespace enc;
// Raw words placed at the trap positions of the division-check sequences below.
constexpr uint32_t kBreak7 = 0x0007000D, kBreak6 = 0x0006000D;
// Short names for the optimizer flags so each case fits on a line or two.
constexpr uint32_t NO_DS = DYNAREC_OP_NO_DS, SYNC = DYNAREC_OP_SYNC, PAIRED = DYNAREC_OP_PAIRED_IMM,
                   DELAYED = DYNAREC_OP_LOAD_DELAY, EMULATE = DYNAREC_OP_EMULATE_BRANCH,
                   NOT_TAKEN = DYNAREC_OP_LOAD_DELAY_NOT_TAKEN;

using Pass = int (*)(dynarec_state*, dynarec_block*);

// One table row: name becomes the gtest suffix, pass is the function under test, before is its
// input list and after the list expected once it returns, flags included.
struct PassCase {
  const char* name;
  Pass pass;
  std::vector<Op> before;
  std::vector<Op> after;
};

// Renders each op as word/flags in hex for the failure message.
std::string show(const std::vector<Op>& ops) {
  std::string s;
  for (const Op& o : ops) s += fmt::format("{:08x}/{:x} ", o.word, o.flags);
  return s;
}

class Passes : public ::testing::TestWithParam<PassCase> {};

// Each case runs its single pass on a fresh block at kCode with a fresh Machine's state, expects 0
// back and compares the whole list with flags; pcs are not part of this comparison.
TEST_P(Passes, RewriteTheListAsShown) {
  const PassCase& c = GetParam();
  Machine m;
  TestBlock b(kCode, c.before);
  EXPECT_EQ(c.pass(m.state(), b.get()), 0);
  // On a mismatch both lists are printed in show's format, one under the other.
  EXPECT_EQ(b.list(), c.after) << "got      " << show(b.list()) << "\nexpected " << show(c.after);
}

// Removed instructions become word 0 rather than leaving the list, so indices and pcs stay put. In
// check_around_the_division the bne at index 0 with offset 2 jumps from its slot, the divu, to
// index 3, the mflo, skipping the trap, so the bne and the trap go while the divu stays. With no
// trap after the branch nothing is removed.
const PassCase kDivisionChecks[] = {
    {"check_around_the_division", dynarec_remove_div_by_zero_check_sequence,
     {{bne(a1, zero, 2)}, {divu(a0, a1)}, {kBreak7}, {mflo(v0)}},
     {{0}, {divu(a0, a1)}, {0}, {mflo(v0)}}},
    {"check_after_the_division", dynarec_remove_div_by_zero_check_sequence,
     {{divu(a0, a1)}, {bne(a1, zero, 2)}, {nop()}, {kBreak7}, {mflo(v0)}},
     {{divu(a0, a1)}, {0}, {0}, {0}, {mflo(v0)}}},
    {"signed_with_overflow_check", dynarec_remove_div_by_zero_check_sequence,
     {{div_(a0, a1)}, {bne(a1, zero, 2)}, {nop()}, {kBreak7}, {0x2401FFFF}, {bne(a1, at, 4)}, {0x3C018000},
      {bne(a0, at, 2)}, {nop()}, {kBreak6}, {mflo(v0)}},
     {{div_(a0, a1)}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {mflo(v0)}}},
    {"no_break_nothing_removed", dynarec_remove_div_by_zero_check_sequence,
     {{divu(a0, a1)}, {bne(a1, zero, 2)}, {nop()}, {addiu(t0, t0, 1)}},
     {{divu(a0, a1)}, {bne(a1, zero, 2)}, {nop()}, {addiu(t0, t0, 1)}}},
};

// DELAYED marks a load whose register the next executed instruction may read. In
// target_in_block_reads the beq at 0 with offset 2 lands on index 3, which reads t0, so the slot's
// load is flagged; a target that does not read t0 leaves it plain. Offset 8 lands on index 9, past
// the three-op block, and the load is flagged anyway. A load into r0 is never flagged. NOT_TAKEN
// covers the fall-through, set when the op after the slot reads or writes the register, but not
// when it is a branch or another load.
const PassCase kLoadDelays[] = {
    {"load_in_a_jump_delay_slot", dynarec_handle_load_delays,
     {{jr(ra)}, {lw(t0, 0, a0)}}, {{jr(ra)}, {lw(t0, 0, a0), DELAYED}}},
    {"target_in_block_does_not_read", dynarec_handle_load_delays,
     {{beq(a1, zero, 2)}, {lw(t0, 0, a0)}, {addiu(t1, t1, 1)}, {addiu(t2, t2, 1)}},
     {{beq(a1, zero, 2)}, {lw(t0, 0, a0)}, {addiu(t1, t1, 1)}, {addiu(t2, t2, 1)}}},
    {"target_in_block_reads", dynarec_handle_load_delays,
     {{beq(a1, zero, 2)}, {lw(t0, 0, a0)}, {nop()}, {addu(t2, t0, t1)}},
     {{beq(a1, zero, 2)}, {lw(t0, 0, a0), DELAYED}, {nop()}, {addu(t2, t0, t1)}}},
    {"target_outside_the_block", dynarec_handle_load_delays,
     {{beq(a1, zero, 8)}, {lw(t0, 0, a0)}, {nop()}}, {{beq(a1, zero, 8)}, {lw(t0, 0, a0), DELAYED}, {nop()}}},
    {"load_into_r0", dynarec_handle_load_delays, {{jr(ra)}, {lw(zero, 0, a0)}}, {{jr(ra)}, {lw(zero, 0, a0)}}},
    // Not taken, the opcode after the slot is the load's own delay slot.
    {"reader_after_the_slot", dynarec_handle_load_delays,
     {{beq(a1, zero, 2)}, {lw(t0, 0, a0)}, {addu(t1, t0, t2)}, {nop()}},
     {{beq(a1, zero, 2)}, {lw(t0, 0, a0), NOT_TAKEN}, {addu(t1, t0, t2)}, {nop()}}},
    {"writer_after_the_slot", dynarec_handle_load_delays,
     {{beq(a1, zero, 2)}, {lw(t0, 0, a0)}, {addiu(t0, zero, 1)}, {nop()}},
     {{beq(a1, zero, 2)}, {lw(t0, 0, a0), NOT_TAKEN}, {addiu(t0, zero, 1)}, {nop()}}},
    {"branch_after_the_slot_is_left", dynarec_handle_load_delays,
     {{beq(a1, zero, 2)}, {lw(t0, 0, a0)}, {bne(t0, zero, 4)}, {nop()}},
     {{beq(a1, zero, 2)}, {lw(t0, 0, a0)}, {bne(t0, zero, 4)}, {nop()}}},
    {"load_after_the_slot_is_left", dynarec_handle_load_delays,
     {{beq(a1, zero, 2)}, {lw(t0, 0, a0)}, {lw(t1, 0, t0)}, {nop()}},
     {{beq(a1, zero, 2)}, {lw(t0, 0, a0)}, {lw(t1, 0, t0)}, {nop()}}},
};

// In these cases a load swaps with the ALU op that reads its register next, as long as that op
// leaves the base alone; a reader that writes the base, stores, loads or branches stays behind a
// load flagged DELAYED instead. When the next op writes the loaded register, with or without
// reading it, or a jal links into it, the load's rt becomes r0: the access stays and the value is
// dropped. A following load of the same register leaves both untouched.
const PassCase kLoadSwaps[] = {
    {"reader_moves_ahead", dynarec_swap_load_delays,
     {{lw(t0, 0, a0)}, {addu(t1, t0, t2)}, {jr(ra)}, {nop()}},
     {{addu(t1, t0, t2)}, {lw(t0, 0, a0)}, {jr(ra)}, {nop()}}},
    // Readers that cannot move ahead keep their place and get a delayed load.
    {"reader_writes_the_base", dynarec_swap_load_delays,
     {{lw(t0, 0, a0)}, {addu(a0, t0, t2)}, {jr(ra)}, {nop()}},
     {{lw(t0, 0, a0), DELAYED}, {addu(a0, t0, t2)}, {jr(ra)}, {nop()}}},
    {"store_never_passes_the_load", dynarec_swap_load_delays,
     {{lw(t0, 0, a0)}, {sw(t0, 4, a1)}, {jr(ra)}, {nop()}},
     {{lw(t0, 0, a0), DELAYED}, {sw(t0, 4, a1)}, {jr(ra)}, {nop()}}},
    {"accesses_keep_their_order", dynarec_swap_load_delays,
     {{lw(t0, 0, a0)}, {lw(t1, 0, t0)}, {jr(ra)}, {nop()}},
     {{lw(t0, 0, a0), DELAYED}, {lw(t1, 0, t0)}, {jr(ra)}, {nop()}}},
    {"a_delayed_load_reader_is_not_delayed_itself", dynarec_swap_load_delays,
     {{lw(t0, 0, a0)}, {lw(t1, 0, t0)}, {sw(t1, 0, a1)}, {jr(ra)}, {nop()}},
     {{lw(t0, 0, a0), DELAYED}, {lw(t1, 0, t0)}, {sw(t1, 0, a1)}, {jr(ra)}, {nop()}}},
    // The next instruction's write of the loaded register stands: the load
    // keeps its access and loses its value.
    {"next_writes_the_register", dynarec_swap_load_delays,
     {{lw(t0, 0, a0)}, {addiu(t0, zero, 9)}, {jr(ra)}, {nop()}},
     {{lw(zero, 0, a0)}, {addiu(t0, zero, 9)}, {jr(ra)}, {nop()}}},
    {"next_reads_and_writes_the_register", dynarec_swap_load_delays,
     {{lw(t0, 0, t0)}, {addiu(t0, t0, 1)}, {jr(ra)}, {nop()}},
     {{lw(zero, 0, t0)}, {addiu(t0, t0, 1)}, {jr(ra)}, {nop()}}},
    // A branch reading the register tests the old value; the value lands before its slot.
    {"branch_reader_gets_a_delayed_load", dynarec_swap_load_delays,
     {{lw(t0, 0, a0)}, {beq(t0, zero, 2)}, {addu(t1, t0, t2)}, {jr(ra)}, {nop()}},
     {{lw(t0, 0, a0), DELAYED}, {beq(t0, zero, 2)}, {addu(t1, t0, t2)}, {jr(ra)}, {nop()}}},
    {"link_write_of_the_register_stands", dynarec_swap_load_delays,
     {{lw(ra, 0, a0)}, {jal(kCode + 0x40)}, {nop()}, {nop()}},
     {{lw(zero, 0, a0)}, {jal(kCode + 0x40)}, {nop()}, {nop()}}},
    {"next_load_of_the_register_is_left", dynarec_swap_load_delays,
     {{lw(t0, 0, a0)}, {lw(t0, 4, a0)}, {jr(ra)}, {nop()}},
     {{lw(t0, 0, a0)}, {lw(t0, 4, a0)}, {jr(ra)}, {nop()}}},
};

// In near_j_becomes_beq the j sits at kCode + 4 and its slot at kCode + 8, so reaching kCode +
// 0x40 takes (0x40 - 8) / 4 = 14 words, encoded as a beq of r0 with r0 that is always taken. A j
// in a delay slot, or one to 0x80F00000, stays. The last case runs dynarec_local_branches instead:
// the SYNC flags given on the last two ops are dropped and the op after the jump sitting in the
// emulated branch's slot gains one.
const PassCase kBranches[] = {
    {"near_j_becomes_beq", dynarec_transform_branches,
     {{addiu(t0, t0, 1)}, {j(kCode + 0x40)}, {nop()}},
     {{addiu(t0, t0, 1)}, {beq(zero, zero, 14)}, {nop()}}},
    {"j_in_a_delay_slot_stays", dynarec_transform_branches,
     {{bne(a0, zero, 4)}, {j(kCode + 0x40)}, {nop()}}, {{bne(a0, zero, 4)}, {j(kCode + 0x40)}, {nop()}}},
    {"far_j_stays", dynarec_transform_branches, {{j(0x80F00000u)}, {nop()}}, {{j(0x80F00000u)}, {nop()}}},
    {"syncs_follow_emulated_branches", dynarec_local_branches,
     {{beq(a0, a1, 4), EMULATE}, {j(kCode)}, {nop()}, {nop(), SYNC}, {addiu(t0, t0, 1), SYNC}},
     {{beq(a0, a1, 4), EMULATE}, {j(kCode)}, {nop(), SYNC}, {nop()}, {addiu(t0, t0, 1)}}},
};

// Instructions folded away become word 0. A LUI that only feeds a load base loses its top three
// address bits, 0x8001 & 0x1FFF = 0x0001 and 0xBF80 & 0x1FFF = 0x1F80, while a store base keeps
// them. A multiply by a known 8 becomes mult2 with 3; a constant first operand swaps so the other
// register goes to rs; 0x80000000 turns into a shift of 31 only for multu. A shift by a known 35
// becomes sra by 35 & 31 = 3. An lwl/lwr pair three bytes apart merges into lwu at the lower
// offset.
const PassCase kTransforms[] = {
    {"lui_loses_its_segment", dynarec_transform_ops,
     {{lui(at, 0x8001)}, {lw(t0, 0x10, at)}, {lui(at, 0)}, {jr(ra)}, {nop()}},
     {{lui(at, 0x0001)}, {lw(t0, 0x10, at)}, {lui(at, 0)}, {jr(ra)}, {nop()}}},
    {"kseg1_lui_loses_its_segment", dynarec_transform_ops,
     {{lui(at, 0xBF80)}, {lw(t0, 0x10, at)}, {addiu(at, zero, 3)}, {jr(ra)}, {nop()}},
     {{lui(at, 0x1F80)}, {lw(t0, 0x10, at)}, {addiu(at, zero, 3)}, {jr(ra)}, {nop()}}},
    {"lui_read_by_a_store_keeps_its_segment", dynarec_transform_ops,
     {{lui(at, 0x8001)}, {sw(t0, 0x10, at)}, {lui(at, 0)}, {jr(ra)}, {nop()}},
     {{lui(at, 0x8001)}, {sw(t0, 0x10, at)}, {lui(at, 0)}, {jr(ra)}, {nop()}}},
    {"lui_ori_pair", dynarec_transform_ops,
     {{lui(v0, 0x1F80)}, {ori(v0, v0, 0x1000)}, {jr(ra)}, {nop()}},
     {{lui(v0, 0x1F80), PAIRED}, {ori(v0, v0, 0x1000), PAIRED}, {jr(ra)}, {nop()}}},
    {"lui_load_pair", dynarec_transform_ops,
     {{lui(v0, 0x1F80)}, {lw(v0, 0x1000, v0)}, {jr(ra)}, {nop()}},
     {{lui(v0, 0x1F80), PAIRED}, {lw(v0, 0x1000, v0), PAIRED}, {jr(ra)}, {nop()}}},
    {"lwl_never_pairs", dynarec_transform_ops,
     {{lui(v0, 0x1F80)}, {lwl(v0, 0x1003, v0)}, {jr(ra)}, {nop()}},
     {{lui(v0, 0x1F80)}, {lwl(v0, 0x1003, v0)}, {jr(ra)}, {nop()}}},
    {"lui_of_a_known_value", dynarec_transform_ops,
     {{lui(a0, 0x1F80)}, {lui(a0, 0x1F80)}, {sw(t0, 0, a0)}, {jr(ra)}, {nop()}},
     {{lui(a0, 0x1F80)}, {0}, {sw(t0, 0, a0)}, {jr(ra)}, {nop()}}},
    {"lui_zero_folds_into_its_reader", dynarec_transform_ops,
     {{lui(t0, 0)}, {addiu(t0, t0, 5)}, {jr(ra)}, {nop()}}, {{0}, {addiu(t0, zero, 5)}, {jr(ra)}, {nop()}}},
    // The instruction after a delayed load still reads the old zero.
    {"lui_zero_kept_for_the_reader_of_a_delayed_load", dynarec_transform_ops,
     {{lui(t0, 0)}, {addiu(t1, t0, 5)}, {lw(t0, 0, a1), DELAYED}, {sw(t0, 0, a2)}, {jr(ra)}, {nop()}},
     {{lui(t0, 0)}, {addiu(t1, zero, 5)}, {lw(t0, 0, a1), DELAYED}, {sw(t0, 0, a2)}, {jr(ra)}, {nop()}}},
    {"lui_zero_kept_for_store_data", dynarec_transform_ops,
     {{lui(t0, 0)}, {sw(t0, 0, a0)}, {addiu(t0, zero, 1)}, {jr(ra)}, {nop()}},
     {{lui(t0, 0)}, {sw(zero, 0, a0)}, {addiu(t0, zero, 1)}, {jr(ra)}, {nop()}}},
    {"extc", dynarec_transform_ops,
     {{sll(t0, t1, 24)}, {sra(t0, t0, 24)}, {jr(ra)}, {nop()}}, {{extc(t0, t1)}, {0}, {jr(ra)}, {nop()}}},
    {"exts_into_another_register", dynarec_transform_ops,
     {{sll(t0, t0, 16)}, {sra(t1, t0, 16)}, {addiu(t0, zero, 1)}, {jr(ra)}, {nop()}},
     {{0}, {exts(t1, t0)}, {addiu(t0, zero, 1)}, {jr(ra)}, {nop()}}},
    {"byte_load_extended_in_place_loads_signed", dynarec_transform_ops,
     {{lbu(t0, 0, a0)}, {sll(t0, t0, 24)}, {sra(t0, t0, 24)}, {jr(ra)}, {nop()}},
     {{lb(t0, 0, a0)}, {0}, {0}, {jr(ra)}, {nop()}}},
    {"signed_load_is_no_longer_known_positive", dynarec_transform_ops,
     {{lbu(t0, 0, a0)}, {sll(t0, t0, 24)}, {sra(t0, t0, 24)}, {andi(t1, t0, 0xFF)}, {jr(ra)}, {nop()}},
     {{lb(t0, 0, a0)}, {0}, {0}, {andi(t1, t0, 0xFF)}, {jr(ra)}, {nop()}}},
    {"halfword_load_goes_straight_to_the_destination", dynarec_transform_ops,
     {{lhu(t0, 0, a0)}, {sll(t1, t0, 16)}, {sra(t2, t1, 16)}, {addiu(t0, zero, 1)}, {addiu(t1, zero, 1)}, {jr(ra)},
      {nop()}},
     {{lh(t2, 0, a0)}, {0}, {0}, {addiu(t0, zero, 1)}, {addiu(t1, zero, 1)}, {jr(ra)}, {nop()}}},
    {"busy_destination_takes_a_move", dynarec_transform_ops,
     {{lbu(t0, 0, a0)}, {addiu(t2, t2, 1)}, {sll(t0, t0, 24)}, {sra(t2, t0, 24)}, {addiu(t0, zero, 1)}, {jr(ra)},
      {nop()}},
     {{lb(t0, 0, a0)}, {addiu(t2, t2, 1)}, {0}, {mov(t2, t0)}, {addiu(t0, zero, 1)}, {jr(ra)}, {nop()}}},
    {"loaded_value_still_needed_takes_extc", dynarec_transform_ops,
     {{lbu(t0, 0, a0)}, {sll(t1, t0, 24)}, {sra(t1, t1, 24)}, {addu(v0, t0, t1)}, {jr(ra)}, {nop()}},
     {{lbu(t0, 0, a0)}, {extc(t1, t0)}, {0}, {addu(v0, t0, t1)}, {jr(ra)}, {nop()}}},
    {"shifted_value_still_needed", dynarec_transform_ops,
     {{sll(t0, t0, 24)}, {sra(t1, t0, 24)}, {addu(t2, t0, t1)}, {jr(ra)}, {nop()}},
     {{sll(t0, t0, 24)}, {sra(t1, t0, 24)}, {addu(t2, t0, t1)}, {jr(ra)}, {nop()}}},
    {"mult_by_power_of_two", dynarec_transform_ops,
     {{addiu(t0, zero, 8)}, {mult(a0, t0)}, {mflo(v0)}, {jr(ra)}, {nop()}},
     {{addiu(t0, zero, 8)}, {mult2(a0, 3)}, {mflo(v0)}, {jr(ra)}, {nop()}}},
    {"constant_first_operand_swaps", dynarec_transform_ops,
     {{addiu(t0, zero, 2)}, {multu(t0, a0)}, {mflo(v0)}, {jr(ra)}, {nop()}},
     {{addiu(t0, zero, 2)}, {multu2(a0, 1)}, {mflo(v0)}, {jr(ra)}, {nop()}}},
    {"signed_mult_by_2_31_stays", dynarec_transform_ops,
     {{lui(t0, 0x8000)}, {mult(a0, t0)}, {mflo(v0)}, {jr(ra)}, {nop()}},
     {{lui(t0, 0x8000)}, {mult(a0, t0)}, {mflo(v0)}, {jr(ra)}, {nop()}}},
    {"unsigned_mult_by_2_31", dynarec_transform_ops,
     {{lui(t0, 0x8000)}, {multu(a0, t0)}, {mflo(v0)}, {jr(ra)}, {nop()}},
     {{lui(t0, 0x8000)}, {multu2(a0, 31)}, {mflo(v0)}, {jr(ra)}, {nop()}}},
    {"moves_and_complement", dynarec_transform_ops,
     {{addu(t0, zero, t1)}, {or_(t2, t3, zero)}, {subu(t4, t5, zero)}, {nor(t6, t7, zero)}, {jr(ra)}, {nop()}},
     {{mov(t0, t1)}, {mov(t2, t3)}, {mov(t4, t5)}, {com(t6, t7)}, {jr(ra)}, {nop()}}},
    {"shift_by_zero_is_a_move", dynarec_transform_ops,
     {{srl(t0, t1, 0)}, {addiu(t2, t3, 0)}, {jr(ra)}, {nop()}},
     {{mov(t0, t1)}, {mov(t2, t3)}, {jr(ra)}, {nop()}}},
    {"known_shift_amount", dynarec_transform_ops,
     {{addiu(t2, zero, 35)}, {srav(t0, t1, t2)}, {jr(ra)}, {nop()}},
     {{addiu(t2, zero, 35)}, {sra(t0, t1, 3)}, {jr(ra)}, {nop()}}},
    {"known_zeros_become_r0", dynarec_transform_ops,
     {{addiu(t1, zero, 0)}, {addu(t2, t1, t3)}, {sw(t1, 0, a0)}, {jr(ra)}, {nop()}},
     {{mov(t1, zero)}, {mov(t2, t3)}, {sw(zero, 0, a0)}, {jr(ra)}, {nop()}}},
    {"address_zero_base_becomes_r0", dynarec_transform_ops,
     {{lui(a0, 0x8000)}, {lw(t0, 0x100, a0)}, {addu(v0, a0, t0)}, {jr(ra)}, {nop()}},
     {{lui(a0, 0x8000)}, {lw(t0, 0x100, zero)}, {addu(v0, a0, t0)}, {jr(ra)}, {nop()}}},
    {"never_taken_beq_vanishes", dynarec_transform_ops,
     {{addiu(t0, zero, 1)}, {beq(t0, zero, 4)}, {addiu(t1, t1, 1)}, {jr(ra)}, {nop()}},
     {{addiu(t0, zero, 1)}, {0}, {addiu(t1, t1, 1)}, {jr(ra)}, {nop()}}},
    {"known_equal_bne_vanishes", dynarec_transform_ops,
     {{addiu(t0, zero, 7)}, {addiu(t1, zero, 7)}, {bne(t0, t1, 4)}, {nop()}, {jr(ra)}, {nop()}},
     {{addiu(t0, zero, 7)}, {addiu(t1, zero, 7)}, {0}, {nop()}, {jr(ra)}, {nop()}}},
    {"bne_with_a_differing_bit_always_branches", dynarec_transform_ops,
     {{ori(t0, t1, 1)}, {andi(t2, t3, 2)}, {bne(t0, t2, 4)}, {nop()}, {jr(ra)}, {nop()}},
     {{ori(t0, t1, 1)}, {andi(t2, t3, 2)}, {beq(zero, zero, 4)}, {nop()}, {jr(ra)}, {nop()}}},
    {"beq_puts_r0_in_rt", dynarec_transform_ops,
     {{beq(zero, t0, 4)}, {nop()}, {jr(ra)}, {nop()}}, {{beq(t0, zero, 4)}, {nop()}, {jr(ra)}, {nop()}}},
    {"bltz_on_a_known_negative_always_branches", dynarec_transform_ops,
     {{lui(t0, 0x8000)}, {bltz(t0, 4)}, {nop()}, {jr(ra)}, {nop()}},
     {{lui(t0, 0x8000)}, {beq(zero, zero, 4)}, {nop()}, {jr(ra)}, {nop()}}},
    {"bgtz_on_a_known_negative_vanishes", dynarec_transform_ops,
     {{lui(t0, 0xFFFF)}, {bgtz(t0, 4)}, {addiu(t1, t1, 1)}, {jr(ra)}, {nop()}},
     {{lui(t0, 0xFFFF)}, {0}, {addiu(t1, t1, 1)}, {jr(ra)}, {nop()}}},
    {"bne_over_its_delay_slot_vanishes", dynarec_transform_ops,
     {{bne(a0, a1, 1)}, {addiu(t0, t0, 1)}, {jr(ra)}, {nop()}},
     {{0}, {addiu(t0, t0, 1)}, {jr(ra)}, {nop()}}},
    {"andi_keeping_every_bit", dynarec_transform_ops,
     {{andi(t1, t2, 0x0F)}, {andi(t0, t1, 0xFF)}, {andi(t1, t1, 0x1F)}, {jr(ra)}, {nop()}},
     {{andi(t1, t2, 0x0F)}, {mov(t0, t1)}, {0}, {jr(ra)}, {nop()}}},
    {"lwl_lwr_pair", dynarec_transform_ops,
     {{lwl(t0, 3, a0)}, {lwr(t0, 0, a0)}, {jr(ra)}, {nop()}}, {{lwu(t0, 0, a0)}, {0}, {jr(ra)}, {nop()}}},
    {"lwr_lwl_pair", dynarec_transform_ops,
     {{lwr(t0, 5, a0)}, {lwl(t0, 8, a0)}, {jr(ra)}, {nop()}}, {{lwu(t0, 5, a0)}, {0}, {jr(ra)}, {nop()}}},
    {"lwl_lwr_through_their_own_base_stay", dynarec_transform_ops,
     {{lwl(a0, 3, a0)}, {lwr(a0, 0, a0)}, {jr(ra)}, {nop()}},
     {{lwl(a0, 3, a0)}, {lwr(a0, 0, a0)}, {jr(ra)}, {nop()}}},
    {"swl_swr_pair", dynarec_transform_ops,
     {{swl(t0, 3, a0)}, {swr(t0, 0, a0)}, {jr(ra)}, {nop()}}, {{swu(t0, 0, a0)}, {0}, {jr(ra)}, {nop()}}},
    {"jalr_r0_stays_a_jump", dynarec_transform_ops, {{jalr(zero, t0)}, {nop()}}, {{jalr(zero, t0)}, {nop()}}},
    {"unknown_word_stays", dynarec_transform_ops, {{0x00000001}, {jr(ra)}, {nop()}},
     {{0x00000001}, {jr(ra)}, {nop()}}},
};

// A branch and an independent slot op swap and both get NO_DS. The swap is refused when the slot
// writes a branch operand or the jump target, reads or writes the link of jal, jalr or bltzal,
// carries SYNC, is a delayed load, a syscall or an mtc0 to register 12, when the branch is
// emulated, and when the branch is the last op with no slot after it. A SYNC on the branch passes
// to the slot op, which now runs first.
const PassCase kSwitches[] = {
    {"independent_slot_moves_ahead", dynarec_switch_delay_slots,
     {{beq(at, v0, 4)}, {addiu(v1, v1, 1)}, {jr(ra)}, {nop()}},
     {{addiu(v1, v1, 1), NO_DS}, {beq(at, v0, 4), NO_DS}, {jr(ra)}, {nop()}}},
    {"slot_writes_an_operand", dynarec_switch_delay_slots,
     {{beq(at, v0, 4)}, {addiu(at, at, 1)}}, {{beq(at, v0, 4)}, {addiu(at, at, 1)}}},
    {"jal_slot_reads_the_link", dynarec_switch_delay_slots,
     {{jal(kCode + 0x100)}, {lw(ra, 0, sp)}}, {{jal(kCode + 0x100)}, {lw(ra, 0, sp)}}},
    {"jr_slot_writes_the_target", dynarec_switch_delay_slots,
     {{jr(t0)}, {addiu(t0, t0, 4)}}, {{jr(t0)}, {addiu(t0, t0, 4)}}},
    {"jalr_slot_reads_the_link", dynarec_switch_delay_slots,
     {{jalr(t1, t0)}, {addu(v0, t1, a0)}}, {{jalr(t1, t0)}, {addu(v0, t1, a0)}}},
    {"bltzal_slot_writes_r31", dynarec_switch_delay_slots,
     {{bltzal(a0, 4)}, {addiu(ra, zero, 1)}}, {{bltzal(a0, 4)}, {addiu(ra, zero, 1)}}},
    {"slot_is_an_entry_point", dynarec_switch_delay_slots,
     {{beq(at, v0, 4)}, {addiu(v1, v1, 1), SYNC}}, {{beq(at, v0, 4)}, {addiu(v1, v1, 1), SYNC}}},
    {"sync_branch_hands_its_sync_to_the_slot", dynarec_switch_delay_slots,
     {{beq(at, v0, 4), SYNC}, {addiu(v1, v1, 1)}},
     {{addiu(v1, v1, 1), SYNC | NO_DS}, {beq(at, v0, 4), NO_DS}}},
    {"emulated_branch_stays", dynarec_switch_delay_slots,
     {{beq(at, v0, 4), EMULATE}, {addiu(v1, v1, 1)}}, {{beq(at, v0, 4), EMULATE}, {addiu(v1, v1, 1)}}},
    {"delayed_load_stays", dynarec_switch_delay_slots,
     {{jr(ra)}, {lw(t0, 0, a0), DELAYED}}, {{jr(ra)}, {lw(t0, 0, a0), DELAYED}}},
    {"syscall_stays", dynarec_switch_delay_slots, {{jr(ra)}, {syscall()}}, {{jr(ra)}, {syscall()}}},
    {"status_write_stays", dynarec_switch_delay_slots, {{jr(ra)}, {mtc0(t0, 12)}}, {{jr(ra)}, {mtc0(t0, 12)}}},
    {"last_entry_has_no_slot", dynarec_switch_delay_slots,
     {{addiu(v1, v1, 1)}, {jr(ra)}}, {{addiu(v1, v1, 1)}, {jr(ra)}}},
};

// NO_HI goes on a mult whose HI is not read before a jr ra, even when LO is read in the return's
// slot. The mult keeps no flags when the block ends in a j to kCode + 0x100, nor when mtlo and
// mthi overwrite both halves. A divu whose divisor has a bit known set, here 0x10 from ori, cannot
// divide by zero and gets NO_DIV_CHECK.
const PassCase kMultsDivs[] = {
    {"hi_unread_before_return", dynarec_flag_mults_divs,
     {{mult(a0, a1)}, {mflo(v0)}, {jr(ra)}, {nop()}},
     {{mult(a0, a1), DYNAREC_OP_NO_HI}, {mflo(v0)}, {jr(ra)}, {nop()}}},
    {"lo_read_in_the_return_delay_slot", dynarec_flag_mults_divs,
     {{multu(a0, a1)}, {jr(ra)}, {mflo(v0)}},
     {{multu(a0, a1), DYNAREC_OP_NO_HI}, {jr(ra)}, {mflo(v0)}}},
    {"both_overwritten_keeps_both", dynarec_flag_mults_divs,
     {{mult(a0, a1)}, {mtlo(t0)}, {mthi(t0)}, {jr(ra)}, {nop()}},
     {{mult(a0, a1)}, {mtlo(t0)}, {mthi(t0)}, {jr(ra)}, {nop()}}},
    {"needed_at_the_block_end", dynarec_flag_mults_divs,
     {{mult(a0, a1)}, {mfhi(v0)}, {j(kCode + 0x100)}, {nop()}},
     {{mult(a0, a1)}, {mfhi(v0)}, {j(kCode + 0x100)}, {nop()}}},
    {"divisor_with_a_known_one", dynarec_flag_mults_divs,
     {{ori(t0, t1, 0x10)}, {divu(a0, t0)}, {mflo(v0)}, {mfhi(v1)}, {jr(ra)}, {nop()}},
     {{ori(t0, t1, 0x10)}, {divu(a0, t0), DYNAREC_OP_NO_DIV_CHECK}, {mflo(v0)}, {mfhi(v1)}, {jr(ra)}, {nop()}}},
};

// One suite per table, each case named from its name field; gtest accepts only letters, digits and
// underscores in these names, hence the snake_case.
INSTANTIATE_TEST_SUITE_P(DivisionChecks, Passes, ::testing::ValuesIn(kDivisionChecks),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(LoadDelays, Passes, ::testing::ValuesIn(kLoadDelays),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(LoadSwaps, Passes, ::testing::ValuesIn(kLoadSwaps),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Branches, Passes, ::testing::ValuesIn(kBranches),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Transforms, Passes, ::testing::ValuesIn(kTransforms),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(DelaySlotSwitch, Passes, ::testing::ValuesIn(kSwitches),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(MultsDivs, Passes, ::testing::ValuesIn(kMultsDivs),
                         [](const auto& info) { return std::string(info.param.name); });

// After the swap each op keeps the pc of its own word: the slot op now in front still reports
// kCode + 4, the branch behind it kCode.
TEST(DelaySlotSwitch, EachInstructionKeepsItsPc) {
  Machine m;
  TestBlock b(kCode, std::vector<uint32_t>{beq(at, v0, 4), addiu(v1, v1, 1)});
  dynarec_switch_delay_slots(m.state(), b.get());
  EXPECT_EQ(b.ops()[0].pc, kCode + 4);
  EXPECT_EQ(b.ops()[1].pc, kCode);
}

// Runs the whole path: guest words written at kCode, the block built by dynarec_get_block, then
// executed. The store in the beq's slot must end up ahead of the branch with DYNAREC_OP_SMC and
// the block marked never to compile. The beq at index 1 with offset 3 jumps from its slot at index
// 2 to index 5, skipping addiu v1 at index 3: v1 is expected to stay 0, v0 to become 2, and jr ra
// to return.
TEST(DelaySlotSwitch, SelfModifyingStoreMovedAheadStillReachesItsBranch) {
  Machine m;
  m.writeCode(kCode, {lui(a0, 0x8001), beq(zero, zero, 3), sw(t0, 0, a0), addiu(v1, zero, 7), nop(),
                      addiu(v0, zero, 2), jr(ra), nop()});
  m.gpr(t0) = lui(a0, 0x8001);  // rewrites the block's first word with itself
  m.gpr(ra) = kSentinel;
  dynarec_block* b = dynarec_get_block(m.state(), kCode);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->ops()[1].opcode, sw(t0, 0, a0)) << "the store moved ahead of the branch";
  EXPECT_TRUE(b->ops()[1].flags & DYNAREC_OP_SMC);
  EXPECT_TRUE(b->flags & DYNAREC_BLOCK_NEVER_COMPILE);
  ASSERT_TRUE(m.run(kCode).returned);
  EXPECT_EQ(m.gpr(v0), 2u);
  EXPECT_EQ(m.gpr(v1), 0u) << "the branch was taken after the store";
}

// The bne at index 0 has the beq at index 1 in its slot, so the bne is flagged EMULATE; index 2,
// the op after that beq, becomes an entry with SYNC, while index 3 does not.
TEST(Optimize, BranchInADelaySlotIsEmulatedAndTheOpcodeAfterBecomesAnEntry) {
  Machine m;
  TestBlock b(kCode, std::vector<uint32_t>{bne(a0, zero, 4), beq(a1, zero, 8), addiu(t0, t0, 1),
                                           addiu(t1, t1, 1), jr(ra), nop()});
  EXPECT_EQ(dynarec_optimize(m.state(), b.get()), 0);
  EXPECT_TRUE(b.ops()[0].flags & EMULATE);
  EXPECT_TRUE(b.ops()[2].flags & SYNC);
  EXPECT_FALSE(b.ops()[3].flags & SYNC);
}

// A jr ra in the slot of an identical jr ra becomes word 0, and the first jump is then not
// emulated.
TEST(Optimize, EqualJumpInItsOwnDelaySlotBecomesANop) {
  Machine m;
  TestBlock b(kCode, std::vector<uint32_t>{jr(ra), jr(ra)});
  dynarec_optimize(m.state(), b.get());
  EXPECT_EQ(b.words(), (std::vector<uint32_t>{jr(ra), 0}));
  EXPECT_FALSE(b.ops()[0].flags & EMULATE);
}

// In these cases the block gets DYNAREC_BLOCK_PRELOAD_PC when it holds a jalr linking a register
// other than r0, a conditional branch or a jal; jr ra and jalr into r0 leave it clear.
TEST(Optimize, PreloadPcFollowsTheFirstPcUser) {
  struct Case {
    std::vector<uint32_t> code;
    bool preload;
  };
  const Case cases[] = {
      {{addiu(t0, t0, 1), jr(ra), nop()}, false},
      {{addiu(t0, t0, 1), jalr(zero, t0), nop()}, false},
      {{addiu(t0, t0, 1), jalr(ra, t0), nop()}, true},
      {{bne(a0, a1, 4), nop(), jr(ra), nop()}, true},
      {{jal(kCode + 0x100), nop()}, true},
  };
  // A fresh Machine per case, so no state carries between them.
  for (const Case& c : cases) {
    Machine m;
    TestBlock b(kCode, c.code);
    dynarec_test_preload_pc(m.state(), b.get());
    // The failure message prints the case's second word.
    EXPECT_EQ((b.get()->flags & DYNAREC_BLOCK_PRELOAD_PC) != 0, c.preload) << fmt::format("{:08x}", c.code[1]);
  }
}

// t0's first value is overwritten by the second addiu before any read, so its rt field says
// DISCARD; in the addu t0, a0 and v0 are each at their last use, so rs, rt and rd say UNLOAD, as
// does rs of jr ra for ra.
TEST(EarlyUnload, OverwrittenValueIsDiscardedAndLastUsesUnload) {
  Machine m;
  TestBlock b(kCode, std::vector<uint32_t>{addiu(t0, zero, 1), addiu(t0, zero, 2), addu(v0, t0, a0), jr(ra), nop()});
  dynarec_early_unload(m.state(), b.get());
  // Unload code of op i stored in its flags at the given shift.
  auto field = [&](unsigned i, uint32_t shift) { return dynarec_unload_field(b.ops()[i].flags, shift); };
  EXPECT_EQ(field(0, DYNAREC_OP_UNLOAD_RT_SHIFT), DYNAREC_DISCARD) << "first t0 is dead";
  EXPECT_EQ(field(2, DYNAREC_OP_UNLOAD_RS_SHIFT), DYNAREC_UNLOAD) << "t0's last use";
  EXPECT_EQ(field(2, DYNAREC_OP_UNLOAD_RT_SHIFT), DYNAREC_UNLOAD) << "a0's last use";
  EXPECT_EQ(field(2, DYNAREC_OP_UNLOAD_RD_SHIFT), DYNAREC_UNLOAD) << "v0's last use";
  EXPECT_EQ(field(3, DYNAREC_OP_UNLOAD_RS_SHIFT), DYNAREC_UNLOAD) << "ra's last use";
}

// t0 is written at index 0, before the bne, read at index 3 on the fall-through, then rewritten at
// index 4; its rt field at index 0 is expected to say CLEAN rather than DISCARD or UNLOAD.
TEST(EarlyUnload, ValueWrittenBeforeABranchIsCleanedWhenReadAfterIt) {
  Machine m;
  TestBlock b(kCode, std::vector<uint32_t>{addiu(t0, zero, 1), bne(a0, zero, 4), nop(), addu(v0, t0, t0),
                                           addiu(t0, zero, 3), jr(ra), nop()});
  dynarec_early_unload(m.state(), b.get());
  EXPECT_EQ(dynarec_unload_field(b.ops()[0].flags, DYNAREC_OP_UNLOAD_RT_SHIFT), DYNAREC_CLEAN);
}

// An AND result is sign-extended only when both inputs are: sign against zero-extended gives
// zero-extended, as the message's result 0x0000000080000000 shows; a flag on one input alone
// carries Z through but not S.
TEST(ExtensionFlags, AndIsSignExtendedOnlyWhenBothInputsAre) {
  constexpr uint32_t S = DYNAREC_EXT_SIGN, Z = DYNAREC_EXT_ZERO;
  EXPECT_EQ(dynarec_and_out_flags(S, Z), Z) << "0xFFFFFFFF80000000 & 0x0000000080000000";
  EXPECT_EQ(dynarec_and_out_flags(S, S), S);
  EXPECT_EQ(dynarec_and_out_flags(S | Z, S), S | Z);
  EXPECT_EQ(dynarec_and_out_flags(0, Z), Z);
  EXPECT_EQ(dynarec_and_out_flags(0, S), 0u);
}

}  // namespace
}  // namespace dyntest
