// zelkos-run IMAGE [ARGS...]: runs a zelkos program on the stand-in and
// exits with its status.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "emu/calls.hpp"
#include "emu/gdbstub.hpp"
#include "emu/process.hpp"
#include "tools/cli.hpp"

using namespace zelkos;

namespace {

// Exit statuses of the stand-in itself, apart from the guest's 0..255.
constexpr int kExitLimit = 124, kExitError = cli::kExitUsage, kExitRefused = 126, kExitHalted = 135,
              kExitFault = 139;

// A file named on the command line, opened before anything runs so that a
// bad path is a usage error and not a lost result.
FILE *open_output(const cli::Tool &tool, const char *option, const char *path)
{
    FILE *f = fopen(path, "we");
    if (!f)
        cli::usage_error(tool, std::string(option) + " " + path + ": cannot open: " + strerror(errno));
    return f;
}

std::string json_string(const std::string &s)
{
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // Reports can carry names read from the file: keep the line
            // valid JSON whatever bytes they hold.
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += char(c);
        }
    }
    return o + "\"";
}

std::string json_number(std::optional<uint64_t> v) { return v ? std::to_string(*v) : "null"; }

// The kind of a fault is the report's own first words: "page fault",
// "kernel fault", "divide error", "invalid instruction", ...
std::string fault_kind(const std::string &report)
{
    size_t end = report.size();
    for (const char *stop : {": ", " (", " at eip"})
        end = std::min(end, report.find(stop));
    return report.substr(0, end);
}

// One line of JSON for scripts: how the run ended, without guessing from
// the status.
struct Ending {
    const char *end = "error";  // exit, fault, limit, halt, refused, error
    int exit_code = kExitError;
    std::optional<uint64_t> status, address, eip;
    std::string kind, report;
};

// Returns false when the line could not be written: a result file that
// could not be written is a failure of the stand-in, not lost in silence.
bool write_outcome(const cli::Tool &tool, FILE *f, const std::string &path, const Ending &e)
{
    if (!f)
        return true;
    fprintf(f, "{\"end\": \"%s\", \"exit_code\": %d, \"status\": %s, \"kind\": %s, \"address\": %s, \"eip\": %s, "
               "\"report\": %s}\n",
            e.end, e.exit_code, json_number(e.status).c_str(), e.kind.empty() ? "null" : json_string(e.kind).c_str(),
            json_number(e.address).c_str(), json_number(e.eip).c_str(), json_string(e.report).c_str());
    return cli::written(tool, f, "--outcome " + path, true);
}

Ending ending_of(const Outcome &o)
{
    Ending e;
    e.report = o.report;
    e.eip = o.eip;
    switch (o.kind) {
    case Outcome::Exited:
        e.end = "exit";
        e.exit_code = o.status;
        e.status = uint64_t(o.status);
        break;
    case Outcome::Fault:
        e.end = "fault";
        e.exit_code = kExitFault;
        e.kind = fault_kind(o.report);
        // Only memory faults have an address; a CPU exception has none.
        if (e.kind == "page fault" || e.kind == "kernel fault")
            e.address = o.address;
        break;
    case Outcome::Limit:
        e.end = "limit";
        e.exit_code = kExitLimit;
        e.kind = o.report.rfind("instruction", 0) == 0 ? "instructions" : "time";
        break;
    case Outcome::Halted:
        e.end = "halt";
        e.exit_code = kExitHalted;
        break;
    default:
        e.end = "error";
        e.exit_code = kExitError;
        e.eip.reset();
        break;
    }
    return e;
}

} // namespace

int main(int argc, char **argv)
{
    ProcessOptions opt;
    std::string console = "auto";
    bool stats = false;
    std::optional<uint64_t> tsc;
    FILE *outcome = nullptr;
    std::string outcome_path, trace_path;
    std::optional<std::string> gdb;
    cli::Tool tool{"zelkos-run", "[options] IMAGE [ARGS...]",
                   "Runs a static ELF32 i386 zelkos program on the stand-in and exits with its status.", {}};
    tool.options = {
        {"--root", "DIR", "the guest's file-system root (default: .)",
         [&](const char *v) {
             int fd = ::open(v, O_PATH | O_DIRECTORY | O_CLOEXEC);
             if (fd < 0)
                 cli::usage_error(tool, std::string("--root ") + v + ": cannot open: " + strerror(errno));
             ::close(fd);
             opt.root = v;
         }},
        {"--trace", nullptr, "print each kernel call on stderr", [&](const char *) {
             if (!opt.trace)
                 opt.trace = stderr;
         }},
        {"--trace-file", "FILE", "print each kernel call to FILE instead",
         [&](const char *v) {
             if (opt.trace && opt.trace != stderr)
                 fclose(opt.trace);
             opt.trace = open_output(tool, "--trace-file", v);
             trace_path = v;
         },
         "-o"},
        {"--strsize", "N", "bytes of a buffer shown by --trace (default 16)",
         [&](const char *v) { opt.trace_strsize = unsigned(cli::unsigned_value(tool, "--strsize", v, 0, 1u << 20)); }},
        {"--console", "MODE", "raw, ansi or auto (default: ansi on a terminal)",
         [&](const char *v) {
             console = v;
             if (console != "raw" && console != "ansi" && console != "auto")
                 cli::usage_error(tool, "--console: unknown mode '" + console + "' (raw, ansi or auto)");
         }},
        {"--refuse-guards", "N", "answer call 101 with N instead of installing guards",
         [&](const char *v) {
             opt.guards_answer = int32_t(cli::signed_value(tool, "--refuse-guards", v, INT32_MIN, INT32_MAX));
         }},
        {"--tsc", "VALUE", "fix what rdtsc returns",
         [&](const char *v) { tsc = cli::unsigned_value(tool, "--tsc", v, 0, UINT64_MAX); }},
        {"--max-insns", "N", "stop the guest before its instruction N+1",
         [&](const char *v) { opt.limits.instructions = cli::unsigned_value(tool, "--max-insns", v, 1, UINT64_MAX); }},
        {"--timeout", "SECONDS", "stop the guest after this much time (such as 2 or 0.5)",
         [&](const char *v) {
             // The engine counts microseconds in 64 bits; a year is plenty.
             opt.limits.timeout_us = cli::seconds_value(tool, "--timeout", v, 1, 366ull * 24 * 3600 * 1000000);
         }},
        {"--stats", nullptr, "print instructions and kernel calls at the end", [&](const char *) { stats = true; }},
        {"--outcome", "FILE", "write how the run ended to FILE, as one line of JSON",
         [&](const char *v) {
             if (outcome)
                 fclose(outcome);
             outcome = open_output(tool, "--outcome", v);
             outcome_path = v;
         }},
        {"--engine", "KIND", "emulator (default) or native: the guest's code on the host processor",
         [&](const char *v) {
             auto kind = engine_kind(v);
             if (!kind)
                 cli::usage_error(tool, std::string("--engine: unknown engine '") + v + "' (emulator or native)");
             opt.engine = *kind;
         }},
        {"--gdb", "[HOST:]PORT", "wait for gdb at this address (HOST: 127.0.0.1; port 0: any free port)",
         [&](const char *v) {
             if (!gdb_address(v))
                 cli::usage_error(tool, "--gdb: '" + cli::printable(v) + "' is not [HOST:]PORT (PORT 0 to 65535)");
             gdb = v;
         }},
    };
    int i = cli::parse(tool, argc, argv);
    if (i >= argc)
        cli::usage_error(tool, "no IMAGE given");
    // The stub drives the emulator's own stepping, breakpoints and watches.
    if (gdb && opt.engine != EngineKind::Emulator)
        cli::usage_error(tool, "--gdb needs --engine emulator");
    if (console == "raw") opt.console = ConsoleMode::Raw;
    else if (console == "ansi") opt.console = ConsoleMode::Ansi;
    else opt.console = isatty(1) ? ConsoleMode::Ansi : ConsoleMode::Raw;

    const std::string shown = cli::printable(argv[i]);
    Image img;
    try {
        img = read_image(argv[i]);
    } catch (const ImageError &e) {
        fprintf(stderr, "zelkos-run: %s: %s\n", shown.c_str(), e.what());
        return write_outcome(tool, outcome, outcome_path, {"refused", kExitRefused, {}, {}, {}, {}, e.what()})
                   ? kExitRefused
                   : kExitError;
    }
    // Neither is needed to run: say what was left out, and go on.
    if (!img.sections_ignored.empty())
        fprintf(stderr, "zelkos-run: %s: section table ignored: %s\n", shown.c_str(), img.sections_ignored.c_str());
    if (!img.symbols_ignored.empty())
        fprintf(stderr, "zelkos-run: %s: symbols ignored: %s\n", shown.c_str(), img.symbols_ignored.c_str());
    Ending end;
    try {
        Process p(std::move(img), opt);
        p.kernel().files().use_host_stdin();
        p.set_tsc(tsc);
        if (stats)
            p.engine().count_instructions();
        std::vector<std::string> args(argv + i, argv + argc);
        Outcome o = gdb ? run_under_gdb(p, args, *gdb) : p.run(args);
        p.kernel().console().finish();
        if (stats)
            fprintf(stderr, "zelkos-run: %llu instructions, %zu kernel calls\n",
                    (unsigned long long)p.engine().instructions(), p.kernel().log().size());
        end = ending_of(o);
    } catch (const std::exception &e) {
        end.report = e.what();
    }
    if (strcmp(end.end, "exit") != 0)
        fprintf(stderr, "zelkos-run: %s\n", end.report.c_str());
    if (opt.trace && opt.trace != stderr && !cli::written(tool, opt.trace, "--trace-file " + trace_path, true))
        end.exit_code = kExitError;
    if (!write_outcome(tool, outcome, outcome_path, end))
        return kExitError;
    return end.exit_code;
}
