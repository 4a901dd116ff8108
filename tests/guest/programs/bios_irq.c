/* Interrupt delivery through the BIOS: two SysEnqIntRP elements, an event with a
   handler that delivers another event, the custom exception exit and critical
   sections. The host raises interrupts and polls; these words show what ran. */
#include "bios_calls.h"

void verify_none(void);
void verify_five(void);
void chain_handler(void);
extern u32 exit_buf[];

volatile u32 handled_arg;
volatile u32 handled_count;
volatile u32 exit_count;
volatile u32 exit_v0;
volatile u32 exit_sp;
volatile u32 dma_count;
volatile u32 event_count;
volatile u32 inner_handle;
volatile u32 outer_handle;

/* Element: next, handler, verifier, unused. */
u32 element_a[4];
u32 element_b[4];

static void inner_handler(void) { event_count += 100; }

static void outer_handler(void) {
  event_count += 1;
  bios_deliver_event(0xF2000002, 0x0001);  /* nested: dropped, only marked ready */
}

int setup_chain(void) {
  element_a[1] = (u32)chain_handler;
  element_a[2] = (u32)verify_none;
  element_b[1] = (u32)chain_handler;
  element_b[2] = (u32)verify_five;
  bios_enq_int(1, element_a);
  bios_enq_int(2, element_b);
  return 0;
}

int setup_events(void) {
  outer_handle = bios_open_event(0xF2000001, 0x0001, 0x1000, outer_handler);
  inner_handle = bios_open_event(0xF2000002, 0x0001, 0x1000, inner_handler);
  bios_enable_event(outer_handle);
  bios_enable_event(inner_handle);
  return bios_deliver_event(0xF2000001, 0x0001);
}

int inner_was_marked(void) { return bios_test_event(inner_handle); }

int hook_exit(void) {
  bios_hook_exit(exit_buf);
  return 0;
}

int unhook_exit(void) {
  bios_reset_exit();
  return 0;
}

int critical_twice(void) {
  int first = bios_enter_critical();
  int second = bios_enter_critical();
  return first * 16 + second;
}

int leave_critical(void) { return bios_exit_critical(); }

int main(void) { return 0; }
