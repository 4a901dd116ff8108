# BIOS call stubs: the function number goes in t1, the vector is a jump to
# 0xA0, 0xB0 or 0xC0; the arguments stay in a0 to a3 and the result comes in v0.
        .set    noreorder
        .text

#define BIOS(name, vector, number) \
        .globl  name;               \
name:   li      $t2, vector;        \
        jr      $t2;                \
        li      $t1, number

BIOS(bios_atoi, 0xA0, 0x10)
BIOS(bios_strcat, 0xA0, 0x15)
BIOS(bios_strcmp, 0xA0, 0x17)
BIOS(bios_strncmp, 0xA0, 0x18)
BIOS(bios_strcpy, 0xA0, 0x19)
BIOS(bios_memcmp, 0xA0, 0x1A)
BIOS(bios_strlen, 0xA0, 0x1B)
BIOS(bios_toupper, 0xA0, 0x25)
BIOS(bios_memmove, 0xA0, 0x27)
BIOS(bios_bzero, 0xA0, 0x28)
BIOS(bios_memcpy, 0xA0, 0x2A)
BIOS(bios_memset, 0xA0, 0x2B)
BIOS(bios_rand, 0xA0, 0x2F)
BIOS(bios_srand, 0xA0, 0x30)
BIOS(bios_setjmp, 0xA0, 0x13)
BIOS(bios_malloc, 0xA0, 0x33)
BIOS(bios_free, 0xA0, 0x34)
BIOS(bios_calloc, 0xA0, 0x37)
BIOS(bios_realloc, 0xA0, 0x38)
BIOS(bios_init_heap, 0xA0, 0x39)
BIOS(bios_printf, 0xA0, 0x3F)
BIOS(bios_load_exec, 0xA0, 0x51)
BIOS(bios_deliver_event, 0xB0, 0x07)
BIOS(bios_open_event, 0xB0, 0x08)
BIOS(bios_close_event, 0xB0, 0x09)
BIOS(bios_wait_event, 0xB0, 0x0A)
BIOS(bios_test_event, 0xB0, 0x0B)
BIOS(bios_enable_event, 0xB0, 0x0C)
BIOS(bios_disable_event, 0xB0, 0x0D)
BIOS(bios_init_pad, 0xB0, 0x12)
BIOS(bios_start_pad, 0xB0, 0x13)
BIOS(bios_stop_pad, 0xB0, 0x14)
BIOS(bios_return_from_exception, 0xB0, 0x17)
BIOS(bios_reset_exit, 0xB0, 0x18)
BIOS(bios_hook_exit, 0xB0, 0x19)
BIOS(bios_puts, 0xB0, 0x3F)
BIOS(bios_a0_lseek, 0xA0, 0x01)
BIOS(bios_a0_write, 0xA0, 0x03)
BIOS(bios_a0_close, 0xA0, 0x04)
BIOS(bios_enq_int, 0xC0, 0x02)
BIOS(bios_deq_int, 0xC0, 0x03)
BIOS(bios_unserved, 0xC0, 0x05)

# Critical sections are syscalls with the function code in a0.
        .globl  bios_enter_critical
bios_enter_critical:
        li      $a0, 1
        syscall
        jr      $ra
        nop

        .globl  bios_exit_critical
bios_exit_critical:
        li      $a0, 2
        syscall
        jr      $ra
        nop
