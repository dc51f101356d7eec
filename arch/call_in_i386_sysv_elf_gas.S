/* call_in(arg, entry, top): enter entry(arg) on a new stack; never returns.
 *
 * i386 System V: arg, entry and top (16-byte aligned) are on the caller's
 * stack at 4, 8 and 12(%esp). %esp must be a multiple of 16 at a call and
 * the argument sits just above the return address, so the new stack is
 *     top - 16 : arg    (top - 12 .. top: padding)
 *     top - 20 : return address, inside call_in
 * Unwinders and debuggers stop there: this frame says it has no caller.
 */
    .text
    .globl  call_in
    .type   call_in, @function
    .p2align 4
call_in:
    .cfi_startproc
    .cfi_undefined eip
    movl    4(%esp), %eax   /* arg */
    movl    8(%esp), %ecx   /* entry */
    movl    12(%esp), %edx  /* top */
    leal    -16(%edx), %esp /* the new stack */
    movl    %eax, (%esp)    /* entry's one argument */
    xorl    %ebp, %ebp      /* no frame above entry */
    calll   *%ecx           /* entry(arg) */
    ud2                     /* entry must never return */
    .cfi_endproc
    .size   call_in, .-call_in

    .section .note.GNU-stack, "", @progbits
