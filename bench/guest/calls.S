/* A guest made of kernel calls: 10^5 calls of a number the kernel does not
 * know (it answers ENOSYS at once), then exit. */
        .section .text._start, "ax", @progbits
        .globl  _start
_start:
        movl    $100000, %esi
1:      movl    $777, %eax
        int     $0x80
        decl    %esi
        jnz     1b
        movl    $2, %eax
        xorl    %ebx, %ebx
        int     $0x80
        hlt

        .section .note.GNU-stack, "", @progbits
