/* call_in(arg, entry, top): enter entry(arg) on a new stack; never returns.
 *
 * MIPS32 o32, either byte order: $a0 = arg, $a1 = entry, $a2 = top.
 * o32 wants sp a multiple of 8 and lets the callee store its four argument
 * registers in the 16 bytes just above sp, so the new stack is laid out as
 *     top - 16 .. top : argument save area of entry
 * Position-independent code finds its GOT through $t9, which must hold the
 * address of the function being entered.
 */
    .text
    .globl  call_in
    .type   call_in, @function
    .ent    call_in
    .set    nomips16
    .set    nomicromips
call_in:
    .frame  $sp, 0, $ra
    .set    noreorder
    addiu   $sp, $a2, -16   /* the new stack with the argument save area */
    move    $ra, $zero      /* return address 0 */
    move    $t9, $a1        /* entry's own address, for its GOT set-up */
    jr      $t9             /* entry(arg): arg is still in $a0 */
    move    $fp, $zero      /* (delay slot) no frame above entry */
    .set    reorder
    .end    call_in
    .size   call_in, .-call_in

    .section .note.GNU-stack, "", @progbits
