// What the stream sources share and the public header does not declare:
// the one byte sink every stream write passes through (stdio.cpp), used by
// the stream formatter, and the one-byte read that fgetc and fscanf share.
#ifndef LIBC_STREAM_H
#define LIBC_STREAM_H

#include <stdio.h>

extern "C" {

// 0 when all n bytes went out, -1 otherwise.
int file_write_bytes(FILE *f, const void *data, size_t n);

// One byte from a descriptor stream; EOF (-1) at the end of input and
// STREAM_READ_FAILED when the kernel refused the read or answered more than
// the one byte asked for. Keeps pos and the end flag.
enum { STREAM_READ_FAILED = -2 };
int stream_read_byte(FILE *f);

} // extern "C"

#endif
