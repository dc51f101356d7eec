/* call_in(arg, entry, top): enter entry(arg) on a new stack; never returns.
 *
 * AArch64 AAPCS64: x0 = arg, x1 = entry, x2 = top. sp must stay a multiple
 * of 16, which top already is; the return address lives in x30 (lr), not
 * on the stack, so the new stack starts empty at top. lr points back into
 * call_in, whose frame says it has no caller, so unwinders and debuggers
 * stop there.
 */
    .text
    .globl  call_in
    .type   call_in, %function
    .p2align 2
call_in:
    .cfi_startproc
    .cfi_undefined x30
    hint    #34             /* bti c: a landing pad for indirect calls */
    mov     sp, x2          /* the new stack */
    mov     x29, xzr        /* no frame above entry */
    blr     x1              /* entry(arg): arg is still in x0 */
    brk     #0              /* entry must never return */
    .cfi_endproc
    .size   call_in, .-call_in

/* Compatible with branch target identification and pointer authentication:
 * the one indirect entry has its landing pad, and lr is never saved. */
    .section .note.gnu.property, "a"
    .p2align 3
    .long   4               /* name size */
    .long   16              /* descriptor size */
    .long   5               /* NT_GNU_PROPERTY_TYPE_0 */
    .asciz  "GNU"
    .long   0xc0000000      /* GNU_PROPERTY_AARCH64_FEATURE_1_AND */
    .long   4               /* its data size */
    .long   3               /* BTI | PAC */
    .p2align 3

    .section .note.GNU-stack, "", %progbits
