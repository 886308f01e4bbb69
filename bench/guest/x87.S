/* An x87-heavy guest: 10^7 steps of x = x / 2 + 1 / x in 64-bit precision,
 * each storing the 80-bit value into a ring, then exit. The exit call's
 * number is the only difference between the zelkos and the Linux build. */
        .section .text._start, "ax", @progbits
        .globl  _start
_start:
        movl    $10000000, %ecx
        xorl    %esi, %esi
        fld1
        fld1
        fadd    %st(0), %st(1)          /* st1 = 2: the divisor */
        fld1                            /* st0 = x, st1 = 1, st2 = 2 */
        fxch    %st(1)
        fxch    %st(2)
        fxch    %st(1)                  /* st0 = x = 1, st1 = 2, st2 = 1 */
1:      fld     %st(0)                  /* x x 2 1 */
        fdiv    %st(2), %st             /* x/2 x 2 1 */
        fld     %st(3)                  /* 1 x/2 x 2 1 */
        fdiv    %st(2), %st             /* 1/x x/2 x 2 1 */
        faddp                           /* x' x 2 1 */
        fstp    %st(1)                  /* x' 2 1 */
        fld     %st(0)
        fstpt   ring(%esi)
        addl    $16, %esi
        andl    $4095, %esi
        decl    %ecx
        jnz     1b
        movl    $EXIT_NR, %eax
        xorl    %ebx, %ebx
        int     $0x80
        hlt

        .bss
        .balign 16
ring:   .space  4096

        .section .note.GNU-stack, "", @progbits
