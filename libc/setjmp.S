/* setjmp and longjmp. The registers the i386 calling convention leaves
 * to the callee are saved, and the stack pointer as it will be once setjmp
 * has returned; every other register is the caller's to lose across a call
 * anyway. */
        .section .text.setjmp, "ax", @progbits
        .globl  setjmp
        .type   setjmp, @function
setjmp:
        movl    4(%esp), %eax           /* env */
        movl    %ebx, 0(%eax)
        movl    %esi, 4(%eax)
        movl    %edi, 8(%eax)
        movl    %ebp, 12(%eax)
        leal    4(%esp), %ecx           /* esp after the return */
        movl    %ecx, 16(%eax)
        movl    (%esp), %ecx            /* return address */
        movl    %ecx, 20(%eax)
        xorl    %eax, %eax
        ret
        .size   setjmp, . - setjmp

        .section .text.longjmp, "ax", @progbits
        .globl  longjmp
        .type   longjmp, @function
longjmp:
        movl    4(%esp), %edx           /* env */
        movl    8(%esp), %eax           /* value; 0 would read as the first return */
        testl   %eax, %eax
        jnz     1f
        incl    %eax
1:      movl    0(%edx), %ebx
        movl    4(%edx), %esi
        movl    8(%edx), %edi
        movl    12(%edx), %ebp
        movl    16(%edx), %esp
        jmp     *20(%edx)
        .size   longjmp, . - longjmp

        .section .note.GNU-stack, "", @progbits
