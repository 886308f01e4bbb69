/*
 * Reads the options a Tool's table describes and turns option values into checked numbers, ending
 * the process with status kExitUsage on any usage error. parse walks argv, looks each option up by
 * name or alias, and hands its value to that Option's set callback. The number readers share
 * digits and microseconds, and report bad text or an out-of-range value through usage_error, which
 * never returns. printable escapes every piece of user text before it is echoed, and written turns
 * a failed flush or close into a message and false.
 */
#include "tools/cli.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelkos::cli {
namespace {

// The left column joins alias, name and argument, so "-o", "--output" and "FILE" give "-o,
// --output FILE"; --help and --version are added last because parse answers them itself.
void print_help(const Tool &tool)
{
    printf("usage: %s %s\n%s\n\n", tool.name, tool.synopsis, tool.about);
    std::vector<std::pair<std::string, const char *>> rows;
    for (auto &o : tool.options) {
        std::string left = o.alias ? std::string(o.alias) + ", " + o.name : std::string(o.name);
        if (o.arg)
            left += std::string(" ") + o.arg;
        rows.emplace_back(left, o.help);
    }
    rows.emplace_back("-h, --help", "print this help and exit");
    rows.emplace_back("--version", "print the version and exit");
    // All rows are padded to the widest left column, so the help texts line up.
    size_t width = 0;
    for (auto &r : rows)
        width = std::max(width, r.first.size());
    for (auto &r : rows)
        printf("  %-*s  %s\n", int(width), r.first.c_str(), r.second);
}

std::string quoted(const char *text) { return "'" + printable(text) + "'"; }

// An unsigned decimal or 0x-hexadecimal text into out; false when the
// text is not one. overflow: it is one, but beyond 64 bits.
bool digits(const char *text, uint64_t &out, bool &overflow)
{
    int base = 10;
    const char *p = text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    // Empty text, or a bare "0x", has no digits and is not a number.
    if (!*p)
        return false;
    uint64_t v = 0;
    overflow = false;
    for (; *p; p++) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            return false;
        // Checks whether v * base + d would pass UINT64_MAX before computing it. For
        // "18446744073709551616", the last digit finds v = 1844674407370955161 above (UINT64_MAX -
        // 6) / 10 = 1844674407370955160. Scanning goes on, so a later non-digit still makes the
        // text not a number.
        if (v > (UINT64_MAX - uint64_t(d)) / uint64_t(base))
            overflow = true;
        else
            v = v * uint64_t(base) + uint64_t(d);
    }
    out = v;
    return true;
}

[[noreturn]] void out_of_range(const Tool &tool, const char *option, const char *text, const std::string &lo,
                               const std::string &hi)
{
    usage_error(tool, std::string(option) + ": " + quoted(text) + " is out of range (" + lo + " to " + hi + ")");
}

} // namespace

std::string printable(std::string_view text)
{
    std::string s;
    for (unsigned char c : text) {
        // Only bytes below 0x20 and 0x7f are escaped; bytes from 0x80 up pass through unchanged,
        // so UTF-8 text stays readable.
        if (c < 0x20 || c == 0x7f) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            s += b;
        } else {
            s += char(c);
        }
    }
    return s;
}

void usage_error(const Tool &tool, const std::string &why)
{
    fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", tool.name, why.c_str(), tool.name);
    exit(kExitUsage);
}

uint64_t unsigned_value(const Tool &tool, const char *option, const char *text, uint64_t min, uint64_t max)
{
    uint64_t v = 0;
    bool overflow = false;
    // A negative number is a number, just not one this option takes.
    if (text[0] == '-' && digits(text + 1, v, overflow))
        out_of_range(tool, option, text, std::to_string(min), std::to_string(max));
    if (!digits(text, v, overflow))
        usage_error(tool, std::string(option) + ": " + quoted(text) +
                              " is not a whole number (decimal, or hexadecimal after 0x)");
    // A value too large for 64 bits is reported as out of range, not as a non-number.
    if (overflow || v < min || v > max)
        out_of_range(tool, option, text, std::to_string(min), std::to_string(max));
    return v;
}

int64_t signed_value(const Tool &tool, const char *option, const char *text, int64_t min, int64_t max)
{
    bool negative = text[0] == '-';
    uint64_t v = 0;
    bool overflow = false;
    if (!digits(text + (negative ? 1 : 0), v, overflow))
        usage_error(tool, std::string(option) + ": " + quoted(text) +
                              " is not a whole number (decimal, or hexadecimal after 0x)");
    // Compare magnitudes, so that the most negative value needs no
    // positive counterpart.
    uint64_t limit = negative ? uint64_t(-(min + 1)) + 1 : uint64_t(max);
    // With min = INT64_MIN the limit is INT64_MAX + 1, so "-9223372036854775808" is accepted. When
    // min is 0 or more, any text with a minus sign is rejected, even "-0".
    if (overflow || v > limit || (negative && min >= 0))
        out_of_range(tool, option, text, std::to_string(min), std::to_string(max));
    // The subtraction wraps in unsigned arithmetic, so 2^63 comes back as INT64_MIN.
    return negative ? int64_t(0 - v) : int64_t(v);
}

namespace {

// Seconds in microseconds; false when the text is no such number. A
// value too large for any limit comes back as UINT64_MAX.
bool microseconds(const char *text, uint64_t &us)
{
    // Splits at the first dot; a second dot ends up in frac and fails the digit test.
    const char *dot = strchr(text, '.');
    std::string whole = dot ? std::string(text, size_t(dot - text)) : std::string(text);
    std::string frac = dot ? std::string(dot + 1) : "";
    auto all_digits = [](const std::string &d) { return d.find_first_not_of("0123456789") == std::string::npos; };
    if (whole.empty() || !all_digits(whole) || (dot && (frac.empty() || frac.size() > 6 || !all_digits(frac))))
        return false;
    // Pads the fraction to microseconds: "0.5" becomes 500000 and "2" becomes 2000000.
    frac.resize(6, '0');
    // Whole parts longer than 12 digits become UINT64_MAX. Twelve digits times a million stays
    // below 10^18, so the product fits in 64 bits.
    us = whole.size() > 12 ? UINT64_MAX : std::stoull(whole) * 1000000 + std::stoull(frac);
    return true;
}

std::string seconds_text(uint64_t us)
{
    // The reverse of microseconds, with trailing zeros dropped: 1500000 gives "1.5" and 250 gives
    // "0.00025".
    std::string s = std::to_string(us / 1000000);
    if (us % 1000000) {
        char b[16];
        snprintf(b, sizeof b, "%06llu", (unsigned long long)(us % 1000000));
        std::string f = b;
        s += "." + f.substr(0, f.find_last_not_of('0') + 1);
    }
    return s;
}

} // namespace

uint64_t seconds_value(const Tool &tool, const char *option, const char *text, uint64_t min_us, uint64_t max_us)
{
    uint64_t us = 0;
    // The sign is skipped before parsing, so "-1" is reported as out of range rather than as not a
    // number.
    bool negative = text[0] == '-';
    if (!microseconds(text + (negative ? 1 : 0), us))
        usage_error(tool, std::string(option) + ": " + quoted(text) +
                              " is not a number of seconds (such as 2 or 0.5, at most six decimals)");
    if (negative || us < min_us || us > max_us)
        out_of_range(tool, option, text, seconds_text(min_us), seconds_text(max_us));
    return us;
}

bool written(const Tool &tool, FILE *f, const std::string &what, bool close)
{
    // An error set on an earlier write counts even when the final flush succeeds; it is reported
    // as EIO.
    const bool failed_before = ferror(f);
    errno = 0;
    const int err = (close ? fclose(f) : fflush(f)) != 0 ? (errno ? errno : EIO) : failed_before ? EIO : 0;
    if (err)
        fprintf(stderr, "%s: %s: cannot write: %s\n", tool.name, printable(what).c_str(), strerror(err));
    return !err;
}

int parse(const Tool &tool, int argc, char **argv)
{
    int i = 1;
    while (i < argc) {
        std::string a = argv[i];
        if (a == "--") {
            i++;
            break;
        }
        // A lone "-" is too short to be an option, so it counts as an operand.
        if (a.size() < 2 || a[0] != '-')
            break;  // the first operand: what follows belongs to it
        if (a == "--help" || a == "-h") {
            print_help(tool);
            exit(written(tool, stdout, "standard output") ? 0 : kExitUsage);
        }
        if (a == "--version") {
            printf("%s (lumbrel) %s\n", tool.name, ZELKOS_VERSION);
            exit(written(tool, stdout, "standard output") ? 0 : kExitUsage);
        }
        // "--name=value" as well as "--name value".
        std::string name = a;
        const char *inline_value = nullptr;
        size_t eq = a.find('=');
        // Only long options split at '='. For "--root=/x", name is "--root" and the value points
        // into argv just past the '='; "-o=x" is looked up whole.
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            inline_value = argv[i] + eq + 1;
        }
        const Option *opt = nullptr;
        // There is no break, so a later table entry with the same spelling wins.
        for (auto &o : tool.options)
            if (name == o.name || (o.alias && name == o.alias))
                opt = &o;
        // Reached by "--help=x" or "--version=x", whose bare name is not in the table.
        if (!opt && (name == "--help" || name == "--version"))
            usage_error(tool, name + " takes no value");
        if (!opt)
            usage_error(tool, "unknown option " + quoted(name.c_str()));
        if (!opt->arg) {
            if (inline_value)
                usage_error(tool, name + " takes no value");
            opt->set(nullptr);
            i++;
            continue;
        }
        if (inline_value) {
            opt->set(inline_value);
            i++;
            continue;
        }
        if (i + 1 >= argc)
            usage_error(tool, name + " needs a value (" + opt->arg + ")");
        opt->set(argv[i + 1]);
        i += 2;
    }
    // This is the index of the first operand, or argc when there is none.
    return i;
}

} // namespace zelkos::cli
