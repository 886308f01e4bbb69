// The debugger stub: the real gdb in batch mode against zelkos-run --gdb,
// on the command and on the debugger tests' own image, checked by what gdb
// prints; and the stub's packet layer and its answers to a hostile peer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <capstone/capstone.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>

#include "emu/image.hpp"
#include "emu/rsp.hpp"
#include "harness.hpp"

// Declared so Child can pass the test's own environment to posix_spawnp, so the children see the
// same PATH that have_gdb searches and that posix_spawnp uses to find "gdb".
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace rsp = zelkos::rsp;

// ZELKOS_BUILD_DIR has to be a string-literal macro, because it is joined to the suffix by
// adjacent-literal concatenation at compile time.
std::string zelkos_run() { return ZELKOS_BUILD_DIR "/zelkos-run"; }
std::string debuggee_image() { return ZELKOS_BUILD_DIR "/tests/debuggee.elf"; }

// Splits PATH on colons and reports whether any entry holds an executable named gdb. When PATH is
// unset it falls back to /usr/bin:/bin.
bool have_gdb()
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // The bound is at <= size so that a trailing colon still yields one last, empty entry. For
    // "/usr/bin:" (9 bytes) the loop tries /usr/bin/gdb, then at = 9 gives "" and so /gdb, then at
    // = 10 ends the loop.
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        if (access((dirs.substr(at, end - at) + "/gdb").c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

// A child process with its standard output and error on pipes and its
// input from /dev/null. Killed and reaped if the test leaves it running.
struct Child {
    // Stays -1 when the spawn fails. It is also set to -1 after reap kills the child, so the
    // destructor does not kill or wait on it twice.
    pid_t pid = -1;
    // Indices match text[]: 0 is stdout, 1 is stderr. pump closes an entry and sets it to -1 once
    // its pipe reaches end of file.
    int fds[2] = {-1, -1};   // stdout, stderr
    std::string text[2];
    // As a shell reports it: the exit code, or 128 plus the signal number, so a signal 11 gives
    // 139.
    int status = -1;         // exit status; -1 while running or if killed

    explicit Child(const std::vector<std::string> &argv)
    {
        int out[2], err[2];
        // O_CLOEXEC keeps each child from inheriting the test's pipe ends. The dup2 copies made
        // onto 1 and 2 do not carry the flag, so they survive the exec.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Standard input comes from /dev/null, so neither gdb in batch mode nor the stub reads the
        // test's terminal.
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // posix_spawnp searches PATH for args[0]. This is how the bare name "gdb" resolves, while
        // zelkos_run() supplies a full path.
        if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent must drop its write ends. Otherwise read in pump never returns 0, and a drain
        // only stops at its deadline.
        close(out[1]);
        close(err[1]);
        fds[0] = out[0];
        fds[1] = err[0];
    }
    ~Child()
    {
        // Only a child that is still unreaped gets SIGKILL. The waitpid then keeps it from
        // lingering as a zombie.
        if (pid > 0 && status == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    const std::string &out() const { return text[0]; }
    const std::string &err() const { return text[1]; }

    // Waits for the exit until the deadline, then kills.
    void reap(Clock::time_point deadline)
    {
        // Polls with WNOHANG every 10 ms instead of blocking, so the deadline is honoured.
        while (pid > 0 && status == -1) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return;
            }
            // Past the deadline the child is killed and forgotten with status still -1. Callers
            // treat that as "did not end".
            if (Clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                pid = -1;
                return;
            }
            usleep(10000);
        }
    }
};

// Collects the children's output until `done` holds, every pipe is at its
// end, or the deadline passes. Returns whether `done` held.
bool pump(std::initializer_list<Child *> kids, const std::function<bool()> &done, Clock::time_point deadline)
{
    // Each round rechecks done, then polls every still-open pipe of every child and reads up to
    // 4096 bytes from each ready one. A done that never holds, as in [] { return false; }, drains
    // until every pipe closes or the deadline passes.
    for (;;) {
        if (done())
            return true;
        std::vector<pollfd> fds;
        std::vector<std::pair<Child *, int>> owner;
        for (Child *k : kids)
            for (int i = 0; i < 2; i++)
                if (k->fds[i] >= 0) {
                    fds.push_back({k->fds[i], POLLIN, 0});
                    owner.push_back({k, i});
                }
        // The milliseconds left are capped at 200 per poll. This keeps the int conversion in range
        // and brings the deadline check round at least that often.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (fds.empty() || left <= 0)
            return done();
        // Any poll failure, EINTR included, ends the pump with whatever done reports at that
        // moment.
        if (poll(fds.data(), fds.size(), int(std::min<long long>(left, 200))) < 0)
            return done();
        for (size_t i = 0; i < fds.size(); i++) {
            // A pipe can report POLLHUP without POLLIN. read then returns 0 and the pipe is
            // closed, while data still queued is read first.
            if (!fds[i].revents)
                continue;
            auto [k, which] = owner[i];
            char buf[4096];
            ssize_t n = read(k->fds[which], buf, sizeof buf);
            if (n > 0) {
                k->text[which].append(buf, size_t(n));
            } else {
                close(k->fds[which]);
                k->fds[which] = -1;
            }
        }
    }
}

// The stand-in waiting for a debugger; the port it chose.
struct Stub : Child {
    std::string port;
    // Blocks for up to 20 s until stderr shows the listening line. Port 0 lets the system choose a
    // free port, and the stub prints the one it got. An empty port means the line never arrived.
    explicit Stub(std::vector<std::string> args) : Child(with_gdb(std::move(args)))
    {
        // The trailing newline in the pattern stops a port number that is only partly read, such
        // as "12" of "12345", from being captured.
        std::regex where(R"(waiting for gdb on 127\.0\.0\.1:(\d+)\n)");
        std::smatch m;
        // The lambda writes into m by reference. After pump, m holds the last search's result,
        // which is empty if the line never matched.
        pump({this}, [&] { return std::regex_search(err(), m, where); }, Clock::now() + 20s);
        if (!m.empty())
            port = m[1];
    }
    static std::vector<std::string> with_gdb(std::vector<std::string> args)
    {
        args.insert(args.begin(), {zelkos_run(), "--gdb", "127.0.0.1:0"});
        return args;
    }
};

struct Session {
    std::string gdb;        // everything gdb printed
    std::string console;    // the guest's console: the stand-in's stdout
    std::string report;     // the stand-in's stderr
    int status = -1;        // the stand-in's exit status
};

// Runs gdb in batch mode with these commands against the stand-in started
// with `args` (options, image, guest arguments). With `interrupt_on`, gdb
// gets a SIGINT (its user's Ctrl-C) once the guest has written that text.
Session debug(const std::vector<std::string> &args, const std::vector<std::string> &commands,
              const std::string &interrupt_on = "")
{
    // One 60 s deadline covers the wait for the interrupt text, the drain and both reaps. The
    // stub's startup has its own 20 s.
    auto deadline = Clock::now() + 60s;
    Stub stub(args);
    Session s;
    if (stub.port.empty()) {
        ADD_FAILURE() << "the stand-in did not say where it waits: " << stub.err();
        return s;
    }
    // The image: the first argument that names a file.
    auto image = std::find_if(args.begin(), args.end(), [](auto &a) { return access(a.c_str(), R_OK) == 0; });
    EXPECT_NE(image, args.end());
    // -batch makes gdb quit after the last command. -nx skips init files. -iex runs before the
    // file is loaded, so debuginfod is off before any lookup. "file" loads symbols from the same
    // image the stub runs.
    std::vector<std::string> argv = {"gdb", "-batch", "-nx", "-iex", "set debuginfod enabled off",
                                     "-ex", "file " + *image, "-ex", "target remote 127.0.0.1:" + stub.port};
    for (auto &c : commands) {
        argv.push_back("-ex");
        argv.push_back(c);
    }
    Child gdb(argv);
    if (!interrupt_on.empty()) {
        // Both children are pumped while waiting, so neither stalls on a full pipe. The SIGINT
        // goes to gdb, as a user's Ctrl-C would, and not to the stub.
        if (pump({&stub, &gdb}, [&] { return stub.out().find(interrupt_on) != std::string::npos; }, deadline))
            kill(gdb.pid, SIGINT);
        else
            ADD_FAILURE() << "the guest never wrote " << interrupt_on;
    }
    // Drains until both children have closed their pipes or the deadline passes.
    pump({&stub, &gdb}, [] { return false; }, deadline);
    gdb.reap(deadline);
    stub.reap(deadline);
    EXPECT_NE(stub.status, -1) << "the stand-in did not end";
    // Both streams are joined so that a pattern can match either one. Their true interleaving is
    // lost, so no pattern may rely on order across them.
    s.gdb = gdb.out() + gdb.err();
    s.console = stub.out();
    s.report = stub.err();
    s.status = stub.status;
    return s;
}

// Returns the first capture group of the first match, or "" when nothing matches. The pattern must
// have at least one group.
std::string capture(const std::string &text, const std::string &pattern)
{
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? std::string(m[1]) : "";
}

bool contains(const std::string &text, const std::string &pattern)
{
    // The pattern is compiled on every call, so a test passes it as raw regex text with its own
    // escapes.
    return std::regex_search(text, std::regex(pattern));
}

// Wrapped in do/while(0) so the macro acts as one statement. GTEST_SKIP returns from the test
// body.
#define SKIP_WITHOUT_GDB()                                                        \
    do {                                                                          \
        if (!have_gdb())                                                          \
            GTEST_SKIP() << "gdb is not installed (scripts/setup.sh installs it)"; \
    } while (0)

// The address just after the first instruction of `fn` that stores to the
// global `var`, by disassembling the image itself.
uint32_t after_store(const std::string &image, const std::string &fn, const std::string &var)
{
    // Finds the segment whose file bytes contain fn. It disassembles 32-bit x86 from fn forward
    // until a ret or the segment's end, and returns the address of the instruction after the first
    // one that stores to var. On any failure it returns 0.
    zelkos::Image img = zelkos::read_image(image);
    uint32_t at = *img.symbol(fn), target = *img.symbol(var);
    for (auto &seg : img.segments) {
        if (at < seg.vaddr || at >= seg.vaddr + seg.filesz)
            continue;
        csh cs;
        if (cs_open(CS_ARCH_X86, CS_MODE_32, &cs) != CS_ERR_OK)
            return 0;
        const uint8_t *code = reinterpret_cast<const uint8_t *>(seg.bytes.data()) + (at - seg.vaddr);
        size_t size = seg.vaddr + seg.filesz - at;
        uint64_t pc = at;
        cs_insn *insn = cs_malloc(cs);
        char dest[32];
        // With var at 0x40a000 this builds "ptr [0x40a000],". In capstone's default Intel syntax
        // the first operand is the destination, so the comma limits matches to stores. It also
        // assumes capstone prints lowercase hex without padding.
        snprintf(dest, sizeof dest, "ptr [0x%x],", target);
        uint32_t found = 0;
        // cs_disasm_iter advances code, size and pc past each decoded instruction, so pc already
        // names the following instruction when the match is seen. Only stores before the first ret
        // are found.
        while (!found && cs_disasm_iter(cs, &code, &size, &pc, insn) && std::string(insn->mnemonic) != "ret")
            if (std::string(insn->op_str).find(dest) != std::string::npos)
                found = uint32_t(pc);
        cs_free(insn, 1);
        cs_close(&cs);
        return found;
    }
    return 0;
}

} // namespace

// ---------------------------------------------------------------- with gdb

TEST(Gdb, CommandBreakpointsBacktraceAndExitStatus)
{
    SKIP_WITHOUT_GDB();
    // With "--refuse-guards -1" the run takes lumbrel's failure path, as the expected console text
    // and exit status 1 show.
    auto s = debug({"--refuse-guards", "-1", zt::lumbrel_image()},
                   {"break main", "continue", "bt", "break puts", "continue", "bt", "x/s s", "info registers eip",
                    "continue"});
    SCOPED_TRACE(s.gdb);
    EXPECT_TRUE(contains(s.gdb, R"(\n#0  main \(\) at \S*cmd/lumbrel_uelf\.cpp:\d+\n)"));
    EXPECT_TRUE(contains(s.gdb, R"(\n#0  puts \(s=0x[0-9a-f]+ "lumbrel: failed"\) at \S*libc/stdio\.cpp:\d+)"
                                R"(\n#1  0x[0-9a-f]+ in main \(\) at \S*cmd/lumbrel_uelf\.cpp:\d+\n)"));
    EXPECT_TRUE(contains(s.gdb, R"(\n0x[0-9a-f]+:\s+"lumbrel: failed"\n)"));
    // The backreference requires the raw and natural columns of eip to show the same address, and
    // that address to lie in puts.
    EXPECT_TRUE(contains(s.gdb, R"(\neip\s+0x([0-9a-f]+)\s+0x\1 <puts)"));
    EXPECT_TRUE(contains(s.gdb, R"(\[Inferior 1 \(Remote target\) exited with code 01\])"));
    EXPECT_EQ(s.console, "lumbrel: failed\n");
    EXPECT_EQ(s.status, 1);
}

TEST(Gdb, CommandAlignmentSteppingAndFinish)
{
    SKIP_WITHOUT_GDB();
    // "break *main" stops at main's first instruction, before any prologue. There esp points at
    // the return address, so esp + 4 is the first argument's slot. For example, esp = 0x7ffffeec
    // gives 0x7ffffef0, and that modulo 16 is 0.
    auto s = debug({zt::lumbrel_image()},
                   {"break *main", "continue", "p/d ((unsigned)$esp + 4) % 16", "x/2i $pc", "stepi", "p/x $pc",
                    "next", "next", "step", "until", "tbreak strlen", "continue", "finish", "break _exit",
                    "detach"});
    SCOPED_TRACE(s.gdb);
    EXPECT_TRUE(contains(s.gdb, R"(\n\$1 = 0\n)")) << "main's arguments start on a 16-byte boundary";
    // In x/2i output the current instruction carries the "=>" marker. The second line starts with
    // three spaces instead, and its address is the one stepi must reach.
    std::string second = capture(s.gdb, R"(\n   (0x[0-9a-f]+) <main[^\n]*\n)");
    ASSERT_FALSE(second.empty());
    EXPECT_TRUE(contains(s.gdb, R"(\n\$2 = )" + second + "\n")) << "stepi goes to the next instruction";
    // next, next: the kernel call's line, then the test of its answer;
    // step enters puts; until goes on to puts's next line.
    EXPECT_TRUE(contains(s.gdb, R"(\n\d+\s+asm volatile\("int \$0x80"[^\n]*\n\d+\s+if \(ret == 0\) \{\n)"
                                R"(puts \(s=0x[0-9a-f]+ "Requested paging guards[^\n]*\n\d+\s+if \(!s\)\n)"
                                R"(\d+\s+if \(file_write_bytes\(stdout, s, strlen\(s\)\) != 0\)\n)"));
    // The success line "Requested paging guards: null-page NX and .text/.rodata RO." has 59
    // characters. The newline in the console output is not part of the string strlen measures.
    EXPECT_TRUE(contains(s.gdb, R"(Value returned is \$3 = 59\n)")) << "strlen of the success line";
    // Released, the guest runs to its end past the breakpoint left behind.
    EXPECT_TRUE(contains(s.gdb, R"(\[Inferior 1 \(Remote target\) detached\])"));
    EXPECT_EQ(s.console, "Requested paging guards: null-page NX and .text/.rodata RO.\n");
    EXPECT_EQ(s.status, 0);
}

TEST(Gdb, KernelCallsAreCaughtAndRegisterWritesTakeEffect)
{
    SKIP_WITHOUT_GDB();
    // Call 101 is refused; gdb rewrites the answer in eax, and the command
    // takes the success road. The vector registers go through the same table.
    auto s = debug({"--refuse-guards", "-1", zt::lumbrel_image()},
                   {"catch syscall 101", "continue", "continue", "p $eax", "set $eax = 0", "delete",
                    "set $xmm1.v4_int32[2] = 7", "p $xmm1.v4_int32", "p $mxcsr", "hbreak puts", "continue",
                    "continue"});
    SCOPED_TRACE(s.gdb);
    EXPECT_TRUE(contains(s.gdb, R"(Catchpoint 1 \(call to syscall [^\n]*\), 0x[0-9a-f]+ in main \(\))"));
    EXPECT_TRUE(contains(s.gdb, R"(Catchpoint 1 \(returned from syscall [^\n]*\), main \(\))"));
    EXPECT_TRUE(contains(s.gdb, R"(\n\$1 = -1\n)"));
    EXPECT_TRUE(contains(s.gdb, R"(\n\$2 = \{0, 0, 7, 0\}\n)"));
    // The six mask flags are the ones the x86 default MXCSR value 0x1f80 sets, so the stub reports
    // an untouched control register.
    EXPECT_TRUE(contains(s.gdb, R"(\n\$3 = \[ IM DM ZM OM UM PM \]\n)"));
    EXPECT_TRUE(contains(s.gdb, R"(\nBreakpoint 2, puts \(s=0x[0-9a-f]+ "Requested paging guards)"));
    EXPECT_TRUE(contains(s.gdb, R"(exited normally)"));
    EXPECT_EQ(s.console, "Requested paging guards: null-page NX and .text/.rodata RO.\n");
    EXPECT_EQ(s.status, 0);
}

TEST(Gdb, WatchpointsAndTheX87Stack)
{
    SKIP_WITHOUT_GDB();
    // malloc reads the arena's fill level, then stores the new one; strtold
    // leaves its result in st0, and changing it there changes main's test.
    // gdb's own call of a guest function returns to a trap on the stack.
    auto s = debug({debuggee_image()},
                   {"break main", "continue", "rwatch g_heap_used", "continue", "delete", "watch g_heap_used",
                    "continue", "p/x $pc", "delete", "break strtold", "continue", "finish", "p $st0", "info float",
                    "set $st0 = 3", "delete", "print strtold(\"1.5\", 0)", "continue"});
    SCOPED_TRACE(s.gdb);
    EXPECT_TRUE(contains(s.gdb, R"(Hardware read watchpoint 2: g_heap_used\n\nValue = 0\n)"));
    EXPECT_TRUE(contains(s.gdb, R"(Hardware watchpoint 3: g_heap_used\n\nOld value = 0\nNew value = 40\n)"));
    // The stop address is checked against the image's own code, not a fixed number, so the test
    // follows rebuilds of the debuggee.
    uint32_t after = after_store(debuggee_image(), "malloc", "g_heap_used");
    ASSERT_NE(after, 0u);
    char pc[32];
    snprintf(pc, sizeof pc, "\\$1 = 0x%x\n", after);
    EXPECT_TRUE(contains(s.gdb, pc)) << "stops right after the storing instruction";
    EXPECT_TRUE(contains(s.gdb, R"(Value returned is \$2 = 2\.5\n\$3 = 2\.5\n)"));
    // After a single push the x87 top of stack is physical register 7, which "info float" marks
    // with "=>".
    EXPECT_TRUE(contains(s.gdb, R"(=>R7: Valid   0x4000a000000000000000 \+2\.5)"));
    EXPECT_TRUE(contains(s.gdb, R"(\n\$4 = 1\.5\n)"));
    // gdb's own call of strtold must return through its trap without the stub reporting a page
    // fault.
    EXPECT_FALSE(contains(s.gdb, "page fault"));
    EXPECT_TRUE(contains(s.gdb, R"(exited with code 03)"));
    EXPECT_EQ(s.status, 3);
}

TEST(Gdb, NullPageReadAfterTheGuardsIsASegmentationFault)
{
    SKIP_WITHOUT_GDB();
    auto s = debug({debuggee_image(), "fault"}, {"continue", "p/x $pc", "x/i $pc", "x/x 0", "continue"});
    SCOPED_TRACE(s.gdb);
    // 0x0* drops the report's zero padding, so the captured eip compares directly with gdb's
    // unpadded p/x output.
    std::string eip = capture(s.report, R"(page fault: read of unmapped address 0x00000008, 4 bytes, at eip 0x0*([0-9a-f]+)\n)");
    ASSERT_FALSE(eip.empty()) << s.report;
    EXPECT_TRUE(contains(s.gdb, R"(Program received signal SIGSEGV, Segmentation fault\.)"));
    EXPECT_TRUE(contains(s.gdb, "\n\\$1 = 0x" + eip + "\n"));
    EXPECT_TRUE(contains(s.gdb, R"(:\s+mov\s+0x8,%eax\n)"));
    EXPECT_TRUE(contains(s.gdb, R"(Cannot access memory at address 0x0\n)"));
    EXPECT_TRUE(contains(s.gdb, R"(Program terminated with signal SIGSEGV)"));
    // The report reaches gdb's console when the fault happens and stderr
    // once, when the run ends.
    EXPECT_TRUE(contains(s.gdb, "zelkos-run: page fault: read of unmapped address 0x00000008"));
    // find and rfind agree only when the text occurs at most once. The capture above already
    // proved it occurs, so this checks that the report reached stderr exactly once.
    EXPECT_EQ(s.report.find("page fault"), s.report.rfind("page fault"));
    EXPECT_EQ(s.status, 139);
}

TEST(Gdb, ProcessorExceptionsAreTheirSignals)
{
    SKIP_WITHOUT_GDB();
    // A division by zero in a function gdb calls, then ud2 and hlt written
    // over the code where it stopped (code already translated once).
    auto s = debug({zt::probe_image()},
                   {"break main", "continue", "print probe_divzero(1, 0)", "handle SIGFPE nopass",
                    "set {unsigned short}$pc = 0x0b0f", "stepi", "p/x $pc", "handle SIGILL nopass",
                    "set {unsigned char}$pc = 0xf4", "stepi", "p/x $pc", "kill"});
    SCOPED_TRACE(s.gdb);
    std::string at = capture(s.gdb, R"(Program received signal SIGFPE, Arithmetic exception\.\n0x0*([0-9a-f]+) in probe_divzero)");
    ASSERT_FALSE(at.empty());
    EXPECT_TRUE(contains(s.gdb, R"(Program received signal SIGILL, Illegal instruction\.\n0x0*)" + at + " in probe_divzero"));
    EXPECT_TRUE(contains(s.gdb, R"(Program received signal SIGSEGV, Segmentation fault\.\n0x0*)" + at + " in probe_divzero"));
    // $1 and $2 both equal the faulting address: a faulting instruction does not advance the pc.
    EXPECT_TRUE(contains(s.gdb, "\n\\$1 = 0x" + at + "\n"));
    EXPECT_TRUE(contains(s.gdb, "\n\\$2 = 0x" + at + "\n"));
    EXPECT_TRUE(contains(s.gdb, "zelkos-run: divide error at eip"));
    EXPECT_TRUE(contains(s.gdb, "zelkos-run: invalid instruction at eip"));
    EXPECT_TRUE(contains(s.report, "halted \\(hlt\\) at eip"));
    EXPECT_EQ(s.status, 135);
}

TEST(Gdb, TheStandInsOptionsStillApply)
{
    SKIP_WITHOUT_GDB();
    // The limit counts across every run gdb starts; reaching it is SIGXCPU.
    auto s = debug({"--trace", "--max-insns", "300", zt::lumbrel_image()},
                   {"break puts", "continue", "stepi", "stepi", "continue", "continue"});
    SCOPED_TRACE(s.gdb);
    EXPECT_TRUE(contains(s.gdb, R"(Program received signal SIGXCPU, CPU time limit exceeded\.)"));
    EXPECT_TRUE(contains(s.gdb, R"(Program terminated with signal SIGXCPU)"));
    EXPECT_TRUE(contains(s.report, "SYS_PAGING_GUARDS\\(\\) = 0\n"));
    EXPECT_TRUE(contains(s.report, "instruction limit reached: 300 instructions"));
    EXPECT_EQ(s.status, 124);
}

TEST(Gdb, CtrlCInterruptsARunningGuest)
{
    SKIP_WITHOUT_GDB();
    // gdb is interrupted only after the guest prints "spinning\n", and g_spins > 0 then confirms
    // the guest was inside its loop.
    auto s = debug({debuggee_image(), "spin"}, {"continue", "p g_spins > 0", "kill"}, "spinning\n");
    SCOPED_TRACE(s.gdb);
    EXPECT_TRUE(contains(s.gdb, R"(Program received signal SIGINT, Interrupt\.\n)"));
    EXPECT_TRUE(contains(s.gdb, R"(\n\$1 = true\n)"));
    EXPECT_TRUE(contains(s.report, "killed by the debugger at eip"));
    EXPECT_EQ(s.status, 125);
}

// ---------------------------------------------------------------- on the wire

namespace {

// A packet with exactly this body, however broken.
std::string raw_frame(const std::string &body)
{
    // Sums the body's bytes modulo 256 with no escaping or run-length encoding, so tests can send
    // bodies that rsp::frame would rewrite. Body "g" (0x67) gives "$g#67".
    uint8_t sum = 0;
    for (char c : body)
        sum = uint8_t(sum + uint8_t(c));
    char tail[4];
    snprintf(tail, sizeof tail, "#%02x", sum);
    return "$" + body + tail;
}

// A connection to the stub that speaks the protocol by hand.
struct Wire {
    // Stays -1 when the connect is refused. The one-debugger-at-a-time check relies on this.
    int fd = -1;
    // Bytes received but not yet handed out by next.
    std::string in;

    explicit Wire(const std::string &port)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(std::stoi(port)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Wire()
    {
        if (fd >= 0)
            close(fd);
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE killing the
    // test. The ASSERT only returns from send, not from the test.
    void send(const std::string &bytes) { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
    // The next ack ("+", "-") or reply payload; "<timeout>" when nothing
    // whole arrives in time, "<bad frame>" for a wrong checksum.
    std::string next()
    {
        // Acks are taken before frames. A frame's checksum is verified by rebuilding it with
        // raw_frame and comparing exactly, so uppercase checksum digits would count as bad. A body
        // that rsp::decode_body rejects yields "<bad body>".
        auto deadline = Clock::now() + 10s;
        for (;;) {
            if (!in.empty() && (in[0] == '+' || in[0] == '-')) {
                std::string ack = in.substr(0, 1);
                in.erase(0, 1);
                return ack;
            }
            size_t hash = in.find('#');
            if (!in.empty() && in[0] == '$' && hash != std::string::npos && in.size() >= hash + 3) {
                std::string body = in.substr(1, hash - 1), frame = in.substr(0, hash + 3);
                in.erase(0, hash + 3);
                if (raw_frame(body) != frame)
                    return "<bad frame>";
                return rsp::decode_body(body).value_or("<bad body>");
            }
            pollfd p{fd, POLLIN, 0};
            if (Clock::now() > deadline || poll(&p, 1, 100) < 0)
                return "<timeout>";
            char buf[4096];
            // A poll that times out leaves revents at 0, and nothing is appended. A ready socket
            // whose recv returns 0 or fails means the stub closed the connection.
            ssize_t n = p.revents ? recv(fd, buf, sizeof buf, 0) : 0;
            if (p.revents && n <= 0)
                return "<closed>";
            in.append(buf, size_t(std::max<ssize_t>(n, 0)));
        }
    }
};

} // namespace

TEST(GdbStub, AnswersEveryBadPacketAndKeepsServing)
{
    Stub stub({debuggee_image(), "spin"});
    ASSERT_FALSE(stub.port.empty()) << stub.err();
    Wire wire(stub.port);
    ASSERT_GE(wire.fd, 0);
    // In run-length encoding a '*' followed by '~' (126) repeats the previous byte 126 - 29 = 97
    // times. 200 such runs expand to 19400 bytes.
    std::string runs;   // 200 runs of 97 more bytes each
    for (int i = 0; i < 200; i++)
        runs += "*~";
    // ack "-" means the stub rejected the framing and sends no reply. An empty reply is the
    // protocol's answer for an unsupported packet.
    struct Case {
        const char *name;
        std::string sent, ack, reply;
    } cases[] = {
        {"stray bytes before a packet", "xyz\x01" + rsp::frame("?"), "+", "T05thread:1;"},
        {"wrong checksum", "$g#00", "-", ""},
        {"checksum not hex", "$g#zz", "-", ""},
        {"address not hex", rsp::frame("mzz,4"), "+", "E01"},
        {"address wider than 32 bits", rsp::frame("m100000000,4"), "+", "E01"},
        {"unmapped memory", rsp::frame("m10000000,4"), "+", "E0e"},
        {"a read running off the stack's top", rsp::frame("m7fffffff,8"), "+", "00"},
        {"write of the wrong length", rsp::frame("M400000,2:00"), "+", "E01"},
        {"write to unmapped memory", rsp::frame("M10000000,1:00"), "+", "E0e"},
        {"register past the table", rsp::frame("p99"), "+", "E01"},
        {"register write of the wrong size", rsp::frame("P0=00"), "+", "E01"},
        {"segment selector the flat model cannot load", rsp::frame("Pa=01000000"), "+", "E01"},
        {"register file of the wrong size", rsp::frame("G00"), "+", "E01"},
        {"breakpoint type unknown", rsp::frame("Z9,400000,1"), "+", ""},
        {"breakpoint never set", rsp::frame("z0,400000,1"), "+", "E01"},
        {"empty watch", rsp::frame("Z2,400000,0"), "+", "E01"},
        {"unknown packet", rsp::frame("qNothingLikeThis"), "+", ""},
        {"other description file", rsp::frame("qXfer:features:read:other.xml:0,10"), "+", "E00"},
        {"resume action unknown", rsp::frame("vCont;x"), "+", "E01"},
        {"resume thread malformed", rsp::frame("vCont;c:zz"), "+", "E01"},
        {"signal out of range", rsp::frame("C1ff"), "+", "E01"},
        // Each of these would read as an unknown query, answered "", if the
        // framing let it through.
        {"a query in run lengths", raw_frame("qN*~"), "+", ""},
        {"oversized packet", "$q" + std::string(3 * rsp::kMaxPacket, 'N') + "#00", "+", "E01"},
        {"run lengths beyond a packet", raw_frame("qN" + runs), "+", "E01"},
        {"escape with nothing after it", raw_frame("qN}"), "+", "E01"},
        {"run length with nothing before it", raw_frame("*!qN"), "+", "E01"},
        {"packet cut short by another", "$m40" + rsp::frame("?"), "+", "T05thread:1;"},
        {"still answering: xor %ebp, %ebp at _start", rsp::frame("m400000,2"), "+", "31ed"},
    };
    // A reply is read only after a "+" ack. Each case runs on the same connection, so the final
    // case shows the stub still serves after every bad one.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        wire.send(c.sent);
        EXPECT_EQ(wire.next(), c.ack);
        if (c.ack == "+")
            EXPECT_EQ(wire.next(), c.reply);
    }
    // The temporary Wire is closed at the end of the statement. While the first connection is
    // open, the stub must not accept a second.
    EXPECT_LT(Wire(stub.port).fd, 0) << "one debugger at a time";
    // Watches are bounded, and taking them away makes room again.
    for (int i = 0; i < 64; i++) {
        wire.send(rsp::frame("Z2,60000000,4"));
        EXPECT_EQ(wire.next(), "+");
        ASSERT_EQ(wire.next(), "OK") << i;
    }
    for (auto [packet, reply] : {std::pair{"Z2,60000000,4", "E01"}, {"z2,60000000,4", "OK"}, {"Z2,60000000,4", "OK"}}) {
        wire.send(rsp::frame(packet));
        EXPECT_EQ(wire.next(), "+");
        EXPECT_EQ(wire.next(), reply) << packet;
    }
    // A huge read comes back cut to what one packet holds.
    wire.send(rsp::frame("m400000,ffffffff"));
    EXPECT_EQ(wire.next(), "+");
    std::string big = wire.next();
    EXPECT_GT(big.size(), 1000u);
    EXPECT_LE(big.size(), rsp::kMaxPacket);
    // Ctrl-C on the wire stops the running guest.
    wire.send(rsp::frame("c"));
    EXPECT_EQ(wire.next(), "+");
    ASSERT_TRUE(pump({&stub}, [&] { return stub.out().find("spinning") != std::string::npos; }, Clock::now() + 10s));
    wire.send("\x03");
    EXPECT_EQ(wire.next(), "T02thread:1;");
    wire.send(rsp::frame("vKill;1"));
    EXPECT_EQ(wire.next(), "+");
    EXPECT_EQ(wire.next(), "OK");
    pump({&stub}, [] { return false; }, Clock::now() + 10s);
    stub.reap(Clock::now() + 10s);
    EXPECT_EQ(stub.status, 125);
}

TEST(GdbStub, APeerThatTalksWhileTheGuestRunsIsCutOff)
{
    Stub stub({"--timeout", "1", debuggee_image(), "spin"});
    ASSERT_FALSE(stub.port.empty()) << stub.err();
    Wire wire(stub.port);
    ASSERT_GE(wire.fd, 0);
    // The flood is sent while the guest runs, and the stub answers by closing the connection. The
    // guest then continues until --timeout 1 ends it with status 124.
    wire.send(rsp::frame("c"));
    EXPECT_EQ(wire.next(), "+");
    ASSERT_TRUE(pump({&stub}, [&] { return stub.out().find("spinning") != std::string::npos; }, Clock::now() + 10s));
    std::string flood;
    for (int i = 0; i < 1000; i++)
        flood += rsp::frame("g");
    send(wire.fd, flood.data(), flood.size(), MSG_NOSIGNAL);
    EXPECT_EQ(wire.next(), "<closed>");
    // Released, the guest runs on until its own limit.
    pump({&stub}, [] { return false; }, Clock::now() + 10s);
    stub.reap(Clock::now() + 10s);
    EXPECT_TRUE(contains(stub.err(), "time limit reached"));
    EXPECT_EQ(stub.status, 124);
}

TEST(GdbStub, ALostConnectionLetsTheGuestRunToItsEnd)
{
    Stub stub({zt::lumbrel_image()});
    ASSERT_FALSE(stub.port.empty()) << stub.err();
    {
        Wire wire(stub.port);
        ASSERT_GE(wire.fd, 0);
        // The breakpoint is acknowledged and the trailing "$m4000" is left unfinished when the
        // connection closes. The run must still complete with lumbrel's success output and status
        // 0.
        wire.send(rsp::frame("Z0,400000,1") + "$m4000");
        EXPECT_EQ(wire.next(), "+");
        EXPECT_EQ(wire.next(), "OK");
    }
    pump({&stub}, [] { return false; }, Clock::now() + 10s);
    stub.reap(Clock::now() + 10s);
    EXPECT_EQ(stub.out(), "Requested paging guards: null-page NX and .text/.rodata RO.\n");
    EXPECT_EQ(stub.status, 0);
}

// ---------------------------------------------------------------- packets

TEST(Rsp, FramingRoundTrips)
{
    // Runs of every length, through the counts the encoder must step
    // around ('#', '$', '+', '-'), and every byte that needs an escape.
    for (size_t n = 1; n < 300; n++) {
        // Each payload has a run of n zeros. A run whose count would encode as '#', '$', '+' or
        // '-' must be avoided; a count of 6, for example, would need '#' (6 + 29 = 35). The
        // find_first_of check proves that only the checksum's '#' appears after the opening '$'.
        std::string payload = "x" + std::string(n, '0') + "y";
        std::string framed = rsp::frame(payload);
        SCOPED_TRACE(framed);
        EXPECT_EQ(framed.find_first_of("$#", 1), framed.size() - 3);
        std::vector<rsp::Event> got;
        rsp::Decoder d;
        // feed appends one event per complete packet to got, so exactly one Packet is expected per
        // frame.
        d.feed(framed, got);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].kind, rsp::Event::Packet);
        EXPECT_EQ(got[0].payload, payload);
    }
    std::string bytes;
    for (int b = 0; b < 256; b++)
        bytes += char(b);
    std::vector<rsp::Event> got;
    rsp::Decoder d;
    // All 256 byte values, twice over, pass through escape and frame. The decoder must return them
    // unchanged.
    d.feed(rsp::frame(rsp::escape(bytes + bytes)), got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, bytes + bytes);
    // ' ' is 32, a count of 3, so "0* " becomes '0' followed by three more.
    EXPECT_EQ(rsp::decode_body("0* "), "0000");
}

// "C0b" carries signal 0x0b, which is 11. The address with 16 hex digits is accepted because its
// value fits 32 bits, unlike "m100000000,4" on the wire. Fields are compared only when the kind
// matches and is not Malformed.
TEST(Rsp, ParsesWhatGdbSends)
{
    struct Case {
        const char *packet;
        rsp::Request::Kind kind;
        bool step;
        int signal;
        uint32_t addr, length;
    } cases[] = {
        {"vCont;s:1;c", rsp::Request::Resume, true, 0, 0, 0},
        {"vCont;C0b:p1.-1", rsp::Request::Resume, false, 11, 0, 0},
        {"vCont;c:-1", rsp::Request::Resume, false, 0, 0, 0},
        {"s400010", rsp::Request::Resume, true, 0, 0x400010, 0},
        {"C05;400010", rsp::Request::Resume, false, 5, 0x400010, 0},
        {"Z2,0040a000,4", rsp::Request::InsertPoint, false, 0, 0x40a000, 4},
        {"m00000000ffffff00,10", rsp::Request::ReadMemory, false, 0, 0xffffff00, 16},
        {"qXfer:features:read:target.xml:7ff,ffb", rsp::Request::ReadFeatures, false, 0, 0x7ff, 0xffb},
        {"QCatchSyscalls:1;65;1", rsp::Request::CatchSyscalls, false, 0, 0, 0},
        {"QCatchSyscalls:1;", rsp::Request::Malformed, false, 0, 0, 0},
        {"Hgp0.0", rsp::Request::SetThread, false, 0, 0, 0},
        {"vCont;", rsp::Request::Malformed, false, 0, 0, 0},
        {"vCont;s:1;c:", rsp::Request::Malformed, false, 0, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.packet);
        rsp::Request r = rsp::parse(c.packet);
        EXPECT_EQ(r.kind, c.kind);
        if (r.kind != c.kind || r.kind == rsp::Request::Malformed)
            continue;
        EXPECT_EQ(r.step, c.step);
        EXPECT_EQ(r.signal, c.signal);
        EXPECT_EQ(r.addr, c.addr);
        EXPECT_EQ(r.length, c.length);
    }
    // Syscall numbers are read as hex, so "65" is 0x65, which is 101: the call the catchpoint test
    // catches.
    EXPECT_EQ(rsp::parse("QCatchSyscalls:1;65;1").syscalls, (std::vector<uint32_t>{0x65, 1}));
}
