/*
 * Declares the memory-block and string functions, with size_t and NULL guarded as in stdio.h and
 * stdlib.h.
 */
#ifndef _STRING_H
#define _STRING_H

#ifdef __cplusplus
extern "C" {
#endif

#ifndef __size_t_defined
#define __size_t_defined
typedef __SIZE_TYPE__ size_t;
#endif

#ifndef NULL
#ifdef __cplusplus
#define NULL 0
#else
#define NULL ((void *)0)
#endif
#endif

/* The two regions must not overlap; memmove is the one that allows it. */
void *memcpy(void *__d, const void *__s, size_t __n);
void *memmove(void *__d, const void *__s, size_t __n);
void *memset(void *__p, int __ch, size_t __n);
int memcmp(const void *__a, const void *__b, size_t __n);
void *memchr(const void *__s, int __ch, size_t __n);
void *memrchr(const void *__s, int __ch, size_t __n);

size_t strlen(const char *__s);
/* Stops after max bytes, so the string need not be terminated within them. */
size_t strnlen(const char *__s, size_t __max);
int strcmp(const char *__a, const char *__b);
int strncmp(const char *__a, const char *__b, size_t __n);
char *strcpy(char *__d, const char *__s);
char *strncpy(char *__d, const char *__s, size_t __n);
char *strcat(char *__d, const char *__s);
char *strncat(char *__d, const char *__s, size_t __n);
char *strchr(const char *__s, int __ch);
char *strrchr(const char *__s, int __ch);
char *strstr(const char *__h, const char *__n);
size_t strspn(const char *__s, const char *__accept);
size_t strcspn(const char *__s, const char *__reject);
char *strpbrk(const char *__s, const char *__accept);
/* strdup and strndup return heap copies, to be released with free. */
char *strdup(const char *__s);
char *strndup(const char *__s, size_t __n);
int strncasecmp(const char *__a, const char *__b, size_t __n);
int strcasecmp(const char *__a, const char *__b);
char *strtok(char *__s, const char *__delims);
/* Keeps its place in *save rather than in shared state, so scans of different strings can
   interleave, which strtok's cannot. */
char *strtok_r(char *__s, const char *__delims, char **__save);

#ifdef __cplusplus
}
#endif

#endif
