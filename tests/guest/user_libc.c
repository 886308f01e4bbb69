/* A user program's side of the runtime's sorting, jumps and assertions:
 * the comparisons qsort and bsearch call back, code that jumps with
 * longjmp, and assertions. Built at -O0 and at -O2 with user_ops.c. */

/* The build's release flags define NDEBUG; these assertions must fire. */
#undef NDEBUG
#include <assert.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

/* ---- comparisons --------------------------------------------------------- */

/* The array the comparisons may look at, set by the test before each call;
 * any other pointer is counted in g_cmp_strays and compares equal. */
const unsigned char *g_cmp_base;
size_t g_cmp_count, g_cmp_size;
unsigned g_cmp_strays, g_cmp_calls;
unsigned g_cmp_random = 1;

static int on_element(const void *p)
{
    const unsigned char *c = (const unsigned char *)p;
    if (c < g_cmp_base || c >= g_cmp_base + g_cmp_count * g_cmp_size)
        return 0;
    return (size_t)(c - g_cmp_base) % g_cmp_size == 0;
}

/* Elements start with an int key, not necessarily aligned. */
static int key_of(const void *p)
{
    int k;
    memcpy(&k, p, sizeof k);
    return k;
}

static int order(int x, int y)
{
    return (x > y) - (x < y);
}

int cmp_keys(const void *a, const void *b)
{
    g_cmp_calls++;
    if (!on_element(a) || !on_element(b)) {
        g_cmp_strays++;
        return 0;
    }
    return order(key_of(a), key_of(b));
}

/* A comparison that answers at random, as a broken one might. */
int cmp_random(const void *a, const void *b)
{
    g_cmp_calls++;
    if (!on_element(a) || !on_element(b)) {
        g_cmp_strays++;
        return 0;
    }
    g_cmp_random ^= g_cmp_random << 13;
    g_cmp_random ^= g_cmp_random >> 17;
    g_cmp_random ^= g_cmp_random << 5;
    return (int)(g_cmp_random % 3) - 1;
}

/* bsearch's form: the key first, then an element. */
int cmp_key_element(const void *key, const void *element)
{
    g_cmp_calls++;
    if (!on_element(element)) {
        g_cmp_strays++;
        return 0;
    }
    return order(key_of(key), key_of(element));
}

/* ---- jumps ---------------------------------------------------------------- */

static jmp_buf g_env;

/* Sets ebx, esi, edi and ebp to garbage, then calls longjmp (user_asm.S). */
__attribute__((__noreturn__)) void clobber_and_longjmp(jmp_buf env, int value);

static void jump_down(int depth, int value)
{
    volatile char frame[32];
    frame[0] = (char)depth;
    if (depth == 0)
        clobber_and_longjmp(g_env, value);
    jump_down(depth - 1, value);
    frame[1] = frame[0];
}

/* out: setjmp's second result, the number of times setjmp returned, and
 * four values held across the jump (unchanged since setjmp, so C
 * guarantees them): at -O2 they live in the registers the callee keeps,
 * at -O0 in the frame ebp points at. */
void jump_back(int value, int depth, int seed, int *out)
{
    int a = seed * 3 + 1, b = seed * 5 + 2, c = seed * 7 + 3, d = seed * 11 + 4;
    volatile int returns = 0;
    int r = setjmp(g_env);
    returns++;
    if (r == 0)
        jump_down(depth, value);
    out[0] = r;
    out[1] = returns;
    out[2] = a;
    out[3] = b;
    out[4] = c;
    out[5] = d;
}

/* ---- assertions ----------------------------------------------------------- */

/* Each assertion shares its line with the number the test expects. */
const char g_assert_file[] = __FILE__;
int assert_on(int x) { assert(x > 0); return x; } const unsigned g_assert_on_line = __LINE__;

#define NDEBUG
#include <assert.h>
int assert_off(int x) { assert(x > 0); return x; }

#undef NDEBUG
#include <assert.h>
int assert_again(int x) { assert(x > 0 && "again"); return x; } const unsigned g_assert_again_line = __LINE__;
