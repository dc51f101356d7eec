/* call_in(arg, entry, top): enter entry(arg) on a new stack; never returns.
 *
 * MIPS64 n64, either byte order, hard- or soft-float: $a0 = arg,
 * $a1 = entry, $a2 = top. n64 wants sp a multiple of 16, which top is, and
 * has no argument save area, so the new stack starts empty at top.
 * Position-independent code finds its GOT through $t9, which must hold the
 * address of the function being entered. $ra points back into call_in,
 * whose frame says it has no caller, so unwinders and debuggers stop there.
 */
/* No floating point here: mark the object as fit for hard- and soft-float
 * programs alike. Clang's assembler lacks the directive; it marks the
 * object after the -msoft-float or -mhard-float it is given instead. */
#ifndef __clang__
    .gnu_attribute 4, 0
#endif

    .text
    .globl  call_in
    .type   call_in, @function
    .ent    call_in
    .set    nomips16
    .set    nomicromips
call_in:
    .frame  $sp, 0, $ra
    .cfi_startproc
    .cfi_undefined $ra
    .set    noreorder
    move    $sp, $a2        /* the new stack */
    move    $t9, $a1        /* entry's own address, for its GOT set-up */
    jalr    $t9             /* entry(arg): arg is still in $a0 */
    move    $fp, $zero      /* (delay slot) no frame above entry */
    break                   /* entry must never return */
    .set    reorder
    .cfi_endproc
    .end    call_in
    .size   call_in, .-call_in

    .section .note.GNU-stack, "", @progbits
