/* The native engine's child program, built for the host at build time and
 * carried as bytes. */
        .section .rodata
        .globl  zelkos_native_stub
        .globl  zelkos_native_stub_end
        .balign 16
zelkos_native_stub:
        .incbin NATIVE_STUB_PATH
zelkos_native_stub_end:

        .section .note.GNU-stack, "", @progbits
