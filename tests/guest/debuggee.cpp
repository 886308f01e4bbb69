// The debugger tests' guest: a store to a runtime global, a number parsed
// onto the x87 stack, and on request a read of the null page once the
// guards are on, or a loop that never ends.
#include <stdlib.h>
#include <unistd.h>

volatile unsigned g_spins;

static int request_guards()
{
    int ret;
    asm volatile("int $0x80" : "=a"(ret) : "a"(101) : "ebx", "ecx", "edx", "memory");
    return ret;
}

extern "C" int main(int argc, char **argv)
{
    const char *what = argc > 1 ? argv[1] : "";
    if (what[0] == 'f') {
        request_guards();
        return *(volatile int *)8;
    }
    if (what[0] == 's') {
        // Already counting when it says so.
        for (unsigned n = 1;; n++) {
            g_spins = n;
            if (n == 1000)
                write(1, "spinning\n", 9);
        }
    }
    char *p = (char *)malloc(32);
    long double v = strtold("2.5", nullptr);
    return p && v == 2.5L ? 0 : 3;
}
