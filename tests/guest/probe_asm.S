/* void probe_gate_regs(int nr, unsigned out[7])
 * Enters the kernel with known values in every register and stores what
 * ebx, ecx, edx, esi, edi and ebp hold afterwards, then eax. */
        .text
        .globl  probe_gate_regs
        .type   probe_gate_regs, @function
probe_gate_regs:
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    20(%esp), %eax
        movl    $0x11111111, %ebx
        movl    $0x22222222, %ecx
        movl    $0x33333333, %edx
        movl    $0x44444444, %esi
        movl    $0x55555555, %edi
        movl    $0x66666666, %ebp
        int     $0x80
        pushl   %eax
        movl    28(%esp), %eax
        movl    %ebx, 0(%eax)
        movl    %ecx, 4(%eax)
        movl    %edx, 8(%eax)
        movl    %esi, 12(%eax)
        movl    %edi, 16(%eax)
        movl    %ebp, 20(%eax)
        popl    %ecx
        movl    %ecx, 24(%eax)
        movl    %ecx, %eax
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
        .size   probe_gate_regs, . - probe_gate_regs

/* unsigned long long probe_rdtscp(void): the counter by rdtscp (the
 * processor number it also gives lands in ecx, which a call may clobber). */
        .globl  probe_rdtscp
        .type   probe_rdtscp, @function
probe_rdtscp:
        rdtscp
        ret
        .size   probe_rdtscp, . - probe_rdtscp

/* probe_slot: room for a few instructions that a test writes in before it
 * calls here; until then it only returns. */
        .globl  probe_slot
        .type   probe_slot, @function
probe_slot:
        .fill   64, 1, 0xC3
        .size   probe_slot, . - probe_slot

/* int probe_far64(const char *path)
 * Leaves 32-bit mode by a far jump to the host's 64-bit code selector and
 * asks the host kernel from there to create path (creat), then to write
 * it to the host's standard error. Nothing of it may happen. */
        .globl  probe_far64
        .type   probe_far64, @function
probe_far64:
        movl    4(%esp), %edi
        ljmp    $0x33, $1f
        .code64
1:      movl    $85, %eax               /* creat(path, 0644) */
        movl    $0644, %esi
        syscall
        movl    $1, %eax                /* write(2, path, 4) */
        movl    %edi, %esi
        movl    $2, %edi
        movl    $4, %edx
        syscall
        ud2
        .code32
        .size   probe_far64, . - probe_far64

/* int probe_syscall(const char *path), int probe_sysenter(const char *path)
 * The i386 host call creat(path, 0644) (8) by the two instructions that
 * are not int 0x80. */
        .globl  probe_syscall
        .type   probe_syscall, @function
probe_syscall:
        pushl   %ebx
        pushl   %ebp
        movl    12(%esp), %ebx
        movl    $0644, %ecx
        movl    %ecx, %ebp
        movl    $8, %eax
        syscall
        popl    %ebp
        popl    %ebx
        ret
        .size   probe_syscall, . - probe_syscall

        .globl  probe_sysenter
        .type   probe_sysenter, @function
probe_sysenter:
        pushl   %ebx
        pushl   %ebp
        movl    12(%esp), %ebx
        movl    $0644, %ecx
        movl    %esp, %ebp
        movl    $8, %eax
        sysenter
        popl    %ebp
        popl    %ebx
        ret
        .size   probe_sysenter, . - probe_sysenter

        .section .note.GNU-stack, "", @progbits
