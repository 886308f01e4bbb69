// Compiler support: the 64-bit division routines called directly, then a
// user source of 64-bit and floating-point operations compiled at -O0 and
// at -O2, every result against the host's.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using zt::Arg;
using zt::Guest;

using ll = long long;
using ull = unsigned long long;

// Zero-pads to sixteen upper-case hex digits after "0x", so 7 prints as 0x0000000000000007; the 18
// characters and terminator fit the 24-byte buffer.
std::string hex(ull v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%016llX", v);
    return buf;
}

// Dividends and divisors: signs, word boundaries, the most negative value,
// divisors above 2^32 (the shift-and-subtract road) and below (the two
// divl steps).
const std::vector<ull> kValues = {
    0,
    1,
    7,
    0x7FFFFFFFull,
    0xFFFFFFFFull,
    0x100000000ull,
    0x100000001ull,
    0x200000007ull,
    0x123456789ABCDEF0ull,
    0x7FFFFFFFFFFFFFFFull,
    0x8000000000000000ull,        // the most negative signed value
    0x8000000000000001ull,
    0xFFFFFFFF00000000ull,
    0xFFFFFFFFFFFFFFF9ull,        // -7
    0xFFFFFFFFFFFFFFFFull,        // -1
};

// Every dividend with every divisor but 0.
template <class F> void each_division(F check)
{
    // With 15 values and only 0 skipped as a divisor, check runs on 15 × 14 = 210 pairs, each
    // dividend meeting every sign and word-boundary divisor.
    for (ull n : kValues) {
        for (ull d : kValues) {
            if (d == 0)
                continue;
            // The trace is in scope for the whole call, so every failing expectation inside check
            // names the pair that caused it.
            SCOPED_TRACE(hex(n) + " by " + hex(d));
            check(n, d);
        }
    }
}

TEST(Support, DivisionRoutines)
{
    // Unlike the UserOps fixture, this guest is built with no user image argument, and the four
    // routines are reached directly by name.
    Guest g;
    each_division([&](ull n, ull d) {
        // The unsigned routines are checked on the raw bits; the signed pair below reinterprets
        // the same bits, so 0xFFFFFFFFFFFFFFF9 is divided as -7.
        EXPECT_EQ(g.call64("__udivdi3", {Arg::u64(n), Arg::u64(d)}), n / d);
        EXPECT_EQ(g.call64("__umoddi3", {Arg::u64(n), Arg::u64(d)}), n % d);
        ll sn = ll(n), sd = ll(d);
        // The one quotient C leaves undefined wraps to itself here.
        ll q = sn == LLONG_MIN && sd == -1 ? LLONG_MIN : sn / sd;
        // With the quotient wrapped to LLONG_MIN, remainder 0 keeps n = q × d + r under wrapping,
        // since LLONG_MIN × -1 wraps back to LLONG_MIN.
        ll r = sn == LLONG_MIN && sd == -1 ? 0 : sn % sd;
        EXPECT_EQ(ll(g.call64("__divdi3", {Arg::i64(sn), Arg::i64(sd)})), q);
        EXPECT_EQ(ll(g.call64("__moddi3", {Arg::i64(sn), Arg::i64(sd)})), r);
    });
}

// ---------------------------------------------------------------- user code

class UserOps : public testing::TestWithParam<int> {
protected:
    // Each instance builds its guest from the parameter, 0 or 2 from the instantiation at the end,
    // so every UserOps test runs once per build.
    Guest g{zt::user_image(GetParam())};
};

TEST_P(UserOps, Division)
{
    // One 8-byte guest buffer takes each divmod's remainder; it is read right after the call that
    // stores into it, before the next call reuses it.
    uint32_t rem = g.alloc(8);
    each_division([&](ull n, ull d) {
        EXPECT_EQ(g.call64("ops_udiv", {Arg::u64(n), Arg::u64(d)}), n / d);
        EXPECT_EQ(g.call64("ops_umod", {Arg::u64(n), Arg::u64(d)}), n % d);
        EXPECT_EQ(g.call64("ops_udivmod", {Arg::u64(n), Arg::u64(d), rem}), n / d);
        EXPECT_EQ(g.read64(rem), n % d);
        ll sn = ll(n), sd = ll(d);
        // The unsigned checks for this pair have already run; only the signed ones are skipped,
        // since for user code the expected value of LLONG_MIN / -1 is not fixed.
        if (sn == LLONG_MIN && sd == -1)
            return;   // undefined in C
        EXPECT_EQ(ll(g.call64("ops_div", {Arg::i64(sn), Arg::i64(sd)})), sn / sd);
        EXPECT_EQ(ll(g.call64("ops_mod", {Arg::i64(sn), Arg::i64(sd)})), sn % sd);
        EXPECT_EQ(ll(g.call64("ops_divmod", {Arg::i64(sn), Arg::i64(sd), rem})), sn / sd);
        EXPECT_EQ(ll(g.read64(rem)), sn % sd);
    });
}

TEST_P(UserOps, ShiftsAndMultiplies)
{
    for (ull a : kValues) {
        // The counts straddle the 32-bit word boundary (31, 32, 33) and stop at 63, since a shift
        // by 64 or more is undefined on the host.
        for (int s : {0, 1, 7, 31, 32, 33, 63}) {
            SCOPED_TRACE(hex(a) + " shifted by " + std::to_string(s));
            EXPECT_EQ(g.call64("ops_shl", {Arg::u64(a), s}), a << s);
            // The host's signed shift copies the sign bit, so all-ones shifted by 63 stays -1 here
            // while ops_shr below gives 1.
            EXPECT_EQ(ll(g.call64("ops_sar", {Arg::u64(a), s})), ll(a) >> s);
            EXPECT_EQ(g.call64("ops_shr", {Arg::u64(a), s}), a >> s);
        }
        for (ull b : kValues) {
            SCOPED_TRACE(hex(a) + " times " + hex(b));
            // Both sides keep only the low 64 bits, as unsigned multiplication wraps, so
            // 0x100000000 squared is expected to be 0.
            EXPECT_EQ(g.call64("ops_mul", {Arg::u64(a), Arg::u64(b)}), a * b);
        }
    }
}

TEST_P(UserOps, BitCounts)
{
    for (ull v : kValues) {
        SCOPED_TRACE(hex(v));
        // Splitting each value gives the 32-bit functions words such as 0, 0xFFFFFFFF and
        // 0x80000000 from the 64-bit table.
        uint32_t lo = uint32_t(v), hi = uint32_t(v >> 32);
        for (uint32_t w : {lo, hi}) {
            EXPECT_EQ(g.call("ops_popcount", {w}), uint32_t(__builtin_popcount(w)));
            EXPECT_EQ(g.call("ops_parity", {w}), uint32_t(__builtin_parity(w)));
            EXPECT_EQ(g.call("ops_ffs", {w}), uint32_t(__builtin_ffs(int(w))));
            // clz and ctz of 0 are undefined on the host, so zero words are checked only through
            // popcount, parity and ffs, where ffs gives 0.
            if (w != 0) {
                EXPECT_EQ(g.call("ops_clz", {w}), uint32_t(__builtin_clz(w)));
                EXPECT_EQ(g.call("ops_ctz", {w}), uint32_t(__builtin_ctz(w)));
            }
        }
        EXPECT_EQ(g.call("ops_popcountll", {Arg::u64(v)}), uint32_t(__builtin_popcountll(v)));
        EXPECT_EQ(g.call("ops_parityll", {Arg::u64(v)}), uint32_t(__builtin_parityll(v)));
        EXPECT_EQ(g.call("ops_ffsll", {Arg::u64(v)}), uint32_t(__builtin_ffsll(ll(v))));
        if (v != 0) {
            EXPECT_EQ(g.call("ops_clzll", {Arg::u64(v)}), uint32_t(__builtin_clzll(v)));
            EXPECT_EQ(g.call("ops_ctzll", {Arg::u64(v)}), uint32_t(__builtin_ctzll(v)));
        }
    }
}

// Raw object bytes in a string make comparisons exact bit patterns, so -0.0 and 0.0 differ where
// == would call them equal.
template <class T> std::string bits_of(T v)
{
    std::string s(sizeof v, '\0');
    std::memcpy(s.data(), &v, sizeof v);
    return s;
}

// The guest's long double is the host's 80-bit format in 12 bytes.
std::string bits_of(long double v)
{
    // Only the sign, exponent and 64-bit significand are kept; the bytes after them are padding,
    // whose contents could make equal values compare unequal.
    return bits_of<long double>(v).substr(0, 10);
}

TEST_P(UserOps, FloatingToInteger)
{
    const long double values[] = {
        0.0L, -0.0L, 0.5L, -0.5L, 1.0L, -1.75L, 4294967295.0L, 4294967296.5L,
        -4294967296.0L, 9007199254740993.0L, 0x1p62L, -0x1p63L,
        0x1.fffffep62L,  // just below 2^63 as a float
        0x1p63L,         // the first value only the unsigned types hold
        0x1.8p63L, 0x1.fffffffffffffffep63L,
    };
    // Each conversion function gets the address of this buffer, rewritten with the column's bytes
    // before its calls.
    uint32_t in = g.alloc(16);
    for (long double v : values) {
        SCOPED_TRACE(std::to_string(double(v)));
        struct Column {
            std::string bytes;
            const char *to_ll, *to_ull, *to_u;
            long double exact;
        };
        // exact holds the value after rounding to the column's type, so the range checks and
        // expected results use what the guest is given: 4294967296.5L as a float becomes exactly
        // 2^32, out of range for to_u but fine for to_ll.
        const Column columns[] = {
            {bits_of(float(v)), "ops_f_to_ll", "ops_f_to_ull", "ops_f_to_u", float(v)},
            {bits_of(double(v)), "ops_d_to_ll", "ops_d_to_ull", "ops_d_to_u", double(v)},
            {bits_of(v), "ops_ld_to_ll", "ops_ld_to_ull", "ops_ld_to_u", v},
        };
        for (const Column &c : columns) {
            SCOPED_TRACE(c.to_ll);
            g.write(in, c.bytes);
            // Float and double columns convert back to long double exactly, so x is compared
            // against the bounds without further rounding.
            long double x = c.exact;
            // Only where the value fits the type: the rest is undefined.
            if (x >= -0x1p63L && x < 0x1p63L)
                EXPECT_EQ(ll(g.call64(c.to_ll, {in})), ll(x));
            // The lower bound is exclusive at -1 because truncation sends -0.5 to 0, which every
            // unsigned type holds; 2^64 itself would not fit.
            if (x > -1.0L && x < 0x1p64L)
                EXPECT_EQ(g.call64(c.to_ull, {in}), ull(x));
            if (x > -1.0L && x < 0x1p32L)
                EXPECT_EQ(g.call(c.to_u, {in}), uint32_t(x));
        }
    }
}

TEST_P(UserOps, IntegerToFloating)
{
    uint32_t out = g.alloc(16, 0xAA);
    for (ull v : kValues) {
        SCOPED_TRACE(hex(v));
        // s gives the signed conversions the same bits, so 0x8000000000000000 converts as -2^63,
        // while the u forms see only the low 32-bit word.
        ll s = ll(v);
        g.call("ops_ll_to_f", {Arg::u64(v), out});
        EXPECT_EQ(g.read(out, 4), bits_of(float(s)));
        g.call("ops_ull_to_f", {Arg::u64(v), out});
        // Values wider than float's 24 or double's 53 significand bits test rounding: 0x100000001
        // becomes exactly 2^32 as a float, while long double holds every 64-bit value exactly.
        EXPECT_EQ(g.read(out, 4), bits_of(float(v)));
        g.call("ops_u_to_f", {uint32_t(v), out});
        EXPECT_EQ(g.read(out, 4), bits_of(float(uint32_t(v))));
        g.call("ops_ll_to_d", {Arg::u64(v), out});
        EXPECT_EQ(g.read(out, 8), bits_of(double(s)));
        g.call("ops_ull_to_d", {Arg::u64(v), out});
        EXPECT_EQ(g.read(out, 8), bits_of(double(v)));
        g.call("ops_u_to_d", {uint32_t(v), out});
        EXPECT_EQ(g.read(out, 8), bits_of(double(uint32_t(v))));
        g.call("ops_ll_to_ld", {Arg::u64(v), out});
        EXPECT_EQ(g.read(out, 10), bits_of((long double)s));
        g.call("ops_ull_to_ld", {Arg::u64(v), out});
        EXPECT_EQ(g.read(out, 10), bits_of((long double)v));
        g.call("ops_u_to_ld", {uint32_t(v), out});
        EXPECT_EQ(g.read(out, 10), bits_of((long double)uint32_t(v)));
    }
}

TEST_P(UserOps, PowersWithAnIntegerExponent)
{
    uint32_t in = g.alloc(16), out = g.alloc(16);
    const long double bases[] = {2.0L, -3.0L, 0.5L, 1.1L, -0.0L, 1e-3L};
    // Expected bits come from the host's __builtin_powi family, so the guest must give the same
    // rounded results on inexact bases such as 1.1, including at the INT_MIN and INT_MAX extremes.
    const int exponents[] = {0, 1, 2, 3, 7, 10, 31, -1, -2, -5, INT_MIN, INT_MAX};
    for (long double x : bases) {
        for (int n : exponents) {
            SCOPED_TRACE(std::to_string(double(x)) + " to the " + std::to_string(n));
            g.write(in, bits_of(float(x)));
            g.call("ops_powi_f", {in, n, out});
            EXPECT_EQ(g.read(out, 4), bits_of(__builtin_powif(float(x), n)));
            g.write(in, bits_of(double(x)));
            g.call("ops_powi_d", {in, n, out});
            EXPECT_EQ(g.read(out, 8), bits_of(__builtin_powi(double(x), n)));
            g.write(in, bits_of(x));
            g.call("ops_powi_ld", {in, n, out});
            EXPECT_EQ(g.read(out, 10), bits_of(__builtin_powil(x, n)));
        }
    }
}

// What a part of a complex result is, for the rows whose exact bits the
// host's own routines need not share.
template <class T> std::string kind(T v)
{
    // Only a NaN compares unequal to itself.
    if (v != v)
        return "nan";
    if (__builtin_isinf(v))
        return std::signbit(v) ? "-inf" : "inf";
    if (v == 0)
        return std::signbit(v) ? "-0" : "0";
    return "finite";
}

template <class T> std::string parts(T re, T im)
{
    return kind(re) + ", " + kind(im);
}

// A NaN is a NaN: its sign and payload are not compared.
template <class T> std::string exact(T re, T im)
{
    std::string s;
    // Real part first, then imaginary; a non-NaN part adds its raw bytes, 10 for long double
    // through the overload above.
    for (T v : {re, im})
        s += v != v ? std::string("nan") : bits_of(v);
    return s;
}

// The host's own complex arithmetic, C's rules included.
template <class T> struct complex_of;
// Each element type maps to its _Complex type, so x * y and x / y below use the host compiler's
// complex multiplication and division.
template <> struct complex_of<float> { using type = float _Complex; };
template <> struct complex_of<double> { using type = double _Complex; };
template <> struct complex_of<long double> { using type = long double _Complex; };

template <class T>
void check_complex(Guest &g, const char *suffix, long double a0, long double a1, long double b0,
                   long double b1, bool exact_row)
{
    SCOPED_TRACE(suffix);
    const T a[2] = {T(a0), T(a1)}, b[2] = {T(b0), T(b1)};
    uint32_t pa = g.alloc(32), pb = g.alloc(32), out = g.alloc(32);
    // Parts are laid out at the guest's spacing, so the imaginary part of a long double starts 12
    // bytes after the real part, not 16.
    const uint32_t step = sizeof(T) == 16 ? 12 : sizeof(T);   // the guest's long double is 12 bytes
    g.write(pa, bits_of(a[0]));
    g.write(pa + step, bits_of(a[1]));
    g.write(pb, bits_of(b[0]));
    g.write(pb + step, bits_of(b[1]));
    // The value starts zeroed and only 10 bytes are copied into a long double, leaving its padding
    // zero for bits_of.
    auto read_part = [&](uint32_t at) {
        T v{};
        std::string bytes = g.read(at, sizeof(T) == 16 ? 10 : sizeof(T));
        std::memcpy(&v, bytes.data(), bytes.size());
        return v;
    };
    typename complex_of<T>::type x, y;
    __real__ x = a[0];
    __imag__ x = a[1];
    __real__ y = b[0];
    __imag__ y = b[1];
    // The expected results come from the same operands already rounded to T, so both sides start
    // from identical inputs.
    const auto p = x * y, q = x / y;

    g.call((std::string("ops_cmul_") + suffix).c_str(), {pa, pb, out});
    T re = read_part(out), im = read_part(out + step);
    // Every row compares the kind of each part; exact rows also compare bits, for instance
    // (1+2i)(3+4i) = -5+10i, and (-5+10i)/(3+4i) = 1+2i exactly.
    EXPECT_EQ(parts(re, im), parts(__real__ p, __imag__ p)) << "product";
    if (exact_row)
        EXPECT_EQ(exact(re, im), exact(__real__ p, __imag__ p)) << "product";

    // The quotient goes to the same out buffer, after the product has been read from it.
    g.call((std::string("ops_cdiv_") + suffix).c_str(), {pa, pb, out});
    re = read_part(out);
    im = read_part(out + step);
    EXPECT_EQ(parts(re, im), parts(__real__ q, __imag__ q)) << "quotient";
    if (exact_row)
        EXPECT_EQ(exact(re, im), exact(__real__ q, __imag__ q)) << "quotient";
}

TEST_P(UserOps, ComplexProductsAndQuotients)
{
    const long double inf = __builtin_infl(), nan = __builtin_nanl("");
    struct Row {
        long double a0, a1, b0, b1;
        bool exact;   // every result exact, so any correct routine gives these bits
    };
    const Row rows[] = {
        {1, 2, 3, 4, true},
        {-5, 10, 3, 4, true},
        {6, 8, 2, 0, true},
        {1, 0, 0, 1, true},
        {-0.0L, 1, 1, -0.0L, true},
        {1e30L, 1e30L, 1e30L, 1e30L, false},   // c² + d² overflows a float
        {inf, nan, 1, 1, false},               // an infinity times a non-zero value is infinite
        {nan, inf, 2, -3, false},
        {1, 1, inf, nan, false},
        {1, 1, 0, 0, false},                   // over zero: infinite
        {-1, 0.5L, -0.0L, 0, false},
        {1, 1, inf, inf, false},               // over infinity: zero
        {inf, 1, 2, 3, false},
        {nan, nan, 1, 1, false},
    };
    // Each row runs at all three precisions, its long double operands rounded to float and double
    // inside check_complex.
    for (const Row &r : rows) {
        SCOPED_TRACE("(" + std::to_string(double(r.a0)) + ", " + std::to_string(double(r.a1)) + ") and (" +
                     std::to_string(double(r.b0)) + ", " + std::to_string(double(r.b1)) + ")");
        check_complex<float>(g, "f", r.a0, r.a1, r.b0, r.b1, r.exact);
        check_complex<double>(g, "d", r.a0, r.a1, r.b0, r.b1, r.exact);
        check_complex<long double>(g, "ld", r.a0, r.a1, r.b0, r.b1, r.exact);
    }
}

// The name generator turns parameters 0 and 2 into suffixes such as Levels/UserOps.Division/O2.
INSTANTIATE_TEST_SUITE_P(Levels, UserOps, testing::Values(0, 2),
                         [](const testing::TestParamInfo<int> &i) { return "O" + std::to_string(i.param); });

} // namespace
