// A C++ program declaring its records with the macros, with the strings of
// the command's own records (cmd/): the sections must come out the same.
#include <zelkos/records.h>

ZELKOS_COMMAND_RECORD("Install optional paging guards.", "lumbrel");
ZELKOS_PACKAGE_RECORD("lumbrel", "3");

extern "C" int main(int, char **)
{
    return 0;
}
