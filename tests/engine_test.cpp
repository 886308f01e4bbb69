// The two engines side by side. The same whole-program scenarios leave the
// same console bytes, kernel calls, values and outcomes on both; privileged
// and system instructions fault on both; and on the native engine nothing
// the guest does reaches the host kernel, whatever instruction it uses and
// even when the stand-in dies under it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "emu/native.hpp"
#include "emu/process.hpp"
#include "harness.hpp"

using namespace zt;
namespace fs = std::filesystem;

extern char **environ;

namespace {

// Everything of a scenario that a guest, a user or a file could show.
struct Transcript {
    Outcome::Kind kind = Outcome::Error;
    int status = -1;
    std::string report;
    std::vector<std::string> console;  // one entry per write
    std::vector<std::string> calls;    // every kernel call, registers and all
    std::string values;                // what the scenario read back
};

std::string hex(uint64_t v)
{
    char b[24];
    snprintf(b, sizeof b, "%llx", (unsigned long long)v);
    return b;
}

std::vector<std::string> calls_of(const std::vector<CallRecord> &log)
{
    std::vector<std::string> out;
    for (auto &c : log)
        out.push_back(std::to_string(c.nr) + " " + hex(c.ebx) + " " + hex(c.ecx) + " " + hex(c.edx) + " " +
                      hex(c.esi) + " " + hex(c.edi) + " " + hex(c.ebp) + " = " + std::to_string(c.result) +
                      (c.scripted ? " scripted" : "") + " [" + c.data + "] [" + c.path + "]");
    return out;
}

Transcript of(const RunResult &r)
{
    return {r.outcome.kind, r.status, r.outcome.report, r.console_writes, calls_of(r.calls), ""};
}

Transcript of(Guest &g, const Outcome &last, std::string values)
{
    return {last.kind, last.status, last.report, g.console_writes(), calls_of(g.calls()), std::move(values)};
}

// A fresh directory for one scenario on one engine.
struct TempRoot {
    explicit TempRoot(const std::string &name)
        : path(fs::temp_directory_path() / ("zelkos-engines-" + std::to_string(getpid()) + "-" + name))
    {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempRoot() { fs::remove_all(path); }
    std::string file(const std::string &name) const
    {
        std::ifstream f(path / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    fs::path path;
};

// Decimal and hexadecimal texts for the number parser, long and short, in
// and out of range, from a fixed seed.
std::vector<std::string> number_texts()
{
    std::vector<std::string> t = {"0",     "-0.0",   "1.5",    "3.14159", "6.02214076e23", "0x1.8p1",   "1e-5000",
                                  "1e5000", "inf",    "-nan",   "  +.5e+3x", "4.9406564584124654e-324",
                                  "1.18973149535723176502e+4932", "0.1", "2.2250738585072014e-308"};
    std::mt19937 rng(15);
    for (int i = 0; i < 300; i++) {
        std::string s = (rng() & 1) ? "-" : "";
        for (unsigned n = 1 + rng() % 25; n--;)
            s += char('0' + rng() % 10);
        if (rng() % 3)
            s += "." + std::to_string(rng());
        if (rng() % 2)
            s += "e" + std::to_string(int(rng() % 700) - 350);
        t.push_back(s);
    }
    return t;
}

struct Scenario {
    const char *name;
    std::function<Transcript(EngineKind)> run;
    // What the emulator's transcript must show, so that agreeing on
    // nothing cannot pass.
    std::function<void(const Transcript &)> check;
};

const Scenario kScenarios[] = {
    {"lumbrel, guards granted",
     [](EngineKind e) { return of(run_image(lumbrel_image(), {.engine = e})); },
     [](const Transcript &t) {
         EXPECT_EQ(t.status, 0);
         EXPECT_EQ(t.console, (std::vector<std::string>{"Requested paging guards: null-page NX and .text/.rodata RO.",
                                                         "\n"}));
     }},
    {"lumbrel, guards refused",
     [](EngineKind e) { return of(run_image(lumbrel_image(), {.guards_answer = -1, .engine = e})); },
     [](const Transcript &t) {
         EXPECT_EQ(t.status, 1);
         EXPECT_EQ(t.calls.size(), 4u);
     }},
    {"entry stack and arguments",
     [](EngineKind e) { return of(run_image(probe_image(), {.args = {"one", "", "three"}, .engine = e})); },
     [](const Transcript &t) { EXPECT_EQ(t.status, 4); }},
    {"a C program over the runtime",
     [](EngineKind e) { return of(run_image(c_program_image(), {.engine = e})); },
     [](const Transcript &t) { EXPECT_EQ(t.status, 7); }},
    {"console records and formatted output",
     [](EngineKind e) {
         Guest g(runtime_image(), ".", e);
         std::string v;
         v += hex(g.call("printf", {g.str("%cXY"), 1, 2, 3})) + " ";
         v += hex(g.call("printf", {g.str("%d %s %lld\n"), -42, g.str("abc"), Arg::i64(-1ll << 40)})) + " ";
         auto last = g.call_full("fprintf", {g.global32("stderr"), g.str("%c"), 0x104, 0x205, 0x306});
         return of(g, last.outcome, v + hex(last.eax));
     },
     [](const Transcript &t) {
         ASSERT_GE(t.console.size(), 2u);
         EXPECT_EQ(t.console[0], bytes("\xff\x01\x02\x03"));
         EXPECT_EQ(t.console.back(), bytes("\xff\x04\x05\x06"));
     }},
    {"file services",
     [](EngineKind e) {
         TempRoot root("files-" + engine_name(e));
         Guest g(runtime_image(), root.path.string(), e);
         const uint32_t w = g.call("fopen", {g.str("/notes.txt"), g.str("w")});
         g.call("fprintf", {w, g.str("%s=%d\n"), g.str("answer"), 42});
         g.call("fputs", {g.str("second line\n"), w});
         g.call("fclose", {w});
         const uint32_t r = g.call("fopen", {g.str("notes.txt"), g.str("r")});
         std::string v;
         for (int i = 0; i < 3; i++)
             v += char(g.call("fgetc", {r}));
         g.call("fseek", {r, -5, 2});
         const uint32_t buf = g.alloc(16);
         v += "|" + hex(g.call("fread", {buf, 1, 16, r})) + "|" + g.read(buf, 5) + "|" + hex(g.call("ftell", {r}));
         auto last = g.call_full("fclose", {r});
         v += "|" + hex(g.call("fopen", {g.str("../../outside"), g.str("r")}));
         return of(g, last.outcome, v + "|" + root.file("notes.txt"));
     },
     [](const Transcript &t) { EXPECT_EQ(t.values, "ans|5|line\n|16|0|answer=42\nsecond line\n"); }},
    {"strtold and strtod, bit for bit",
     [](EngineKind e) {
         Guest g(runtime_image(), ".", e);
         const uint32_t end = g.alloc(4);
         std::string v;
         for (auto &s : number_texts()) {
             const uint32_t p = g.str(s);
             X87 x = g.call_x87("strtold", {p, end});
             v += hex(x.sign_exp) + ":" + hex(x.mantissa) + "+" + hex(g.read32(end) - p) + " ";
             X87 d = g.call_x87("strtod", {p, end});
             v += hex(d.sign_exp) + ":" + hex(d.mantissa) + " ";
         }
         Outcome done;
         done.kind = Outcome::Returned;
         return of(g, done, v);
     },
     [](const Transcript &t) {
         const X87 third = X87::of(1.5L);
         EXPECT_NE(t.values.find("0:0+1 0:0 " /* "0" */), std::string::npos);
         EXPECT_NE(t.values.find(hex(third.sign_exp) + ":" + hex(third.mantissa) + "+3 "), std::string::npos);
     }},
    {"x87 state across a load from the null page before the guards",
     [](EngineKind e) {
         Guest g(probe_image(), ".", e);
         auto r = g.call_full("probe_x87_across", {0, 1, 3});
         return of(g, r.outcome, hex(r.st0.sign_exp) + ":" + hex(r.st0.mantissa));
     },
     [](const Transcript &t) {
         volatile long double a = 1.0L / 3;
         const X87 want = X87::of(a + a * a * 3);
         EXPECT_EQ(t.values, hex(want.sign_exp) + ":" + hex(want.mantissa));
     }},
    {"a fixed time-stamp counter, by rdtsc and rdtscp",
     [](EngineKind e) {
         Guest g(probe_image(), ".", e);
         g.set_tsc(0x1122334455667788ull);
         auto r = g.call_full("probe_rdtsc");
         auto p = g.call_full("probe_rdtscp");
         return of(g, p.outcome, hex(r.edx_eax()) + " " + hex(p.edx_eax()));
     },
     [](const Transcript &t) { EXPECT_EQ(t.values, "1122334455667788 1122334455667788"); }},
    // Code the image never had, each after another instruction in its block,
    // two in a row: every one is answered.
    {"a fixed time-stamp counter in code written at run time",
     [](EngineKind e) {
         Guest g(probe_image(), ".", e);
         g.set_tsc(0x0000000100000002ull);
         const uint32_t slot = g.sym("probe_slot");
         // nop; rdtsc; mov ecx, eax; rdtsc; add eax, ecx; ret
         g.write(slot, "\x90\x0F\x31\x89\xC1\x0F\x31\x01\xC8\xC3");
         auto r = g.call_full("probe_slot");
         // push 7; pop ecx; rdtscp; mov eax, ecx; ret (where nothing ran yet)
         g.write(slot + 32, "\x6A\x07\x59\x0F\x01\xF9\x89\xC8\xC3");
         auto p = g.call_addr(slot + 32, {});
         return of(g, p.outcome, hex(r.edx_eax()) + " " + hex(p.eax));
     },
     [](const Transcript &t) { EXPECT_EQ(t.values, "100000004 0"); }},
};

} // namespace

TEST(Engines, TheSameScenariosLeaveTheSameTranscripts)
{
    for (const Scenario &s : kScenarios) {
        SCOPED_TRACE(s.name);
        const Transcript emu = s.run(EngineKind::Emulator);
        const Transcript native = s.run(EngineKind::Native);
        s.check(emu);
        EXPECT_EQ(native.kind, emu.kind) << native.report;
        EXPECT_EQ(native.status, emu.status);
        EXPECT_EQ(native.report, emu.report);
        EXPECT_EQ(native.console, emu.console);
        EXPECT_EQ(native.calls, emu.calls);
        EXPECT_EQ(native.values, emu.values);
    }
}

// As for a user program on zelkos: each of these ends the run with the
// same report on both engines, at the instruction itself, and the process
// still runs code afterwards.
TEST(Engines, PrivilegedAndSystemInstructionsFault)
{
    struct Row {
        const char *what;
        std::string code;
        std::string report;  // followed by " at eip " and the instruction's address
        Outcome::Kind kind = Outcome::Fault;
        // Natively, the host may take the instruction for a system call
        // (AMD processors take syscall, Intel ones sysenter) and move eip to
        // a landing place of its own before the native engine sees it.
        bool host_may_take = false;
        uint32_t at = 0;  // of the faulting instruction in the slot
    };
    const std::string gp = "general protection fault";
    const Row rows[] = {
        {"cli", "\xFA", gp},
        {"sti", "\xFB", gp},
        {"in al, dx", "\xEC", gp},
        {"out dx, al", "\xEE", gp},
        {"mov edi, esp; insb", "\x89\xE7\x6C", gp, Outcome::Fault, false, 2},
        {"mov esi, esp; outsb", "\x89\xE6\x6E", gp, Outcome::Fault, false, 2},
        {"in al, 0x60", "\xE4\x60", gp},
        {"mov eax, cr0", "\x0F\x20\xC0", gp},
        {"mov cr3, eax", "\x0F\x22\xD8", gp},
        {"mov eax, dr7", "\x0F\x21\xF8", gp},
        {"mov dr0, eax", "\x0F\x23\xC0", gp},
        {"lgdt [eax]", "\x0F\x01\x10", gp},
        {"lidt [eax]", "\x0F\x01\x18", gp},
        // The emulator takes these two for invalid instructions at any level.
        {"lldt ax", "\x0F\x00\xD0", "invalid instruction"},
        {"ltr ax", "\x0F\x00\xD8", "invalid instruction"},
        {"syscall", "\x0F\x05", "invalid instruction", Outcome::Fault, true},
        {"sysenter", "\x0F\x34", "invalid instruction", Outcome::Fault, true},
        // The host reads the stack at ebp before it takes the call: with a
        // readable one it makes the call (stopped unmade), without it not.
        {"syscall, ebp on the stack", "\x89\xE5\x0F\x05", "invalid instruction", Outcome::Fault, true, 2},
        {"sysenter, ebp on the stack", "\x89\xE5\x0F\x34", "invalid instruction", Outcome::Fault, true, 2},
        {"ud2", "\x0F\x0B", "invalid instruction"},
        {"hlt", "\xF4", "halted (hlt)", Outcome::Halted},
    };
    // Each also after a nop: the emulator reports some of them from hooks
    // that see eip where the block began.
    for (const Row &r : rows)
        for (const std::string lead : {"", "\x90"}) {
            SCOPED_TRACE(r.what + std::string(lead.empty() ? "" : ", after a nop"));
            std::string reports[2];
            int signals[2] = {};
            for (EngineKind e : kEngines) {
                SCOPED_TRACE(engine_name(e));
                Guest g(probe_image(), ".", e);
                const uint32_t slot = g.sym("probe_slot");
                g.write(slot, lead + r.code + "\xC3");
                ASSERT_EQ(g.call("probe_gate3", {101, 0, 0, 0}), 0u);
                auto res = g.call_full("probe_slot");
                EXPECT_EQ(res.outcome.kind, r.kind) << res.outcome.report;
                const std::string want = r.report + " at eip " + zelkos::hex32(slot + lead.size() + r.at);
                const std::string &got = res.outcome.report;
                if (e == EngineKind::Native && r.host_may_take && got != want)
                    EXPECT_EQ(got.rfind("system call by another way than int 0x80 (", 0), 0u) << got;
                else
                    EXPECT_EQ(got, want);
                reports[e == EngineKind::Native] = got;
                signals[e == EngineKind::Native] = res.outcome.signal;
                EXPECT_EQ(g.call("probe_target"), 7u);
            }
            if (!r.host_may_take)
                EXPECT_EQ(reports[0], reports[1]);
            EXPECT_EQ(signals[0], signals[1]);
            EXPECT_NE(signals[0], 0);
        }
}

// The host's own access to guest memory refuses any range the guest does
// not wholly have, however long: the whole 4 GiB once passed as nothing.
TEST(Engines, HostAccessRefusesRangesBeyondTheGuest)
{
    for (EngineKind e : kEngines) {
        SCOPED_TRACE(engine_name(e));
        zelkos::Process p = probe_process(e);
        zelkos::Engine &m = p.engine();
        char b[8] = {};
        for (uint64_t n : {uint64_t(1) << 32, (uint64_t(1) << 32) + 1, uint64_t(1) << 40}) {
            SCOPED_TRACE(n);
            EXPECT_FALSE(m.read(0x1000, b, size_t(n)));
            EXPECT_FALSE(m.write(0x1000, b, size_t(n)));
        }
        EXPECT_FALSE(m.read(zelkos::kStackTop - 4, b, 8));  // off the top of the stack
        EXPECT_TRUE(m.read(zelkos::kStackTop - 8, b, 8));
    }
}

TEST(Engines, EachFaultIsReportedAsItselfInOneProcess)
{
    // The emulator used to keep the first fault in flight, so that the next
    // one in the same process came out as a double fault.
    for (EngineKind e : kEngines) {
        SCOPED_TRACE(engine_name(e));
        Guest g(probe_image(), ".", e);
        for (int i = 0; i < 3; i++) {
            auto r = g.call_full("probe_divzero", {1, 0});
            EXPECT_EQ(r.outcome.report.rfind("divide error at eip ", 0), 0u) << r.outcome.report;
        }
    }
}

// The guest escapes 32-bit code or calls the host kernel by another door
// than int 0x80, then asks for a file: the run ends as a fault, and the
// file never appears.
TEST(NativeSandbox, NoOtherDoorReachesTheHostKernel)
{
    const char *doors[] = {"probe_far64", "probe_syscall", "probe_sysenter"};
    for (EngineKind e : kEngines) {
        for (const char *door : doors) {
            SCOPED_TRACE(engine_name(e) + " " + door);
            TempRoot dir(std::string("door-") + door);
            const std::string target = (dir.path / "escaped").string();
            Guest g(probe_image(), ".", e);
            auto r = g.call_full(door, {g.str(target)});
            EXPECT_EQ(r.outcome.kind, Outcome::Fault) << r.outcome.report;
            // A protection fault for the far jump, an invalid instruction
            // for the other two, whichever engine saw it.
            EXPECT_EQ(r.outcome.signal, door == doors[0] ? SIGSEGV : SIGILL) << r.outcome.report;
            EXPECT_FALSE(fs::exists(target));
            EXPECT_TRUE(g.calls().empty());
            // The process carries on, and its kernel still answers.
            EXPECT_EQ(g.call("probe_gate3", {1, 1, g.str("ok"), 2}), 2u);
        }
    }
}

TEST(NativeSandbox, ReportsACallFrom64BitCodeWithoutServingIt)
{
    Guest g(probe_image(), ".", EngineKind::Native);
    auto r = g.call_full("probe_far64", {g.str("/nonexistent/x")});
    EXPECT_NE(r.outcome.report.find("system call from 64-bit code (cs 0x00000033)"), std::string::npos)
        << r.outcome.report;
}

// A terminal sends some signals to its whole foreground group: a resized
// window (SIGWINCH), fg after Ctrl-Z (SIGCONT). They are meant for
// zelkos-run, not for the guest, whose run must go on to its own end.
TEST(NativeSandbox, SignalsForTheTerminalsGroupDoNotEndTheGuest)
{
    const std::string run = ZELKOS_BUILD_DIR "/zelkos-run", image = ZELKOS_BUILD_DIR "/tests/debuggee.elf";
    for (EngineKind e : kEngines) {
        SCOPED_TRACE(engine_name(e));
        const std::string engine = engine_name(e);
        const char *argv[] = {run.c_str(), "--engine", engine.c_str(), "--timeout", "0.6", image.c_str(), "spin", nullptr};
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // a group of its own, as a shell's job
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        const int spawned = posix_spawn(&pid, run.c_str(), &fa, &attr, const_cast<char **>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        ASSERT_EQ(spawned, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(-pid, SIGWINCH);
        kill(-pid, SIGCONT);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 124) << "the run did not end at its time limit";
    }
}

// The stand-in is killed while the guest computes; the guest's next step
// would be a host call by int 0x80. The child must die with the stand-in
// and the file must never appear.
TEST(NativeSandbox, TheChildDiesWithTheStandIn)
{
    TempRoot dir("killed");
    const std::string target = (dir.path / "escaped").string();
    const std::string run = ZELKOS_BUILD_DIR "/zelkos-run";
    const std::string image = probe_image();
    const char *argv[] = {run.c_str(), "--engine", "native", image.c_str(), "escape", target.c_str(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, run.c_str(), nullptr, nullptr, const_cast<char **>(argv), environ), 0);
    // Wait for the child, then for it to be well into its computation. A
    // loaded machine can take seconds to start it: the bound only keeps a
    // broken start from hanging the test.
    std::string child;
    for (int i = 0; i < 2000 && child.empty(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        f >> child;
    }
    ASSERT_FALSE(child.empty()) << "no child process appeared";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(pid, SIGKILL);
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // Long enough for the computation to end and the call to be made,
    // had the child lived on.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::ifstream stat("/proc/" + child + "/stat");
    std::string pid_field, name, state;
    stat >> pid_field >> name >> state;
    EXPECT_TRUE(state.empty() || state == "Z") << "child " << child << " is still " << state;
    EXPECT_FALSE(fs::exists(target));
}

namespace {

// Runs zelkos-run with the arguments (a shell word list), its standard
// output and error together, and its exit status.
std::pair<std::string, int> zelkos_run(const std::string &args, const std::string &binary = ZELKOS_BUILD_DIR
                                       "/zelkos-run")
{
    std::string cmd = binary + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = p ? pclose(p) : -1;
    return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

} // namespace

TEST(ZelkosRun, TheEngineOptionChangesNothingTheUserSees)
{
    const std::string lumbrel = lumbrel_image(), probe = probe_image(), debuggee = ZELKOS_BUILD_DIR "/tests/debuggee.elf";
    const std::string cases[] = {
        "--trace " + lumbrel,
        "--trace --refuse-guards -1 " + lumbrel,
        "--console raw " + probe + " a b",
        "--timeout 5 " + lumbrel,
        // The files a script reads, and the options with values.
        "-o /dev/stdout --outcome /dev/stdout --refuse-guards -1 --tsc 5 --root / --console ansi " + lumbrel,
        "--outcome /dev/stdout " + debuggee + " fault",
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c);
        auto emu = zelkos_run("--engine emulator " + c);
        auto native = zelkos_run("--engine native " + c);
        EXPECT_EQ(native, emu);
        EXPECT_NE(emu.first, "");
    }
    EXPECT_EQ(zelkos_run("--trace " + lumbrel), zelkos_run("--engine emulator --trace " + lumbrel));
}

// The child program travels inside the binary: a copy elsewhere, with no
// build tree beside it, runs the native engine all the same.
TEST(ZelkosRun, AMovedCopyStillRunsTheNativeEngine)
{
    TempRoot dir("moved");
    const fs::path copy = dir.path / "zelkos-run";
    fs::copy_file(ZELKOS_BUILD_DIR "/zelkos-run", copy);
    fs::copy_file(lumbrel_image(), dir.path / "lumbrel");
    auto [out, status] = zelkos_run("--engine native " + (dir.path / "lumbrel").string(), copy.string());
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "Requested paging guards: null-page NX and .text/.rodata RO.\n");
}

TEST(ZelkosRun, TheNativeEngineRefusesWhatNeedsCounting)
{
    const std::string lumbrel = lumbrel_image();
    struct Case {
        std::string args;
        const char *says;
    } cases[] = {
        {"--engine native --max-insns 1000 " + lumbrel, "instruction limit needs the emulator engine"},
        {"--engine native --stats " + lumbrel, "counting instructions needs the emulator engine"},
        {"--engine other " + lumbrel, "--engine: unknown engine 'other' (emulator or native)"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args);
        auto [out, status] = zelkos_run(c.args);
        EXPECT_EQ(status, 125);
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(out.find("Requested paging guards"), std::string::npos) << "the guest ran";
    }
}

// The child's address space below 4 GiB is the guest's alone, and the
// child sits behind its system-call filter.
TEST(NativeSandbox, TheChildHoldsOnlyTheGuestBelow4GiB)
{
    Guest g(probe_image(), ".", EngineKind::Native);
    g.put_at_page_end("edge");
    ASSERT_EQ(g.call("probe_gate3", {101, 0, 0, 0}), 0u);
    auto *native = dynamic_cast<zelkos::NativeMachine *>(&g.process().engine());
    ASSERT_NE(native, nullptr);
    const std::string proc = "/proc/" + std::to_string(native->child());
    const auto &regions = native->memory()->regions();
    std::ifstream maps(proc + "/maps");
    std::string line;
    int low = 0, high = 0;
    while (std::getline(maps, line)) {
        unsigned long long lo = 0, hi = 0;
        ASSERT_EQ(sscanf(line.c_str(), "%llx-%llx", &lo, &hi), 2) << line;
        if (lo >= (1ull << 32)) {
            high++;
            continue;
        }
        low++;
        // Within one guest region, or a run of adjacent ones.
        auto it = regions.upper_bound(uint32_t(lo));
        ASSERT_NE(it, regions.begin()) << line;
        --it;
        uint64_t end = it->first;
        for (; it != regions.end() && it->first == end; ++it)
            end += it->second.size;
        EXPECT_LE(hi, end) << line;
        EXPECT_NE(line.find("zelkos-guest"), std::string::npos) << line;
    }
    EXPECT_GE(low, 5);   // image runs, stack, sentinel, scratch, edge page
    EXPECT_GE(high, 2);  // the child program and its stack, far above
    std::ifstream status(proc + "/status");
    std::string all((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("NoNewPrivs:\t1"), std::string::npos);
    EXPECT_NE(all.find("Seccomp:\t2"), std::string::npos);
}
