/* The native engine's child: a static 64-bit program linked far above
 * 4 GiB, so that the low 4 GiB hold nothing of the host. It makes rdtsc
 * trap, puts itself behind a system-call filter, and stops at a
 * breakpoint. From then on the stand-in drives it with ptrace: guest code
 * runs in 32-bit mode at the guest's addresses, and the few host calls the
 * stand-in needs in this address space (mapping the guest's memory file,
 * protections, the run timer) are made through the gate below.
 *
 * The filter is the second wall, behind the tracer: it holds even if the
 * stand-in dies and nothing else stops the child in time. It lets through
 * only 64-bit calls made from the gate, and only those the stand-in
 * needs; anything else kills the process. */
#include <asm/unistd.h>
#include <linux/audit.h>
#include <linux/auxvec.h>
#include <linux/filter.h>
#include <linux/prctl.h>
#include <linux/seccomp.h>
#include <linux/mman.h>
#include <stddef.h>

#include "native_abi.h"

/* The descriptor of the guest's memory file, set up before exec. */
#define GUEST_MEMORY_FD 3

extern const char stub_gate_return[];

static long call5(long nr, long a, long b, long c, long d, long e)
{
    long r;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    __asm__ volatile("syscall"
                     : "=a"(r)
                     : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                     : "rcx", "r11", "memory");
    return r;
}

static long call3(long nr, long a, long b, long c) { return call5(nr, a, b, c, 0, 0); }

/* Moves the vDSO to its agreed home (see native_abi.h) and says where it
 * is: 0 when the host gave none, where the host put it when it cannot be
 * moved (a landing is then still known, only not kept clear of the
 * guest). Its size is not in the auxiliary vector; the host refuses to
 * move part of it, or more. */
static long move_vdso(unsigned long *sp)
{
    unsigned long *p = sp + 1 + sp[0] + 1; /* past argc, argv and its null */
    while (*p)
        p++; /* the environment */
    for (p++; p[0] != AT_NULL; p += 2) {
        if (p[0] != AT_SYSINFO_EHDR)
            continue;
        for (unsigned long size = 4096; size <= ZELKOS_VDSO_MAX; size += 4096)
            if (call5(__NR_mremap, (long)p[1], (long)size, (long)size, MREMAP_MAYMOVE | MREMAP_FIXED,
                      (long)ZELKOS_VDSO_HOME) == (long)ZELKOS_VDSO_HOME)
                return (long)ZELKOS_VDSO_HOME;
        return (long)p[1];
    }
    return 0;
}

#define LOAD(field) BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, field))
#define LOAD_AT(offset) BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)
#define KILL BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS)
#define ALLOW BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)

/* Static, so that no copy (and no call of a library's memcpy) is needed;
 * the two halves of the gate's address are filled in at start. */
static struct sock_filter g_filter[] = {
    LOAD(arch),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
    KILL,
    LOAD(instruction_pointer),
#define GATE_LOW 4
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
    KILL,
    LOAD_AT(offsetof(struct seccomp_data, instruction_pointer) + 4),
#define GATE_HIGH 7
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
    KILL,
    LOAD(nr),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mprotect, 0, 1),
    ALLOW,
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_munmap, 0, 1),
    ALLOW,
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setitimer, 0, 1),
    ALLOW,
    /* mmap of the guest's memory file only */
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mmap, 0, 3),
    LOAD_AT(offsetof(struct seccomp_data, args) + 4 * 8),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, GUEST_MEMORY_FD, 0, 1),
    ALLOW,
    KILL,
};

__attribute__((noreturn, used)) void stub_main(unsigned long *sp)
{
    long vdso = move_vdso(sp);
    unsigned long gate = (unsigned long)stub_gate_return;
    g_filter[GATE_LOW].k = (unsigned)gate;
    g_filter[GATE_HIGH].k = (unsigned)(gate >> 32);
    struct sock_fprog prog = {sizeof g_filter / sizeof g_filter[0], g_filter};
    if (call3(__NR_prctl, PR_SET_TSC, PR_TSC_SIGSEGV, 0) != 0 ||
        call3(__NR_prctl, PR_SET_NO_NEW_PRIVS, 1, 0) != 0 ||
        call3(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, (long)&prog) != 0)
        __asm__ volatile("ud2");
    /* Ready: the stand-in takes over at the breakpoint, and the gate
     * follows it directly; rbx tells it where the vDSO is. */
    __asm__ volatile("int3\n"
                     ".globl stub_gate\n"
                     "stub_gate: syscall\n"
                     ".globl stub_gate_return\n"
                     "stub_gate_return: int3\n"
                     "ud2" ::"b"(vdso));
    __builtin_unreachable();
}

__asm__(".globl _start\n"
        "_start:\n"
        "  movq %rsp, %rdi\n"
        "  andq $-16, %rsp\n"
        "  call stub_main\n"
        "  ud2\n");
