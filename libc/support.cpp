// Compiler support. On i386 clang turns a 64-bit division or remainder into
// a call of __divdi3, __moddi3, __udivdi3 or __umoddi3, which a compiler's
// own runtime library would provide; the runtime links nothing from
// outside, so they live here. Shifts, multiplies, bit counts and the
// conversions between integers and floating point are all inline code for
// -march=pentium4, at every optimisation level, so nothing else is needed
// for them. Nothing in this file may divide 64-bit numbers with "/" or "%":
// that would compile into a call of the very routine being defined.

extern "C" {

static unsigned long long udivmod(unsigned long long n, unsigned long long d,
                                  unsigned long long *rem)
{
    unsigned dh = unsigned(d >> 32), dl = unsigned(d);
    if (dh == 0) {
        // Long division in two 32-bit steps. The second step divides
        // remainder:low word, which cannot overflow divl because the
        // remainder is below the divisor.
        unsigned nh = unsigned(n >> 32);
        unsigned qh = nh / dl, r = nh % dl, ql;
        __asm__("divl %4" : "=a"(ql), "=d"(r) : "0"(unsigned(n)), "1"(r), "rm"(dl));
        *rem = r;
        return (unsigned long long)qh << 32 | ql;
    }
    // A divisor of 33 bits or more: shift and subtract. The partial
    // remainder before a shift is at most n >> (i + 1), so the shift never
    // loses a bit.
    unsigned long long q = 0, r = 0;
    for (int i = 63; i >= 0; i--) {
        r = r << 1 | (n >> i & 1);
        if (r >= d) {
            r -= d;
            q |= 1ull << i;
        }
    }
    *rem = r;
    return q;
}

unsigned long long __udivdi3(unsigned long long n, unsigned long long d)
{
    unsigned long long r;
    return udivmod(n, d, &r);
}

unsigned long long __umoddi3(unsigned long long n, unsigned long long d)
{
    unsigned long long r;
    udivmod(n, d, &r);
    return r;
}

// The signed forms work on magnitudes. Negating in unsigned arithmetic
// gives the most negative value its magnitude, 2^63, and the most negative
// value divided by -1 wraps back to itself instead of trapping as idivl
// would. The quotient truncates towards zero; the remainder takes the
// dividend's sign.
static unsigned long long magnitude(long long v)
{
    return v < 0 ? 0 - (unsigned long long)v : (unsigned long long)v;
}

long long __divdi3(long long n, long long d)
{
    unsigned long long r, q = udivmod(magnitude(n), magnitude(d), &r);
    return (long long)((n < 0) != (d < 0) ? 0 - q : q);
}

long long __moddi3(long long n, long long d)
{
    unsigned long long r;
    udivmod(magnitude(n), magnitude(d), &r);
    return (long long)(n < 0 ? 0 - r : r);
}

} // extern "C"
