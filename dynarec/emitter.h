// Code generation for the recompiler: the emitted dispatcher, block
// compilation into the shared code pool, and the per-state compiler. Only
// present with TVL_HAVE_JIT; otherwise the interpreter runs every block.
#pragma once

#include <cstdint>

#include "dynarec/internal.h"

#if TVL_HAVE_JIT
struct dynarec_emitter;
dynarec_emitter* dynarec_new_emitter(dynarec_state* state);
void dynarec_delete_emitter(dynarec_emitter* emitter);
// The process-wide code pool: claimed by every live state, made with the first.
bool dynarec_jit_claim();
void dynarec_jit_release();
int dynarec_emit_dispatcher(dynarec_state* state);
void dynarec_free_dispatcher(dynarec_state* state);
int64_t dynarec_run_dispatcher(dynarec_state* state, uint32_t pc, int64_t remaining);
void dynarec_free_code(dynarec_state* state, dynarec_block* block);
#endif
