/* A program's two metadata records, which the system's tools (and
 * zelkos-meta) read from the image without running it. Use each macro at
 * most once per program, at file scope, with string literals, and end it
 * with a semicolon:
 *
 *     #include <zelkos/records.h>
 *
 *     ZELKOS_COMMAND_RECORD("Count the words of a file.", "wc");
 *     ZELKOS_PACKAGE_RECORD("wc", "1");
 *
 * Each record is a 4-byte magic, the version 1 as a 32-bit little-endian
 * word, each string with its zero byte, and one more zero byte, which is
 * the literal's own terminator. The command record goes in section
 * .zelkos.cmdmeta aligned to 32, the package record in .zelkos.pkgmeta
 * aligned to 4. Both are file-local; `used` keeps them in the object and
 * the link script keeps them in the image, although no code refers to
 * them. A string must not hold a zero byte of its own: it would end the
 * string early for every reader. */
#ifndef _ZELKOS_RECORDS_H
#define _ZELKOS_RECORDS_H

#define ZELKOS_COMMAND_RECORD(description, name)                                   \
    __attribute__((__section__(".zelkos.cmdmeta"), __used__, __aligned__(32)))    \
    static const char g_cmdmeta_0[] __asm__("g_cmdmeta_0") =                      \
        "ZCMD" "\001\000\000\000" description "\0" name "\0"

#define ZELKOS_PACKAGE_RECORD(name, release)                                       \
    __attribute__((__section__(".zelkos.pkgmeta"), __used__, __aligned__(4)))     \
    static const char g_pkgmeta_0[] __asm__("g_pkgmeta_0") =                      \
        "ZPKG" "\001\000\000\000" name "\0" release "\0"

#endif
