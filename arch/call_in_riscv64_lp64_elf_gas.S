/* call_in(arg, entry, top): enter entry(arg) on a new stack; never returns.
 *
 * RISC-V 64, LP64 with any floating-point ABI: a0 = arg, a1 = entry,
 * a2 = top. sp must be a multiple of 16, which top is; the return address
 * lives in ra, not on the stack, so the new stack starts empty at top.
 * ra points back into call_in, whose frame says it has no caller, so
 * unwinders and debuggers stop there.
 */
    .text
    .globl  call_in
    .type   call_in, @function
    .p2align 2
call_in:
    .cfi_startproc
    .cfi_undefined ra
    mv      sp, a2          /* the new stack */
    mv      s0, zero        /* no frame above entry */
    jalr    a1              /* entry(arg): arg is still in a0 */
    unimp                   /* entry must never return */
    .cfi_endproc
    .size   call_in, .-call_in

    .section .note.GNU-stack, "", @progbits
