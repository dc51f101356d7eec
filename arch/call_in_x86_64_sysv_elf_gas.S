/* call_in(arg, entry, top): enter entry(arg) on a new stack; never returns.
 *
 * x86-64 System V: %rdi = arg, %rsi = entry, %rdx = top (16-byte aligned).
 * At a function's first instruction %rsp + 8 must be a multiple of 16 and
 * (%rsp) holds the return address, so the new stack is laid out as
 *     top - 8 : 0   (return address: entry must never return)
 */
    .text
    .globl  call_in
    .type   call_in, @function
    .p2align 4
call_in:
    .cfi_startproc
    .cfi_undefined rip
    movq    %rdx, %rsp      /* the new stack */
    xorl    %ebp, %ebp      /* no frame above entry, for debuggers */
    pushq   $0              /* return address 0 */
    jmpq    *%rsi           /* entry(arg): arg is still in %rdi */
    .cfi_endproc
    .size   call_in, .-call_in

    .section .note.GNU-stack, "", @progbits
