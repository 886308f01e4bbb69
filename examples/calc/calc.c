/* calc EXPRESSION...: evaluates an integer expression and prints its value.
 * The arguments are read as one text, so "calc 1 + 2 x 3" and
 * "calc '(1+2)*3'" are the same; "x" multiplies too, for shells that would
 * expand "*". Numbers are 64-bit and signed. A malformed expression, a
 * result out of range and a division by zero are errors: a message and
 * status 2. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zelkos/records.h>

ZELKOS_COMMAND_RECORD("Evaluate an integer expression.", "calc");
ZELKOS_PACKAGE_RECORD("calc", "1");

struct parser {
    const char *p;
    const char *error;   /* the first error; later ones are not reported */
    const char *where;
};

static int64_t fail(struct parser *ps, const char *error)
{
    if (!ps->error) {
        ps->error = error;
        ps->where = ps->p;
    }
    return 0;
}

static void skip_spaces(struct parser *ps)
{
    while (*ps->p == ' ')
        ps->p++;
}

static int is_digit(char c)
{
    return c >= '0' && c <= '9';
}

/* Accumulated as a negative number, whose range reaches INT64_MIN, so that
 * "-9223372036854775808" is a number too. */
static int64_t number(struct parser *ps, int negative)
{
    const char *start = ps->p;
    int64_t v = 0;
    if (!is_digit(*ps->p))
        return fail(ps, "expected a number");
    for (; is_digit(*ps->p); ps->p++) {
        int d = *ps->p - '0';
        if (v < (INT64_MIN + d) / 10)
            break;
        v = v * 10 - d;
    }
    if (is_digit(*ps->p) || (!negative && v == INT64_MIN)) {
        ps->p = start;
        return fail(ps, "number out of range");
    }
    return negative ? v : -v;
}

static int64_t expr(struct parser *ps);

static int64_t unary(struct parser *ps)
{
    skip_spaces(ps);
    if (*ps->p == '-') {
        ps->p++;
        skip_spaces(ps);
        if (is_digit(*ps->p))
            return number(ps, 1);
        int64_t v = unary(ps);
        if (v == INT64_MIN)
            return fail(ps, "result out of range");
        return -v;
    }
    if (*ps->p == '(') {
        ps->p++;
        int64_t v = expr(ps);
        skip_spaces(ps);
        if (*ps->p != ')')
            return fail(ps, "expected ')'");
        ps->p++;
        return v;
    }
    return number(ps, 0);
}

/* The product wraps in unsigned arithmetic; it was exact exactly when
 * dividing it by one factor gives back the other. */
static int mul_overflows(int64_t a, int64_t b)
{
    if (a == 0 || b == 0)
        return 0;
    if (a == -1)
        return b == INT64_MIN;
    if (b == -1)
        return a == INT64_MIN;
    return (int64_t)((uint64_t)a * (uint64_t)b) / b != a;
}

static int64_t term(struct parser *ps)
{
    int64_t v = unary(ps);
    while (!ps->error) {
        skip_spaces(ps);
        char op = *ps->p;
        if (op != '*' && op != 'x' && op != '/' && op != '%')
            return v;
        ps->p++;
        int64_t w = unary(ps);
        if (ps->error)
            return 0;
        if (op == '*' || op == 'x') {
            if (mul_overflows(v, w))
                return fail(ps, "result out of range");
            v *= w;
        } else if (w == 0) {
            return fail(ps, "division by zero");
        } else if (v == INT64_MIN && w == -1) {
            if (op == '/')
                return fail(ps, "result out of range");
            v = 0;
        } else {
            v = op == '/' ? v / w : v % w;
        }
    }
    return 0;
}

static int64_t expr(struct parser *ps)
{
    int64_t v = term(ps);
    while (!ps->error) {
        skip_spaces(ps);
        char op = *ps->p;
        if (op != '+' && op != '-')
            return v;
        ps->p++;
        int64_t w = term(ps);
        if (ps->error)
            return 0;
        if (op == '+' ? (w > 0 && v > INT64_MAX - w) || (w < 0 && v < INT64_MIN - w)
                      : (w < 0 && v > INT64_MAX + w) || (w > 0 && v < INT64_MIN + w))
            return fail(ps, "result out of range");
        v = op == '+' ? v + w : v - w;
    }
    return 0;
}

int main(int argc, char **argv)
{
    size_t len = 1;
    char *text;
    struct parser ps;
    int64_t v;

    if (argc < 2) {
        puts("usage: calc EXPRESSION...");
        return 2;
    }
    for (int i = 1; i < argc; i++)
        len += strlen(argv[i]) + 1;
    text = malloc(len);
    if (!text) {
        puts("calc: out of memory");
        return 2;
    }
    text[0] = '\0';
    for (int i = 1; i < argc; i++) {
        if (i > 1)
            strcat(text, " ");
        strcat(text, argv[i]);
    }

    ps.p = text;
    ps.error = NULL;
    v = expr(&ps);
    skip_spaces(&ps);
    if (!ps.error && *ps.p)
        fail(&ps, "unexpected text");
    if (ps.error) {
        if (*ps.where)
            printf("calc: %s at \"%s\"\n", ps.error, ps.where);
        else
            printf("calc: %s at the end\n", ps.error);
        return 2;
    }
    printf("%lld\n", (long long)v);
    return 0;
}
