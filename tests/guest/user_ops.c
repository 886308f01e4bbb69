/* Operations clang compiles into inline code or into calls of the
 * runtime's compiler support, depending on the optimisation level. Built
 * twice, at -O0 and at -O2; the tests call each function with values the
 * host has the answers for. Floating-point values travel through memory so
 * that nothing is rounded on the way in or out. */

typedef long long ll;
typedef unsigned long long ull;

ll ops_div(ll a, ll b) { return a / b; }
ll ops_mod(ll a, ll b) { return a % b; }
ull ops_udiv(ull a, ull b) { return a / b; }
ull ops_umod(ull a, ull b) { return a % b; }

/* Quotient and remainder of the same operands in one function: at -O2 the
 * compiler may fold the pair into one call. */
ull ops_udivmod(ull a, ull b, ull *rem)
{
    *rem = a % b;
    return a / b;
}

ll ops_divmod(ll a, ll b, ll *rem)
{
    *rem = a % b;
    return a / b;
}

ll ops_mul(ll a, ll b) { return (ll)((ull)a * (ull)b); }
ll ops_shl(ll a, int s) { return (ll)((ull)a << s); }
ll ops_sar(ll a, int s) { return a >> s; }
ull ops_shr(ull a, int s) { return a >> s; }

int ops_popcount(unsigned v) { return __builtin_popcount(v); }
int ops_popcountll(ull v) { return __builtin_popcountll(v); }
int ops_clz(unsigned v) { return __builtin_clz(v); }
int ops_clzll(ull v) { return __builtin_clzll(v); }
int ops_ctz(unsigned v) { return __builtin_ctz(v); }
int ops_ctzll(ull v) { return __builtin_ctzll(v); }
int ops_ffs(int v) { return __builtin_ffs(v); }
int ops_ffsll(ll v) { return __builtin_ffsll(v); }
int ops_parity(unsigned v) { return __builtin_parity(v); }
int ops_parityll(ull v) { return __builtin_parityll(v); }

ll ops_f_to_ll(const float *v) { return (ll)*v; }
ull ops_f_to_ull(const float *v) { return (ull)*v; }
unsigned ops_f_to_u(const float *v) { return (unsigned)*v; }
ll ops_d_to_ll(const double *v) { return (ll)*v; }
ull ops_d_to_ull(const double *v) { return (ull)*v; }
unsigned ops_d_to_u(const double *v) { return (unsigned)*v; }
ll ops_ld_to_ll(const long double *v) { return (ll)*v; }
ull ops_ld_to_ull(const long double *v) { return (ull)*v; }
unsigned ops_ld_to_u(const long double *v) { return (unsigned)*v; }

void ops_ll_to_f(ll v, float *out) { *out = (float)v; }
void ops_ull_to_f(ull v, float *out) { *out = (float)v; }
void ops_u_to_f(unsigned v, float *out) { *out = (float)v; }
void ops_ll_to_d(ll v, double *out) { *out = (double)v; }
void ops_ull_to_d(ull v, double *out) { *out = (double)v; }
void ops_u_to_d(unsigned v, double *out) { *out = (double)v; }
void ops_ll_to_ld(ll v, long double *out) { *out = (long double)v; }
void ops_ull_to_ld(ull v, long double *out) { *out = (long double)v; }
void ops_u_to_ld(unsigned v, long double *out) { *out = (long double)v; }

void ops_powi_f(const float *x, int n, float *out) { *out = __builtin_powif(*x, n); }
void ops_powi_d(const double *x, int n, double *out) { *out = __builtin_powi(*x, n); }
void ops_powi_ld(const long double *x, int n, long double *out) { *out = __builtin_powil(*x, n); }

/* Complex products and quotients of (a[0] + a[1] i) and (b[0] + b[1] i);
 * the result's real and imaginary parts go to out[0] and out[1]. */
#define OPS_COMPLEX(T, suffix)                                                  \
    void ops_cmul_##suffix(const T *a, const T *b, T *out)                     \
    {                                                                          \
        T _Complex r = __builtin_complex(a[0], a[1]) * __builtin_complex(b[0], b[1]); \
        out[0] = __real__ r;                                                   \
        out[1] = __imag__ r;                                                   \
    }                                                                          \
    void ops_cdiv_##suffix(const T *a, const T *b, T *out)                     \
    {                                                                          \
        T _Complex r = __builtin_complex(a[0], a[1]) / __builtin_complex(b[0], b[1]); \
        out[0] = __real__ r;                                                   \
        out[1] = __imag__ r;                                                   \
    }

OPS_COMPLEX(float, f)
OPS_COMPLEX(double, d)
OPS_COMPLEX(long double, ld)
