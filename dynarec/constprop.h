// Constant propagation over one block: what is known of each guest register's
// bits just before an opcode, stepped opcode by opcode, and the memory region
// a load or store must reach. Knowledge is local to one walk and never stored.
#pragma once

#include <cstdint>

struct dynarec_state;
struct dynarec_block;

// Knowledge of one general register. value holds meaning only under known;
// sign marks high bits that equal bit 31 even when their value is unknown.
struct dynarec_constprop_data {
  uint32_t value;
  uint32_t known;
  uint32_t sign;
};

inline constexpr unsigned DYNAREC_CONSTPROP_REGS = 32;
inline constexpr uint32_t DYNAREC_REGION_UNSETTLED = 18;

// Every register unknown except r0, which is always the known zero.
void dynarec_reset_constprop(dynarec_constprop_data* table);

inline bool dynarec_is_known(const dynarec_constprop_data* v, unsigned reg) { return v[reg].known == 0xFFFFFFFFu; }
inline bool dynarec_is_known_value(const dynarec_constprop_data* v, unsigned reg, uint32_t value) {
  return dynarec_is_known(v, reg) && v[reg].value == value;
}
// Known zero bits and known one bits.
inline uint32_t dynarec_known_zeros(const dynarec_constprop_data& d) { return d.known & ~d.value; }
inline uint32_t dynarec_known_ones(const dynarec_constprop_data& d) { return d.known & d.value; }

// Brings the table from the state before opcode index - 1 to the state before
// opcode index; walk index upward from 0 with one table (index 0 does nothing).
void dynarec_consts_propagate(const dynarec_block* block, unsigned index, dynarec_constprop_data* table);

// rd = rs + addend.
void dynarec_propagate_addi(unsigned rs, unsigned rd, const dynarec_constprop_data* addend,
                            dynarec_constprop_data* table);
// rd = rs - rt.
void dynarec_propagate_sub(unsigned rs, unsigned rt, unsigned rd, dynarec_constprop_data* table);
// rd = rs < rt (signed or unsigned); rt is a record, so immediates fit too.
void dynarec_propagate_slt(unsigned rs, unsigned rd, bool is_signed, const dynarec_constprop_data* rt,
                           dynarec_constprop_data* table);

// Region index (DYNAREC_REGION_*) holding every address base + offset can reach,
// or DYNAREC_REGION_UNSETTLED.
uint32_t dynarec_get_constprop_map(const dynarec_state* state, const dynarec_constprop_data* table, unsigned base,
                                   int16_t offset);

// Access classification: access modes, no-mask, no-invalidate and
// self-modifying flags of every load and store of the block.
int dynarec_flag_io(dynarec_state* state, dynarec_block* block);
