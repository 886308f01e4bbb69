/* A jump from code that has used every register the callee must keep. */
        .text
        .globl  clobber_and_longjmp
        .type   clobber_and_longjmp, @function
clobber_and_longjmp:
        movl    4(%esp), %eax           /* env */
        movl    8(%esp), %ecx           /* value */
        movl    $0xDEAD0001, %ebx
        movl    $0xDEAD0002, %esi
        movl    $0xDEAD0003, %edi
        movl    $0xDEAD0004, %ebp
        pushl   %ecx
        pushl   %eax
        call    longjmp
        .size   clobber_and_longjmp, . - clobber_and_longjmp

        .section .note.GNU-stack, "", @progbits

/* int registers_across_jump(jmp_buf env, int value, unsigned out[4]):
 * known values in ebx, esi, edi and ebp, setjmp, then a jump from
 * clobber_and_longjmp; out receives the four registers as setjmp's second
 * return found them, and setjmp's result is returned. */
        .text
        .globl  registers_across_jump
        .type   registers_across_jump, @function
registers_across_jump:
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    $0x11111111, %ebx
        movl    $0x22222222, %esi
        movl    $0x33333333, %edi
        movl    $0x44444444, %ebp
        pushl   20(%esp)                /* env */
        call    setjmp
        addl    $4, %esp
        testl   %eax, %eax
        jnz     1f
        pushl   24(%esp)                /* value */
        pushl   24(%esp)                /* env, one word further up now */
        call    clobber_and_longjmp
1:      movl    28(%esp), %ecx          /* out */
        movl    %ebx, 0(%ecx)
        movl    %esi, 4(%ecx)
        movl    %edi, 8(%ecx)
        movl    %ebp, 12(%ecx)
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
        .size   registers_across_jump, . - registers_across_jump
