/* CPU-bound bytecode interpreter: a small stack machine with a switch
   dispatch runs a program that sums the Collatz walk lengths of 1 to 299. */
enum { PUSH, LOAD, STORE, ADD, MUL, AND, SHR, JZ, JMP, LT, HALT };

static int code[160];
static int n;
static int stack[32];

/* Appends one word at index n, so n is always the next free slot and doubles as the jump target
   for a label taken before the code that follows it. */
static void emit(int x) { code[n++] = x; }
static void emit2(int op, int arg) {
  emit(op);
  emit(arg);
}

/* Locals: 0 n, 1 x, 2 steps, 3 total, 4 limit. */
static void build(void) {
  emit2(PUSH, 1), emit2(STORE, 0);
  emit2(PUSH, 0), emit2(STORE, 3);
  const int outer = n;
  emit2(LOAD, 0), emit2(LOAD, 4), emit(LT), emit(JZ);
  /* Forward jump: a 0 placeholder is emitted here and its index kept, to be patched with n once
     the exit code is reached. */
  const int outer_exit = n;
  emit(0);
  emit2(LOAD, 0), emit2(STORE, 1);
  emit2(PUSH, 0), emit2(STORE, 2);
  const int inner = n;
  emit2(PUSH, 1), emit2(LOAD, 1), emit(LT), emit(JZ);
  const int inner_exit = n;
  emit(0);
  /* x AND 1 is 0 for even x, so JZ sends even values to the halving path at to_even. */
  emit2(LOAD, 1), emit2(PUSH, 1), emit(AND), emit(JZ);
  const int to_even = n;
  emit(0);
  emit2(LOAD, 1), emit2(PUSH, 3), emit(MUL), emit2(PUSH, 1), emit(ADD), emit2(STORE, 1), emit(JMP);
  const int to_count = n;
  emit(0);
  code[to_even] = n;
  emit2(LOAD, 1), emit2(PUSH, 1), emit(SHR), emit2(STORE, 1);
  code[to_count] = n;
  emit2(LOAD, 2), emit2(PUSH, 1), emit(ADD), emit2(STORE, 2), emit2(JMP, inner);
  code[inner_exit] = n;
  emit2(LOAD, 3), emit2(LOAD, 2), emit(ADD), emit2(STORE, 3);
  emit2(LOAD, 0), emit2(PUSH, 1), emit(ADD), emit2(STORE, 0), emit2(JMP, outer);
  code[outer_exit] = n;
  emit(HALT);
}

/* Jump targets are absolute indices into code added to pc0; HALT falls to default, which returns
   local 3, the running total. */
static int run(const int* pc0, int* locals) {
  const int* pc = pc0;
  int* sp = stack;
  for (;;) {
    switch (*pc++) {
      case PUSH: *sp++ = *pc++; break;
      case LOAD: *sp++ = locals[*pc++]; break;
      case STORE: locals[*pc++] = *--sp; break;
      case ADD: --sp; sp[-1] += sp[0]; break;
      case MUL: --sp; sp[-1] *= sp[0]; break;
      case AND: --sp; sp[-1] &= sp[0]; break;
      case SHR: --sp; sp[-1] = (int)((unsigned int)sp[-1] >> sp[0]); break;
      case JZ: {
        const int target = *pc++;
        if (*--sp == 0) pc = pc0 + target;
        break;
      }
      case JMP: pc = pc0 + *pc; break;
      /* LT pushes 1 or 0, which the following JZ pops. */
      case LT: --sp; sp[-1] = sp[-1] < sp[0]; break;
      default: return locals[3];
    }
  }
}

int main(void) {
  build();
  /* Local 4 is the limit 300, so n runs from 1 to 299. */
  int locals[5] = {0, 0, 0, 0, 300};
  return run(code, locals);
}
