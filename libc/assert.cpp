// Failed assertions.
#include <assert.h>
#include <stdio.h>
#include <stdlib.h>

extern "C" {

void __assert_fail(const char *expr, const char *file, unsigned line, const char *function)
{
    fprintf(stderr, "%s:%u: %s: Assertion '%s' failed.\n", file, line, function, expr);
    // It must not return, since the header declares it noreturn, so abort ends it.
    abort();
}

} // extern "C"
