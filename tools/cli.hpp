// The command-line convention both tools share: options come from one table
// (which also writes --help), numbers are parsed strictly, and a usage error
// is one line naming what is wrong, a hint to --help, and status 125.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkos::cli {

constexpr int kExitUsage = 125;

struct Option {
    const char *name;   // "--root"; a second spelling may follow in `alias`
    const char *arg;    // "DIR", or nullptr for a flag
    const char *help;
    std::function<void(const char *value)> set;  // value is nullptr for a flag
    const char *alias = nullptr;                 // "-o"
};

struct Tool {
    const char *name;      // "zelkos-run"
    const char *synopsis;  // "[options] IMAGE [ARGS...]"
    const char *about;     // one line on what the tool does
    std::vector<Option> options;
};

// Parses the options in front of the first operand (or after "--") and
// returns the index of that operand. --help and --version are answered here
// and end the process with status 0.
int parse(const Tool &tool, int argc, char **argv);

// Flushes f, or closes it: false, with "NAME: WHAT: cannot write: REASON"
// on stderr, when what the tool wrote there did not all go out (a full
// disk, a closed pipe). A tool whose output is its answer fails then.
bool written(const Tool &tool, FILE *f, const std::string &what, bool close = false);

// Ends the process with a usage error: "NAME: WHY", a hint, status 125.
[[noreturn]] void usage_error(const Tool &tool, const std::string &why);

// Text from a file or the command line, safe for a terminal: control bytes
// are shown as \xNN.
std::string printable(std::string_view text);

// Strict numbers: the whole text, decimal or 0x hexadecimal, no sign, no
// spaces, within [min, max]. `option` names the option in the message.
uint64_t unsigned_value(const Tool &tool, const char *option, const char *text, uint64_t min, uint64_t max);
// The same with an optional leading '-'.
int64_t signed_value(const Tool &tool, const char *option, const char *text, int64_t min, int64_t max);
// Seconds as a decimal with at most six places ("2", "0.25"), in
// microseconds, within [min_us, max_us].
uint64_t seconds_value(const Tool &tool, const char *option, const char *text, uint64_t min_us, uint64_t max_us);

} // namespace zelkos::cli
