/* call_in(arg, entry, top): enter entry(arg) on a new stack; never returns.
 *
 * AArch64 AAPCS64: x0 = arg, x1 = entry, x2 = top. sp must stay a multiple
 * of 16, which top already is; the return address lives in x30 (lr), not
 * on the stack, so the new stack starts empty at top.
 */
    .text
    .globl  call_in
    .type   call_in, %function
    .p2align 2
call_in:
    .cfi_startproc
    .cfi_undefined x30
    mov     sp, x2          /* the new stack */
    mov     x29, xzr        /* no frame above entry, for debuggers */
    mov     x30, xzr        /* return address 0 */
    mov     x16, x1         /* branch through x16: accepted by a "bti c" landing pad */
    br      x16             /* entry(arg): arg is still in x0 */
    .cfi_endproc
    .size   call_in, .-call_in

    .section .note.GNU-stack, "", %progbits
