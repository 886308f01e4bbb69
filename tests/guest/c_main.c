/* A C program linked against the runtime like any user program. */
#include <stdio.h>
#include <string.h>
#include <zelkos/records.h>

ZELKOS_COMMAND_RECORD("Say hello from C.", "c_program");
ZELKOS_PACKAGE_RECORD("c-tests", "1.0-2");

int headers_c_check(void);

int main(int argc, char **argv)
{
    (void)argv;
    if (argc > 1)
        return headers_c_check();   /* linked in, run only on request */
    puts("hello from C");
    return (int)strlen("seven..");
}
