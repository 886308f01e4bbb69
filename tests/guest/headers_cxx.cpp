// The C program's header check compiled as C++17: every public header must
// also be usable from C++ (extern "C", no C-only construct). Compiled,
// never linked.
#include "headers.c"
