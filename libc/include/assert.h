/* assert has no include guard around it: each inclusion defines it afresh,
 * by whether NDEBUG is defined at that point. */
#ifndef _ASSERT_H
#define _ASSERT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Prints "file:line: function: Assertion 'expr' failed." and a newline on
 * stderr, then calls abort. */
__attribute__((__noreturn__)) void __assert_fail(const char *__expr, const char *__file,
                                                 unsigned int __line, const char *__function);

#ifdef __cplusplus
}
#endif

#if !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define static_assert _Static_assert
#endif

#endif

#undef assert
#ifdef NDEBUG
#define assert(expr) ((void)0)
#else
#define assert(expr) ((expr) ? (void)0 : __assert_fail(#expr, __FILE__, __LINE__, __func__))
#endif
