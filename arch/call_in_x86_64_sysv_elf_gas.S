/* call_in(arg, entry, top): enter entry(arg) on a new stack; never returns.
 *
 * x86-64 System V: %rdi = arg, %rsi = entry, %rdx = top (16-byte aligned).
 * %rsp must be a multiple of 16 at a call, so entry is called straight
 * from top; the call pushes the only word on the new stack:
 *     top - 8 : return address, inside call_in
 * Unwinders and debuggers stop there: this frame says it has no caller.
 */
    .text
    .globl  call_in
    .type   call_in, @function
    .p2align 4
call_in:
    .cfi_startproc
    .cfi_undefined rip
    endbr64                 /* landing pad for indirect branch tracking */
    movq    %rdx, %rsp      /* the new stack */
    xorl    %ebp, %ebp      /* no frame above entry */
    callq   *%rsi           /* entry(arg): arg is still in %rdi */
    ud2                     /* entry must never return */
    .cfi_endproc
    .size   call_in, .-call_in

/* Compatible with indirect branch tracking (IBT) only. A shadow stack must
 * never be claimed: every fiber switch is a longjmp to another stack,
 * which a shadow stack would refuse. */
    .section .note.gnu.property, "a"
    .p2align 3
    .long   4               /* name size */
    .long   16              /* descriptor size */
    .long   5               /* NT_GNU_PROPERTY_TYPE_0 */
    .asciz  "GNU"
    .long   0xc0000002      /* GNU_PROPERTY_X86_FEATURE_1_AND */
    .long   4               /* its data size */
    .long   1               /* GNU_PROPERTY_X86_FEATURE_1_IBT */
    .p2align 3

    .section .note.GNU-stack, "", @progbits
