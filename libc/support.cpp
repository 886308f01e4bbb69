// Compiler support: the routines clang calls on i386 where it emits no
// inline code, which a compiler's own runtime library would provide; the
// runtime links nothing from outside, so they live here. They are 64-bit
// division and remainder, powers with an integer exponent
// (__builtin_powi) and _Complex products and quotients. Shifts,
// multiplies, bit counts and the conversions between integers and
// floating point are inline code for -march=pentium4 at every optimisation
// level. Nothing in this file may divide 64-bit numbers with "/" or "%",
// nor multiply or divide _Complex values: that would compile into a call
// of the very routine being defined.

// ---- 64-bit division ------------------------------------------------------------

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

// ---- Powers with an integer exponent -------------------------------------------

// __builtin_powi: x to the power n by repeated squaring, the magnitude of
// n taken in unsigned arithmetic so that the most negative n has one, and
// a negative power taken as the reciprocal at the end.
template <class T> static T power(T x, int n)
{
    unsigned m = n < 0 ? 0u - (unsigned)n : (unsigned)n;
    T r = (m & 1) ? x : T(1);
    while (m >>= 1) {
        x *= x;
        if (m & 1)
            r *= x;
    }
    return n < 0 ? T(1) / r : r;
}

extern "C" {

float __powisf2(float x, int n)
{
    return power(x, n);
}

double __powidf2(double x, int n)
{
    return power(x, n);
}

long double __powixf2(long double x, int n)
{
    return power(x, n);
}

} // extern "C"

// ---- Complex multiplication and division ---------------------------------------

// The plain formulas give NaN in both parts for some products and
// quotients that C defines as infinite (or zero): an infinite operand
// times anything non-zero, a non-zero value over zero, a finite value over
// an infinite one. Only when both parts came out NaN are the operands
// looked at again: infinities become 1 with their sign, NaNs 0, and the
// formula is repeated scaled by infinity (or zero).

template <class T> static bool is_nan(T x)
{
    return x != x;
}

template <class T> static bool is_inf(T x)
{
    return __builtin_isinf(x);
}

template <class T> static T copy_sign(T magnitude, T sign)
{
    T m = __builtin_signbit(magnitude) ? -magnitude : magnitude;
    return __builtin_signbit(sign) ? -m : m;
}

// An infinity as 1 and anything else as 0, keeping the sign.
template <class T> static T box(T x)
{
    return copy_sign(is_inf(x) ? T(1) : T(0), x);
}

template <class T> static T zero_if_nan(T x)
{
    return is_nan(x) ? copy_sign(T(0), x) : x;
}

template <class T> struct complex_of;
template <> struct complex_of<float> { typedef float _Complex type; };
template <> struct complex_of<double> { typedef double _Complex type; };
template <> struct complex_of<long double> { typedef long double _Complex type; };

template <class T> static typename complex_of<T>::type make_complex(T re, T im)
{
    typename complex_of<T>::type z;
    __real__ z = re;
    __imag__ z = im;
    return z;
}

// (a + bi)(c + di)
template <class T> static typename complex_of<T>::type complex_mul(T a, T b, T c, T d)
{
    T ac = a * c, bd = b * d, ad = a * d, bc = b * c;
    T x = ac - bd, y = ad + bc;
    if (is_nan(x) && is_nan(y)) {
        bool again = false;
        if (is_inf(a) || is_inf(b)) {
            a = box(a);
            b = box(b);
            c = zero_if_nan(c);
            d = zero_if_nan(d);
            again = true;
        }
        if (is_inf(c) || is_inf(d)) {
            c = box(c);
            d = box(d);
            a = zero_if_nan(a);
            b = zero_if_nan(b);
            again = true;
        }
        // Finite operands whose partial products overflowed.
        if (!again && (is_inf(ac) || is_inf(bd) || is_inf(ad) || is_inf(bc))) {
            a = zero_if_nan(a);
            b = zero_if_nan(b);
            c = zero_if_nan(c);
            d = zero_if_nan(d);
            again = true;
        }
        if (again) {
            T inf = T(__builtin_inf());
            x = inf * (a * c - b * d);
            y = inf * (a * d + b * c);
        }
    }
    return make_complex(x, y);
}

// (a + bi) / (c + di), dividing through by the larger of c and d so that
// neither c² nor d² is formed, which would overflow or underflow long
// before the quotient does.
template <class T> static typename complex_of<T>::type complex_div(T a, T b, T c, T d)
{
    T x, y;
    T abs_c = c < 0 ? -c : c, abs_d = d < 0 ? -d : d;
    if (abs_c >= abs_d) {
        T r = d / c, den = c + d * r;
        x = (a + b * r) / den;
        y = (b - a * r) / den;
    } else {
        T r = c / d, den = c * r + d;
        x = (a * r + b) / den;
        y = (b * r - a) / den;
    }
    if (is_nan(x) && is_nan(y)) {
        T inf = T(__builtin_inf());
        if (c == 0 && d == 0 && (!is_nan(a) || !is_nan(b))) {
            x = copy_sign(inf, c) * a;
            y = copy_sign(inf, c) * b;
        } else if ((is_inf(a) || is_inf(b)) && !is_inf(c) && !is_nan(c) && !is_inf(d) &&
                   !is_nan(d)) {
            a = box(a);
            b = box(b);
            x = inf * (a * c + b * d);
            y = inf * (b * c - a * d);
        } else if ((is_inf(c) || is_inf(d)) && !is_inf(a) && !is_nan(a) && !is_inf(b) &&
                   !is_nan(b)) {
            c = box(c);
            d = box(d);
            x = T(0) * (a * c + b * d);
            y = T(0) * (b * c - a * d);
        }
    }
    return make_complex(x, y);
}

extern "C" {

float _Complex __mulsc3(float a, float b, float c, float d)
{
    return complex_mul(a, b, c, d);
}

double _Complex __muldc3(double a, double b, double c, double d)
{
    return complex_mul(a, b, c, d);
}

long double _Complex __mulxc3(long double a, long double b, long double c, long double d)
{
    return complex_mul(a, b, c, d);
}

float _Complex __divsc3(float a, float b, float c, float d)
{
    return complex_div(a, b, c, d);
}

double _Complex __divdc3(double a, double b, double c, double d)
{
    return complex_div(a, b, c, d);
}

long double _Complex __divxc3(long double a, long double b, long double c, long double d)
{
    return complex_div(a, b, c, d);
}

} // extern "C"
