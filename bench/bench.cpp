// zelkos-bench: the guest cost of the runtime's paths (instructions and
// kernel calls, deterministic), and the stand-in against QEMU user mode
// (wall time). Prints one table and writes build/bench.json.
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "emu/calls.hpp"
#include "emu/session.hpp"

using namespace zelkos;
namespace fs = std::filesystem;

namespace {

// Measures the runtime in three ways and reports the results. guest_costs runs each path in a
// fresh Bench session and uses cost to record the guest instructions and kernel calls per
// operation. stand_in_vs_qemu and engine_rows time whole commands as child processes, taking
// medians over several runs, and also time the harness itself. Every result goes into the
// file-wide g_rows and g_pairs, which report reads at the end to print the tables and write
// bench.json, so main must call it after every measuring step. The path of each binary and of the
// JSON is built from kBuild.
const std::string kBuild = ZELKOS_BUILD_DIR;

struct Row {
    std::string group, path, unit;
    Row(std::string g, std::string p, std::string u) : group(std::move(g)), path(std::move(p)), unit(std::move(u)) {}
    double insns = 0;                 // per operation
    // A map ordered by call number, so calls_text and the JSON list calls in that order.
    std::map<int, double> calls;      // kernel calls per operation, by number
    double value = 0;                 // for timing rows
    std::string note;
};

// Rows are kept in the order they were measured, and report prints and writes them in that order.
std::vector<Row> g_rows;

// One row of the side-by-side table: the same work under both.
struct Pair {
    std::string what, unit;
    // amount and ratio_text turn a negative value into an empty cell, so an unmeasured side prints
    // blank.
    double ours = -1, theirs = -1;  // -1: not measured
};
std::vector<Pair> g_pairs;

// The benchmark takes about half a minute: say what it is doing, on
// stderr so that the table on stdout stays clean.
void progress(const std::string &what) { fprintf(stderr, "zelkos-bench: %s\n", what.c_str()); }

[[noreturn]] void die(const std::string &why)
{
    fprintf(stderr, "zelkos-bench: %s\n", why.c_str());
    exit(1);
}

// One fresh runtime process, called by symbol name; any failure ends the
// benchmark, which measures only paths that work.
class Bench {
public:
    // Each Bench owns one Session on the shared image, with root as the guest's file root.
    // count_instructions is called before any measured call, because cost reads instructions() as
    // a difference.
    explicit Bench(std::shared_ptr<const Image> img, const std::string &root = ".") : s_(std::move(img), options(root))
    {
        s_.process().machine().count_instructions();
    }

    // alloc and str place bytes in the session's scratch memory and return their guest address; an
    // empty optional ends the run through must.
    uint32_t alloc(uint32_t n, char fill = 0) { return must(s_.alloc(n, uint8_t(fill)), "scratch"); }
    uint32_t str(const std::string &text) { return must(s_.str(text), "scratch"); }
    // Reads one 32-bit word at a guest address. guest_costs uses it to load the value held in the
    // guest variable stdout rather than the variable's address.
    uint32_t read32(uint32_t addr)
    {
        uint32_t v = 0;
        s_.read(addr, &v, 4);
        return v;
    }
    uint32_t sym(const std::string &name) { return must(s_.symbol(name), "symbol " + name); }
    // Looks fn up by name, passes args as 32-bit words and returns eax; any ending other than a
    // return stops the benchmark with the outcome's report.
    uint32_t call(const std::string &fn, std::vector<uint32_t> args)
    {
        CallOutcome o = s_.call(sym(fn), args);
        if (!o.returned())
            die(fn + " did not return: " + o.outcome.report);
        return o.eax;
    }
    Process &process() { return s_.process(); }

private:
    static ProcessOptions options(const std::string &root)
    {
        ProcessOptions o;
        o.root = root;
        return o;
    }
    static uint32_t must(std::optional<uint32_t> v, const std::string &what)
    {
        if (!v)
            die("no " + what);
        return *v;
    }
    Session s_;
};

// Guest cost of `ops` operations performed by fn.
void cost(Bench &s, const std::string &group, const std::string &path, const std::string &unit, int ops,
          const std::function<void()> &fn)
{
    // Both counters are read before fn and again after it: instructions as a difference, and
    // kernel calls as the log entries appended since c0. Each appended entry adds 1/ops to its
    // number, so 100 operations that together make 25 calls of one number give 0.25 for it.
    uint64_t i0 = s.process().machine().instructions();
    size_t c0 = s.process().kernel().log().size();
    fn();
    Row r{group, path, unit};
    r.insns = double(s.process().machine().instructions() - i0) / ops;
    auto &log = s.process().kernel().log();
    for (size_t i = c0; i < log.size(); i++)
        r.calls[log[i].nr] += 1.0 / ops;
    g_rows.push_back(r);
}

void guest_costs(const std::shared_ptr<const Image> &rt, const std::string &root)
{
    // lumbrel runs as a whole Process rather than in a Bench, once with default options and once
    // with guards_answer set to -1. An answer of 0 leaves the option untouched. The row counts
    // every instruction and kernel call from entry to exit.
    for (int answer : {0, -1}) {
        ProcessOptions o;
        if (answer)
            o.guards_answer = answer;
        Process p(read_image(kBuild + "/lumbrel"), o);
        p.machine().count_instructions();
        Outcome out = p.run({"lumbrel"});
        if (out.kind != Outcome::Exited)
            die("lumbrel: " + out.report);
        Row r{"command", "lumbrel, entry to exit, kernel answers " + std::to_string(answer), "run"};
        r.insns = double(p.machine().instructions());
        for (auto &c : p.kernel().log())
            r.calls[c.nr] += 1;
        g_rows.push_back(r);
    }

    // The 4096 'a' bytes serve below as a 4 KiB payload and as a haystack.
    const std::string text4k(4096, 'a');
    {
        Bench s(rt);
        // out is the value held in the guest variable stdout, not its address, because fputs takes
        // the stream itself.
        uint32_t hello = s.str("Hello, world"), out = s.read32(s.sym("stdout"));
        cost(s, "output", "puts(\"Hello, world\")", "call", 1, [&] { s.call("puts", {hello}); });
        cost(s, "output", "fputs(\"Hello, world\", stdout)", "call", 1, [&] { s.call("fputs", {hello, out}); });
        uint32_t fmt = s.str("%d %s\n"), abc = s.str("abc");
        cost(s, "output", "printf(\"%d %s\\n\", 42, \"abc\")", "call", 1,
             [&] { s.call("printf", {fmt, 42, abc}); });
        // buf has 8192 bytes so the 4 KiB %s case below fits; the first snprintf is limited to 64.
        uint32_t buf = s.alloc(8192), mixed = s.str("%d:%x [%-6s] %c%%");
        cost(s, "output", "snprintf(64, \"%d:%x [%-6s] %c%%\")", "call", 1,
             [&] { s.call("snprintf", {buf, 64, mixed, uint32_t(-1234), 0xBEEF, abc, 'z'}); });
        uint32_t pct = s.str("%s"), big = s.str(text4k);
        cost(s, "output", "snprintf(8192, \"%s\", 4 KiB)", "call", 1,
             [&] { s.call("snprintf", {buf, 8192, pct, big}); });
    }
    {
        // This session is rooted at the temporary directory, where main wrote tokens.txt.
        Bench s(rt, root);
        uint32_t in = s.str("  -42 17 abc"), fmt = s.str("%d %d %s"), a = s.alloc(4), b = s.alloc(4),
                 w = s.alloc(16);
        cost(s, "input", "sscanf(\"  -42 17 abc\", \"%d %d %s\")", "call", 1,
             [&] { s.call("sscanf", {in, fmt, a, b, w}); });
        // A zero FILE pointer from fopen means the open failed.
        uint32_t f = s.call("fopen", {s.str("tokens.txt"), s.str("r")});
        if (!f)
            die("fopen tokens.txt failed");
        uint32_t d = s.str("%d");
        // a is reused as the int destination. Only 100 tokens are read from the 120 that main
        // wrote, so no read reaches the end of the file.
        cost(s, "input", "fscanf(f, \"%d\") per token from a file", "token", 100,
             [&] { for (int i = 0; i < 100; i++) s.call("fscanf", {f, d, a}); });
    }
    {
        Bench s(rt);
        uint32_t end = s.alloc(4);
        std::vector<std::pair<std::string, std::string>> texts = {
            {"\"3.14159\"", "3.14159"},
            {"\"6.02214076e23\"", "6.02214076e23"},
            {"\"0x1.8p1\"", "0x1.8p1"},
            {"1 and 2000 zeros (worst case)", "1" + std::string(2000, '0')},
            {"\"1e-5000\" (worst case)", "1e-5000"},
            {"2000-digit fraction (worst case)", "0." + std::string(2000, '7')},
        };
        // Each text is costed under both strtod and strtold, giving two rows per label; end
        // receives the end pointer.
        for (auto &[label, text] : texts) {
            uint32_t t = s.str(text);
            for (const char *fn : {"strtod", "strtold"})
                cost(s, "numbers", std::string(fn) + " " + label, "call", 1,
                     [&] { s.call(fn, {t, end}); });
        }
        // 4000000000 is larger than INT32_MAX but fits in 32 unsigned bits.
        uint32_t u = s.str("4000000000");
        cost(s, "numbers", "strtoul of a 10-digit number", "call", 1, [&] { s.call("strtoul", {u, end, 10}); });
    }
    {
        Bench s(rt);
        // The loop counts match the ops argument, so the rows are per call. Nothing is freed, so
        // each call runs on a heap that still holds the earlier blocks.
        cost(s, "memory", "malloc(32)", "call", 100, [&] { for (int i = 0; i < 100; i++) s.call("malloc", {32}); });
        cost(s, "memory", "calloc(1, 4096)", "call", 10, [&] { for (int i = 0; i < 10; i++) s.call("calloc", {1, 4096}); });
        uint32_t p = s.call("malloc", {64});
        // n takes 128, 256, ..., 65536, which is ten calls, matching the 10 passed as ops. p is
        // updated each time so the next realloc gets the block the last one returned.
        cost(s, "memory", "realloc doubling from 64 bytes to 64 KiB", "call", 10, [&] {
            for (uint32_t n = 128; n <= 65536; n *= 2)
                p = s.call("realloc", {p, n});
        });
    }
    {
        Bench s(rt);
        // Both blocks are filled with 'a', and the strings are equal copies of text4k. So strcmp
        // scans all 4096 bytes, and strstr, whose needle ends in 'b', finds no match.
        uint32_t a = s.alloc(4096, 'a'), b = s.alloc(4096, 'a');
        uint32_t sa = s.str(text4k), sb = s.str(text4k), needle = s.str("aaaab");
        cost(s, "blocks", "memset 4 KiB", "call", 1, [&] { s.call("memset", {a, 0x5A, 4096}); });
        cost(s, "blocks", "memset 15 bytes", "call", 1, [&] { s.call("memset", {a, 1, 15}); });
        cost(s, "blocks", "memset 16 bytes", "call", 1, [&] { s.call("memset", {a, 1, 16}); });
        cost(s, "blocks", "memcpy 4 KiB", "call", 1, [&] { s.call("memcpy", {a, b, 4096}); });
        // The destination lies 16 bytes above the source and the length is 4000, so the ranges
        // overlap and the move ends at offset 4016, inside the 4096-byte block.
        cost(s, "blocks", "memmove 4 KiB, overlapping upward", "call", 1, [&] { s.call("memmove", {a + 16, a, 4000}); });
        cost(s, "blocks", "strlen 4 KiB", "call", 1, [&] { s.call("strlen", {sa}); });
        cost(s, "blocks", "strcmp 4 KiB equal", "call", 1, [&] { s.call("strcmp", {sa, sb}); });
        cost(s, "blocks", "strstr \"aaaab\" in 4 KiB of \"a\"", "call", 1, [&] { s.call("strstr", {sa, needle}); });
    }
    {
        Bench s(rt, root);
        uint32_t f = s.call("fopen", {s.str("deferred.out"), s.str("w")});
        if (!f)
            die("fopen deferred.out failed");
        uint32_t piece = s.str(std::string(64, 'z'));
        // 1024 × 64 = 65536 bytes are written, and fclose runs inside the measured function, so
        // the row counts the close as well as the writes.
        cost(s, "files", "64 KiB deferred file: 1024 fputs of 64 bytes, then fclose", "file", 1, [&] {
            for (int i = 0; i < 1024; i++)
                s.call("fputs", {piece, f});
            s.call("fclose", {f});
        });
        // The host file under root must then hold exactly 65536 bytes; any other size stops the
        // benchmark.
        if (fs::file_size(fs::path(root) / "deferred.out") != 65536)
            die("the deferred file was not stored whole");
    }
}

// Median wall and CPU (user + system) time of running argv, in ms.
struct Times {
    double wall = -1, cpu = -1;
};

// Forks argv runs times with the child's stdout sent to /dev/null. Wall time spans from fork to
// reap, and CPU time comes from the child's rusage from wait4. A child that does not exit
// normally, or exits with 127 (what it does when execvp fails), makes the whole call return
// Times{} with both fields at -1. The median is the element at size/2 after sorting: index 20 of
// 41, index 1 of 3.
Times run_times(const std::vector<std::string> &argv, int runs)
{
    std::vector<double> wall, cpu;
    for (int i = 0; i < runs; i++) {
        auto t0 = std::chrono::steady_clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            std::vector<char *> a;
            for (auto &s : argv)
                a.push_back(const_cast<char *>(s.c_str()));
            a.push_back(nullptr);
            execvp(a[0], a.data());
            _exit(127);
        }
        int status = 0;
        rusage ru{};
        wait4(pid, &status, 0, &ru);
        if (!WIFEXITED(status) || WEXITSTATUS(status) == 127)
            return {};
        wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        // Seconds are multiplied by 1000 and microseconds divided by 1000: 1 s plus 250000 us
        // gives 1250 ms.
        cpu.push_back((ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
                      (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

void timing(const std::string &path, const std::string &unit, double v, const std::string &note = "")
{
    Row r{"stand-in", path, unit};
    r.value = v;
    r.note = note;
    g_rows.push_back(r);
}

// Without qemu, the qemu side is recorded as -1 with a note and no ratio row is made, so the
// table's qemu and ratio cells print empty.
void compare(const std::string &what, const std::vector<std::string> &ours,
             const std::vector<std::string> &theirs, bool qemu, int runs)
{
    progress(what + ": " + std::to_string(runs) + " runs under zelkos-run" + (qemu ? " and qemu-i386" : ""));
    Times a = run_times(ours, runs);
    timing(what + " under zelkos-run, wall", "ms", a.wall);
    timing(what + " under zelkos-run, CPU", "ms", a.cpu);
    if (!qemu) {
        timing(what + " under qemu-i386", "ms", -1, "qemu-i386 not installed");
        g_pairs.push_back({what + " (wall)", "ms", a.wall, -1});
        g_pairs.push_back({what + " (CPU)", "ms", a.cpu, -1});
        return;
    }
    Times b = run_times(theirs, runs);
    timing(what + " under qemu-i386, wall", "ms", b.wall);
    timing(what + " under qemu-i386, CPU", "ms", b.cpu);
    timing(what + ": zelkos-run / qemu-i386, wall", "ratio", a.wall / b.wall, "zelkos-run's time over qemu-i386's");
    g_pairs.push_back({what + " (wall)", "ms", a.wall, b.wall});
    g_pairs.push_back({what + " (CPU)", "ms", a.cpu, b.cpu});
}

void stand_in_vs_qemu(const std::shared_ptr<const Image> &rt)
{
    // qemu counts as installed when the shell finds qemu-i386 on PATH.
    bool qemu = system("command -v qemu-i386 >/dev/null 2>&1") == 0;
    // Each comparison runs ours in one batch and theirs in a second batch, with 41 runs for the
    // short program and 3 for the long loop.
    compare("whole short run (lumbrel; hello-linux)", {kBuild + "/zelkos-run", kBuild + "/lumbrel"},
            {"qemu-i386", kBuild + "/bench/hello-linux"}, qemu, 41);
    compare("10^8-step LCG loop", {kBuild + "/zelkos-run", kBuild + "/bench/loop-zelkos"},
            {"qemu-i386", kBuild + "/bench/loop-linux"}, qemu, 3);

    // The harness's own speed: what decides how long the test suite takes.
    progress("harness calls and image loads");
    {
        // A single Bench serves all 20000 calls, so only the per-call path is timed. The rate is
        // calls over elapsed seconds: 20000 calls in 0.5 s give 40 000 calls/s.
        Bench s(rt);
        const int n = 20000;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; i++)
            s.call("abs", {uint32_t(-i)});
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        timing("harness: guest function calls", "calls/s", n / secs);
        g_pairs.push_back({"harness: guest function calls", "calls/s", n / secs, -1});
    }
    {
        const int n = 200;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; i++) {
            // A new Bench each round, so every round includes building a Session from the image
            // already read, plus one call.
            Bench s(rt);
            s.call("abs", {1});
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        timing("harness: fresh image loads (with one call)", "loads/s", n / secs);
        g_pairs.push_back({"harness: fresh image loads, each with one call", "loads/s", n / secs, -1});
    }
}

// Median wall times of two commands run by turns, and the median of the
// ratios of each pair: the machine's load changes from run to run, and a
// pair sees the same load.
struct Paired {
    double a = -1, b = -1, ratio = -1;
};

// Runs a, then b, once per round, so each round's ratio compares two runs that saw about the same
// load. Any failed run returns Paired{} with -1 everywhere. Each list is sorted on its own and the
// element at runs/2 is taken, so a, b and ratio may come from different rounds; with 7 runs that
// is index 3.
Paired paired(const std::vector<std::string> &a, const std::vector<std::string> &b, int runs)
{
    std::vector<double> ta, tb, r;
    for (int i = 0; i < runs; i++) {
        Times x = run_times(a, 1), y = run_times(b, 1);
        if (x.wall < 0 || y.wall < 0)
            return {};
        ta.push_back(x.wall);
        tb.push_back(y.wall);
        r.push_back(x.wall / y.wall);
    }
    for (auto *v : {&ta, &tb, &r})
        std::sort(v->begin(), v->end());
    return {ta[runs / 2], tb[runs / 2], r[runs / 2]};
}

// The native engine beside the emulator, QEMU user mode and the host
// itself running the same i386 program (it has the Linux exit call).
void engine_rows()
{
    const bool qemu = system("command -v qemu-i386 >/dev/null 2>&1") == 0;
    auto engine_timing = [](const std::string &path, const std::string &unit, double v, const std::string &note = "") {
        timing(path, unit, v, note);
        g_rows.back().group = "engines";
    };
    const std::string run = kBuild + "/zelkos-run";
    // Builds "zelkos-run --engine E" followed by the image path under kBuild.
    auto on = [&](const char *engine, const std::string &image) {
        return std::vector<std::string>{run, "--engine", engine, kBuild + image};
    };
    auto host = [&](const std::string &image) { return std::vector<std::string>{kBuild + image}; };
    auto qemu_run = [&](const std::string &image) { return std::vector<std::string>{"qemu-i386", kBuild + image}; };

    // Each loop names an image for zelkos-run, one for Linux, and the notes printed beside the
    // host ratio and the qemu ratio.
    struct Loop {
        const char *what, *zelkos, *on_linux, *host_note, *qemu_note;
    } loops[] = {
        {"10^8-step LCG loop with a store per step", "/bench/loop-zelkos", "/bench/loop-linux",
         "paired runs; goal: at most 1.5", "paired runs; goal: at most 0.6"},
        {"10^7-step x87 loop (divisions, an 80-bit store per step)", "/bench/x87-zelkos", "/bench/x87-linux",
         "paired runs", "paired runs"},
    };
    for (auto &l : loops) {
        const std::string w = l.what;
        progress(w + ": native engine, the host" + (qemu ? ", qemu-i386" : "") + " and the emulator");
        // Seven paired rounds against the host running the Linux build directly.
        Paired h = paired(on("native", l.zelkos), host(l.on_linux), 7);
        engine_timing(w + ": native engine, wall", "ms", h.a);
        engine_timing(w + ": the host running it, wall", "ms", h.b);
        engine_timing(w + ": native engine / host, wall", "ratio", h.ratio, l.host_note);
        if (qemu) {
            Paired q = paired(on("native", l.zelkos), qemu_run(l.on_linux), 7);
            engine_timing(w + ": qemu-i386, wall", "ms", q.b);
            engine_timing(w + ": native engine / qemu-i386, wall", "ratio", q.ratio, l.qemu_note);
        }
        // The emulator gets 3 unpaired runs, and only its wall time is kept.
        engine_timing(w + ": emulator engine, wall", "ms", run_times(on("emulator", l.zelkos), 3).wall);
    }
    progress("engines: whole short runs and kernel calls");
    if (qemu) {
        Paired s = paired(on("native", "/lumbrel"), qemu_run("/bench/hello-linux"), 41);
        engine_timing("whole short run: lumbrel on the native engine, wall", "ms", s.a);
        engine_timing("whole short run: native engine / qemu-i386 (hello-linux), wall", "ratio", s.ratio,
               "paired runs; goal: at most 1.0");
    }
    // The cost of one kernel call: a run of 10^5 calls less a run of none.
    for (const char *engine : {"emulator", "native"}) {
        // calls takes the median of 5 runs and none the median of 21. Their difference in ms,
        // times 1000 and divided by 100000, gives microseconds per call: 250 ms against 50 ms
        // gives 2 us.
        double calls = run_times(on(engine, "/bench/calls-zelkos"), 5).wall;
        double none = run_times(on(engine, "/lumbrel"), 21).wall;
        engine_timing(std::string("kernel call round trip, ") + engine + " engine", "us", (calls - none) * 1000 / 100000);
    }
}

// "2 write, 1 _exit": kernel calls per operation, by name.
std::string calls_text(const std::map<int, double> &calls)
{
    std::string s;
    for (auto &[nr, n] : calls) {
        const CallInfo *info = find_call(nr);
        char b[80];
        snprintf(b, sizeof b, "%s%g %s", s.empty() ? "" : ", ", n,
                 info ? info->name : ("call " + std::to_string(nr)).c_str());
        s += b;
    }
    return s.empty() ? "0" : s;
}

// "7 215 ms": thousands apart, as README writes them.
std::string amount(double v, const std::string &unit)
{
    // Negative values print as an empty cell. Values of 100 or more are rounded to whole numbers
    // and smaller ones keep three significant digits. A space then goes every three digits left of
    // the point: 7215 gives 7 215, 1234567 gives 1 234 567 and 3.14159 gives 3.14.
    if (v < 0)
        return "";
    char b[32];
    if (v >= 100)
        snprintf(b, sizeof b, "%.0f", v);
    else
        snprintf(b, sizeof b, "%.3g", v);
    std::string digits = b;
    size_t end = digits.find('.');
    if (end == std::string::npos)
        end = digits.size();
    for (size_t i = end; i > 3; i -= 3)
        digits.insert(i - 3, " ");
    return unit.empty() ? digits : digits + " " + unit;
}

// A ratio that says which way it goes, whatever its value.
std::string ratio_text(double ours, double theirs)
{
    // Empty when either side was not measured. Otherwise prints the ratio and which side is faster
    // by how much: 50 against 100 gives "0.50 (zelkos-run 2.0x faster)", and 150 against 100 gives
    // "1.50 (qemu-i386 1.5x faster)".
    if (ours < 0 || theirs <= 0)
        return "";
    double r = ours / theirs;
    char b[64];
    if (r <= 1)
        snprintf(b, sizeof b, "%.2f (zelkos-run %.1fx faster)", r, 1 / r);
    else
        snprintf(b, sizeof b, "%.2f (qemu-i386 %.1fx faster)", r, r);
    return b;
}

// Puts a backslash before each quote and each backslash, the characters that path strings such as
// puts("Hello, world") and "%d %s\n" contain.
std::string json_escape(const std::string &s)
{
    std::string o;
    for (char c : s) {
        if (c == '"' || c == '\\')
            o += '\\';
        o += c;
    }
    return o;
}

void report()
{
    // The two tables README shows, one row per measured path.
    printf("| path | guest instructions | kernel calls |\n|---|---:|---|\n");
    for (auto &r : g_rows)
        if (r.group != "stand-in" && r.group != "engines")
            printf("| %s (per %s) | %s | %s |\n", r.path.c_str(), r.unit.c_str(), amount(r.insns, "").c_str(),
                   calls_text(r.calls).c_str());
    printf("\n| stand-in | zelkos-run | qemu-i386 | ratio |\n|---|---:|---:|---:|\n");
    for (auto &p : g_pairs)
        printf("| %s | %s | %s | %s |\n", p.what.c_str(), amount(p.ours, p.unit).c_str(),
               amount(p.theirs, p.unit).c_str(), ratio_text(p.ours, p.theirs).c_str());
    printf("\nA ratio is zelkos-run's time over qemu-i386's.\n");
    printf("\n| engines | value | note |\n|---|---:|---|\n");
    for (auto &r : g_rows)
        if (r.group == "engines")
            printf("| %s | %s | %s |\n", r.path.c_str(), amount(r.value, r.unit == "ratio" ? "" : r.unit).c_str(),
                   r.note.c_str());
    // The JSON holds every row in order. Timing rows carry value; guest-cost rows carry
    // instructions and calls keyed by their number as a string. Commas go only between items.
    std::ofstream j(kBuild + "/bench.json");
    j << "[\n";
    for (size_t i = 0; i < g_rows.size(); i++) {
        auto &r = g_rows[i];
        j << "  {\"group\": \"" << r.group << "\", \"path\": \"" << json_escape(r.path) << "\", \"unit\": \""
          << r.unit << "\"";
        if (r.group == "stand-in" || r.group == "engines") {
            j << ", \"value\": " << r.value;
        } else {
            j << ", \"instructions\": " << r.insns << ", \"kernel_calls\": {";
            bool first = true;
            for (auto &[nr, n] : r.calls) {
                j << (first ? "" : ", ") << "\"" << nr << "\": " << n;
                first = false;
            }
            j << "}";
        }
        if (!r.note.empty())
            j << ", \"note\": \"" << json_escape(r.note) << "\"";
        j << "}" << (i + 1 < g_rows.size() ? "," : "") << "\n";
    }
    j << "]\n";
    progress("written: " + kBuild + "/bench.json");
}

} // namespace

int main()
{
    auto rt = std::make_shared<const Image>(read_image(kBuild + "/runtime.elf"));
    // A directory named by this process's id, removed before report runs. tokens.txt gets 120
    // numbers, with a line break after every third one, starting with the first.
    fs::path root = fs::temp_directory_path() / ("zelkos-bench-" + std::to_string(getpid()));
    fs::create_directories(root);
    {
        std::ofstream t(root / "tokens.txt");
        for (int i = 0; i < 120; i++)
            t << (i * 7919) % 100000 << (i % 3 ? " " : "\n");
    }
    progress("guest costs of each path");
    guest_costs(rt, root.string());
    stand_in_vs_qemu(rt);
    engine_rows();
    fs::remove_all(root);
    report();
}
