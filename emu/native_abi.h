/* What the native engine's child and the stand-in agree on. Plain C: the
 * child is built without the stand-in's headers. */
#ifndef ZELKOS_NATIVE_ABI_H
#define ZELKOS_NATIVE_ABI_H

/* Where the child moves its vDSO. A guest's syscall or sysenter that the
 * host takes as a system call comes back to a landing place inside the
 * vDSO, with eip cut to its low 32 bits; left where the host put it, that
 * could be any guest address, and the guest would go on there. Moved
 * here, it is 0xa0000000 and a little more: nothing a guest ever has
 * (images end lower, the stack and the return sentinel lie elsewhere). */
#define ZELKOS_VDSO_HOME 0x7e00a0000000UL
/* The most of the vDSO the child will move, and so how far past its low
 * half the stand-in looks for a landing. */
#define ZELKOS_VDSO_MAX 0x10000UL

#endif
