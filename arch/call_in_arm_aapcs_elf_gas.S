/* call_in(arg, entry, top): enter entry(arg) on a new stack; never returns.
 *
 * 32-bit ARM, EABI (AAPCS, hard- or soft-float alike): r0 = arg, r1 = entry,
 * r2 = top. sp must be a multiple of 8 at every public call, which top (a
 * multiple of 16) is; the return address lives in lr, not on the stack, so
 * the new stack starts empty at top. lr points back into call_in, which
 * the exception tables mark as not unwindable and the debugger's frame
 * table as having no caller, so unwinders and debuggers stop there.
 */
    .syntax unified
    .arm
    .cfi_sections .debug_frame
    .text
    .globl  call_in
    .type   call_in, %function
    .p2align 2
call_in:
    .fnstart
    .cantunwind
    .cfi_startproc
    .cfi_undefined lr
    mov     sp, r2          /* the new stack */
    mov     fp, #0          /* no frame above entry */
    blx     r1              /* entry(arg), ARM or Thumb: arg is still in r0 */
    udf     #0              /* entry must never return */
    .cfi_endproc
    .fnend
    .size   call_in, .-call_in

    .section .note.GNU-stack, "", %progbits
