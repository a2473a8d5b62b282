// The two loops that every measurement times, written out instruction by
// instruction so that they are the same whatever compiler built the library:
// per entry, the calling loop runs exactly the reading loop's instructions
// and the call. A difference of the two (per entry) is therefore the call
// instruction, the measured function's own instructions and its return, and
// nothing else, on any compiler and at any optimisation level.
//
// They are ordinary functions of the procedure-call standard (their state in
// callee-saved registers, saved in the frame with unwinding information), so
// an exception that leaves the measured function passes through them to the
// caller's handlers. Being assembly, the compiler sees no body and cannot
// conclude that they never throw.

#include "zem/internal/nanobenchmark.h"

// Frame: x29, x30 and x19-x22 (48 bytes). x19 func, x20 arg, x21 the next
// entry, x22 the entries left.
// clang-format off
#define ZEM_LOOP_ENTER(name)        \
  ".text\n"                         \
  ".p2align 4\n"                    \
  ".globl " name "\n"               \
  ".hidden " name "\n"              \
  ".type " name ", %function\n"     \
  name ":\n"                        \
  ".cfi_startproc\n"                \
  "stp x29, x30, [sp, #-48]!\n"     \
  ".cfi_def_cfa_offset 48\n"        \
  ".cfi_offset 29, -48\n"           \
  ".cfi_offset 30, -40\n"           \
  "mov x29, sp\n"                   \
  "stp x19, x20, [sp, #16]\n"       \
  ".cfi_offset 19, -32\n"           \
  ".cfi_offset 20, -24\n"           \
  "stp x21, x22, [sp, #32]\n"       \
  ".cfi_offset 21, -16\n"           \
  ".cfi_offset 22, -8\n"            \
  "mov x19, x0\n"                   \
  "mov x20, x1\n"                   \
  "mov x21, x2\n"                   \
  "mov x22, x3\n"                   \
  "cbz x22, 2f\n"                   \
  ".p2align 4\n"                    \
  "1:\n"
#define ZEM_LOOP_LEAVE(name)        \
  "2:\n"                            \
  "ldp x21, x22, [sp, #32]\n"       \
  "ldp x19, x20, [sp, #16]\n"       \
  "ldp x29, x30, [sp], #48\n"       \
  ".cfi_restore 22\n"               \
  ".cfi_restore 21\n"               \
  ".cfi_restore 20\n"               \
  ".cfi_restore 19\n"               \
  ".cfi_restore 30\n"               \
  ".cfi_restore 29\n"               \
  ".cfi_def_cfa_offset 0\n"         \
  "ret\n"                           \
  ".cfi_endproc\n"                  \
  ".size " name ", .-" name "\n"

// Per entry: load it as the input, `arg` as the first argument, call.
asm(ZEM_LOOP_ENTER("zem_call_entries")
    "ldr x1, [x21], #8\n"
    "mov x0, x20\n"
    "blr x19\n"
    "subs x22, x22, #1\n"
    "b.ne 1b\n"
    ZEM_LOOP_LEAVE("zem_call_entries"));

// The same without the call.
asm(ZEM_LOOP_ENTER("zem_read_entries")
    "ldr x1, [x21], #8\n"
    "mov x0, x20\n"
    "subs x22, x22, #1\n"
    "b.ne 1b\n"
    ZEM_LOOP_LEAVE("zem_read_entries"));
// clang-format on
