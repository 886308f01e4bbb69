#ifndef _SETJMP_H
#define _SETJMP_H

#ifdef __cplusplus
extern "C" {
#endif

/* What the i386 calling convention has a callee keep: ebx, esi, edi and
 * ebp, then the stack pointer and the return address of setjmp. */
typedef unsigned long jmp_buf[6];

__attribute__((__returns_twice__)) int setjmp(jmp_buf __env);
/* setjmp then returns value, or 1 when value is 0. */
__attribute__((__noreturn__)) void longjmp(jmp_buf __env, int __value);

#ifdef __cplusplus
}
#endif

#endif
