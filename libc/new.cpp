// C++ dynamic memory and the few routines compiled C++ calls on its own.
// new takes its blocks from malloc and delete hands them to free, so C++
// objects share the arena with everything else (and, as with free, delete
// gives nothing back).
#include <new>
#include <stdio.h>
#include <stdlib.h>

const std::nothrow_t std::nothrow{};

// A program may replace any of these with its own definition, as C++
// allows; the runtime's are weak so that the two never clash when the
// program's replaces some forms and the runtime's supply the rest.
#define REPLACEABLE [[gnu::weak]]

// ------------------------------------------------------------------ new

// There are no exceptions to throw: a constructor must never run on a null
// pointer, so a plain new that cannot allocate ends the program.
[[noreturn]] static void new_failed(size_t size)
{
    fprintf(stderr, "operator new: cannot allocate %u bytes\n", size);
    abort();
}

// malloc's blocks are 4-byte aligned. Any other alignment takes a block of
// size + align bytes and returns its first suitably aligned address at
// least 4 bytes in; the word just below it keeps the block for delete.
// The block starts 4-aligned, so at most align - 4 bytes are skipped.
static void *aligned_alloc_or_null(size_t size, std::align_val_t al)
{
    size_t align = static_cast<size_t>(al) < 4 ? 4 : static_cast<size_t>(al);
    if ((align & (align - 1)) != 0 || size > ~size_t(0) - align)
        return nullptr;
    char *block = static_cast<char *>(malloc(size + align));
    if (!block)
        return nullptr;
    size_t at = (reinterpret_cast<size_t>(block) + 4 + align - 1) & ~(align - 1);
    void **user = reinterpret_cast<void **>(at);
    user[-1] = block;
    return user;
}

static void aligned_free(void *p)
{
    if (p)
        free(static_cast<void **>(p)[-1]);
}

REPLACEABLE void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return malloc(size);
}

REPLACEABLE void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return malloc(size);
}

REPLACEABLE void *operator new(size_t size)
{
    void *p = malloc(size);
    if (!p)
        new_failed(size);
    return p;
}

REPLACEABLE void *operator new[](size_t size)
{
    void *p = malloc(size);
    if (!p)
        new_failed(size);
    return p;
}

REPLACEABLE void *operator new(size_t size, std::align_val_t align, const std::nothrow_t &) noexcept
{
    return aligned_alloc_or_null(size, align);
}

REPLACEABLE void *operator new[](size_t size, std::align_val_t align, const std::nothrow_t &) noexcept
{
    return aligned_alloc_or_null(size, align);
}

REPLACEABLE void *operator new(size_t size, std::align_val_t align)
{
    void *p = aligned_alloc_or_null(size, align);
    if (!p)
        new_failed(size);
    return p;
}

REPLACEABLE void *operator new[](size_t size, std::align_val_t align)
{
    void *p = aligned_alloc_or_null(size, align);
    if (!p)
        new_failed(size);
    return p;
}

// --------------------------------------------------------------- delete

REPLACEABLE void operator delete(void *p) noexcept { free(p); }
REPLACEABLE void operator delete[](void *p) noexcept { free(p); }
REPLACEABLE void operator delete(void *p, size_t) noexcept { free(p); }
REPLACEABLE void operator delete[](void *p, size_t) noexcept { free(p); }
REPLACEABLE void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
REPLACEABLE void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }
REPLACEABLE void operator delete(void *p, std::align_val_t) noexcept { aligned_free(p); }
REPLACEABLE void operator delete[](void *p, std::align_val_t) noexcept { aligned_free(p); }
REPLACEABLE void operator delete(void *p, size_t, std::align_val_t) noexcept { aligned_free(p); }
REPLACEABLE void operator delete[](void *p, size_t, std::align_val_t) noexcept { aligned_free(p); }
REPLACEABLE void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { aligned_free(p); }
REPLACEABLE void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { aligned_free(p); }

// ------------------------------------------------------ compiler support

extern "C" {

// A vtable slot of an abstract class or of a deleted function: reached
// only through a call made while a base part is being built or torn down.
void __cxa_pure_virtual(void)
{
    fputs("pure virtual function called\n", stderr);
    abort();
}

void __cxa_deleted_virtual(void)
{
    fputs("deleted virtual function called\n", stderr);
    abort();
}

// The destructor of a function-local static is registered here when the
// object is built. As with atexit, nothing runs after main, so nothing is
// kept.
int __cxa_atexit(void (*)(void *), void *, void *)
{
    return 0;
}

} // extern "C"
