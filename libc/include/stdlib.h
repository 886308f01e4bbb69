/*
 * Declares process exit, number conversion, integer arithmetic, the heap, the random sequence and
 * sorting, with size_t and NULL guarded as in the other headers.
 */
#ifndef _STDLIB_H
#define _STDLIB_H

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

#define RAND_MAX 32767

#define EXIT_SUCCESS 0
#define EXIT_FAILURE 1

typedef struct {
    int quot;
    int rem;
} div_t;

typedef struct {
    long quot;
    long rem;
} ldiv_t;

__attribute__((__noreturn__)) void exit(int __status);
/* Noreturn, so __assert_fail and operator new's failure path can end in it with nothing after. */
__attribute__((__noreturn__)) void abort(void);
int atexit(void (*__fn)(void));
char *getenv(const char *__name);

unsigned long strtoul(const char *__text, char **__end, int __base);
long strtol(const char *__text, char **__end, int __base);
int atoi(const char *__text);
long atol(const char *__text);
int abs(int __value);
long labs(long __value);
long long llabs(long long __value);
div_t div(int __num, int __den);
ldiv_t ldiv(long __num, long __den);
long double strtold(const char *__text, char **__end);
double strtod(const char *__text, char **__end);

void *malloc(size_t __size);
void *calloc(size_t __count, size_t __size);
void *realloc(void *__p, size_t __size);
/* Takes only pointers that malloc, calloc or realloc returned. A pointer from aligned operator new
   lies inside its block, whose start is kept in the word just below it, so it must go to aligned
   delete instead. */
void free(void *__p);

void srand(unsigned __seed);
int rand(void);

void qsort(void *__base, size_t __count, size_t __size,
           int (*__compare)(const void *, const void *));
void *bsearch(const void *__key, const void *__base, size_t __count, size_t __size,
              int (*__compare)(const void *, const void *));

#ifdef __cplusplus
}
#endif

#endif
