/* The BIOS calls the guest test programs make (bios_stubs.S). */
#ifndef BIOS_CALLS_H
#define BIOS_CALLS_H

/* Declares the C entry points that the guest programs use to reach BIOS routines: string and
   memory helpers, a random generator, a heap, console output, program loading, events, pad input,
   exception exits, the interrupt queue and critical sections. u32 is the word type for sizes,
   seeds, handles and addresses passed as numbers. */
typedef unsigned int u32;

int bios_atoi(const char* s);
char* bios_strcat(char* d, const char* s);
int bios_strcmp(const char* a, const char* b);
int bios_strncmp(const char* a, const char* b, u32 n);
char* bios_strcpy(char* d, const char* s);
int bios_memcmp(const void* a, const void* b, u32 n);
u32 bios_strlen(const char* s);
int bios_toupper(int c);
void* bios_memmove(void* d, const void* s, u32 n);
void* bios_bzero(void* d, u32 n);
void* bios_memcpy(void* d, const void* s, u32 n);
void* bios_memset(void* d, int c, u32 n);
int bios_rand(void);
void bios_srand(u32 seed);
int bios_setjmp(u32* buffer);
void* bios_malloc(u32 n);
void bios_free(void* p);
void* bios_calloc(u32 n, u32 size);
void* bios_realloc(void* p, u32 n);
/* bios_libc gives the heap its area here before its first bios_malloc. */
void bios_init_heap(void* base, u32 size);
int bios_printf(const char* format, ...);
int bios_load_exec(const char* name, u32 stack_base, u32 stack_offset);
int bios_deliver_event(u32 cls, u32 spec);
/* The handle returned here is what the close, wait, test, enable and disable calls below take. */
u32 bios_open_event(u32 cls, u32 spec, u32 mode, void (*handler)(void));
int bios_close_event(u32 handle);
int bios_wait_event(u32 handle);
int bios_test_event(u32 handle);
int bios_enable_event(u32 handle);
int bios_disable_event(u32 handle);
int bios_init_pad(unsigned char* buffer1, u32 size1, unsigned char* buffer2, u32 size2);
int bios_start_pad(void);
int bios_stop_pad(void);
void bios_return_from_exception(void);
void bios_reset_exit(void);
void bios_hook_exit(u32* buffer);
int bios_puts(const char* s);
int bios_a0_lseek(int fd, u32 offset, u32 whence);
int bios_a0_write(int fd, const void* buffer, u32 length);
int bios_a0_close(int fd);
/* In bios_irq, element is four words: next, handler, verifier and one unused. */
u32 bios_enq_int(u32 priority, u32* element);
u32 bios_deq_int(u32 priority, u32* element);
int bios_unserved(void);
int bios_enter_critical(void);
int bios_exit_critical(void);

#endif
