// The two tools' command lines as a user types them: statuses, the one-line
// usage errors, --help and --version, the trace file and the outcome line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "bytes.hpp"
#include "harness.hpp"
#include "tools.hpp"

using namespace zt;
namespace fs = std::filesystem;

namespace {

const std::string kGuards = "Requested paging guards: null-page NX and .text/.rodata RO.\n";

// Builds the two-line usage error that both tools print on stderr: "tool: why", then a hint to run
// --help. For example, usage("zelkos-meta", "no IMAGE given") gives "zelkos-meta: no IMAGE
// given\nTry 'zelkos-meta --help' for more information.\n".
std::string usage(const std::string &tool, const std::string &why)
{
    return tool + ": " + why + "\nTry '" + tool + " --help' for more information.\n";
}

// Gives each test a scratch directory under the system temporary directory. The directory is
// created before the test and removed, with everything in it, afterwards.
class ToolLines : public testing::Test {
protected:
    // The process id in the name keeps test processes that run at the same time from sharing, or
    // removing, each other's directory.
    fs::path dir = fs::temp_directory_path() / ("zelkos-cli-" + std::to_string(getpid()));
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
};

} // namespace

// Each row runs one tool with one argument list and checks its exit status, stderr and stdout.
// Help rows are checked by their shape rather than their full text.
TEST_F(ToolLines, StatusAndMessageOfEachCommandLine)
{
    const std::string run = run_tool_path(), meta = meta_tool_path(), img = lumbrel_image();
    // A regular file. It is given where a directory is required, so that --root fails with "Not a
    // directory".
    const std::string file = (dir / "plain").string();
    std::ofstream(file) << "x";
    // lumbrel with its package section renamed away: a program that
    // declares only its command record.
    const std::string cmd_only = (dir / "cmd-only").string();
    {
        // A copy of lumbrel whose package section name has one letter changed. The tool no longer
        // finds that section by name, while the command section stays as it was.
        std::vector<uint8_t> bytes = file_bytes(img);
        const char name[] = ".zelkos.pkgmeta";
        // sizeof name counts the terminating NUL. The match therefore needs the name to end there,
        // and a longer name that begins the same way cannot match.
        auto at = std::search(bytes.begin(), bytes.end(), name, name + sizeof name);
        ASSERT_NE(at, bytes.end());
        // at[0] is the dot and at[1] is the first letter, so the section becomes
        // ".Zelkos.pkgmeta".
        at[1] = 'Z';
        std::ofstream(cmd_only, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }
    // Rows list the arguments, the expected status, stderr and stdout, in that order. A row that
    // gives four values leaves err_part empty, so its stderr is compared whole.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;          // exactly, when `err_part` is empty
        std::string out;          // exactly
        std::string err_part{};   // or a part of it
    } cases[] = {
        // Usage errors: one line naming the option and the value, a hint, 125.
        {{run}, 125, usage("zelkos-run", "no IMAGE given"), ""},
        {{run, "--bogus", img}, 125, usage("zelkos-run", "unknown option '--bogus'"), ""},
        {{run, "-x", img}, 125, usage("zelkos-run", "unknown option '-x'"), ""},
        {{run, "--console", "bogus", img}, 125, usage("zelkos-run", "--console: unknown mode 'bogus' (raw, ansi or auto)"), ""},
        {{run, "--max-insns"}, 125, usage("zelkos-run", "--max-insns needs a value (N)"), ""},
        {{run, "--stats=1", img}, 125, usage("zelkos-run", "--stats takes no value"), ""},
        {{run, "--help=1", img}, 125, usage("zelkos-run", "--help takes no value"), ""},
        {{meta, "--version=1", img}, 125, usage("zelkos-meta", "--version takes no value"), ""},
        {{run, "--timeout", "18446744073710", img}, 125,
         usage("zelkos-run", "--timeout: '18446744073710' is out of range (0.000001 to 31622400)"), ""},
        {{run, "--timeout", "-5", img}, 125, usage("zelkos-run", "--timeout: '-5' is out of range (0.000001 to 31622400)"), ""},
        {{run, "--timeout", "0", img}, 125, usage("zelkos-run", "--timeout: '0' is out of range (0.000001 to 31622400)"), ""},
        {{run, "--timeout", "1.5s", img}, 125,
         usage("zelkos-run", "--timeout: '1.5s' is not a number of seconds (such as 2 or 0.5, at most six decimals)"), ""},
        {{run, "--max-insns", "-1", img}, 125,
         usage("zelkos-run", "--max-insns: '-1' is out of range (1 to 18446744073709551615)"), ""},
        {{run, "--max-insns", "18446744073709551616", img}, 125,
         usage("zelkos-run", "--max-insns: '18446744073709551616' is out of range (1 to 18446744073709551615)"), ""},
        {{run, "--max-insns", " 5", img}, 125,
         usage("zelkos-run", "--max-insns: ' 5' is not a whole number (decimal, or hexadecimal after 0x)"), ""},
        {{run, "--max-insns", "0x", img}, 125,
         usage("zelkos-run", "--max-insns: '0x' is not a whole number (decimal, or hexadecimal after 0x)"), ""},
        {{run, "--tsc", "-1", img}, 125, usage("zelkos-run", "--tsc: '-1' is out of range (0 to 18446744073709551615)"), ""},
        {{run, "--refuse-guards", "99999999999", img}, 125,
         usage("zelkos-run", "--refuse-guards: '99999999999' is out of range (-2147483648 to 2147483647)"), ""},
        {{run, "--refuse-guards", "+1", img}, 125,
         usage("zelkos-run", "--refuse-guards: '+1' is not a whole number (decimal, or hexadecimal after 0x)"), ""},
        {{run, "--strsize", "\x1b[2J", img}, 125,
         usage("zelkos-run", "--strsize: '\\x1b[2J' is not a whole number (decimal, or hexadecimal after 0x)"), ""},
        {{run, "--root", "/no/such/dir", img}, 125,
         usage("zelkos-run", "--root /no/such/dir: cannot open: No such file or directory"), ""},
        {{run, "--root", file, img}, 125, usage("zelkos-run", "--root " + file + ": cannot open: Not a directory"), ""},
        {{run, "--outcome", "/no/such/dir/o", img}, 125,
         usage("zelkos-run", "--outcome /no/such/dir/o: cannot open: No such file or directory"), ""},
        {{run, "-o", "/no/such/dir/t", img}, 125,
         usage("zelkos-run", "--trace-file /no/such/dir/t: cannot open: No such file or directory"), ""},
        {{run, "--engine", "native", "--gdb", "0", img}, 125, usage("zelkos-run", "--gdb needs --engine emulator"), ""},
        // An empty address (an unset variable in a script) once ran the guest without the debugger.
        {{run, "--gdb", "", img}, 125, usage("zelkos-run", "--gdb: '' is not [HOST:]PORT (PORT 0 to 65535)"), ""},
        {{run, "--gdb", "99999", img}, 125, usage("zelkos-run", "--gdb: '99999' is not [HOST:]PORT (PORT 0 to 65535)"), ""},
        {{run, "--gdb", "localhost:", img}, 125,
         usage("zelkos-run", "--gdb: 'localhost:' is not [HOST:]PORT (PORT 0 to 65535)"), ""},
        {{meta}, 125, usage("zelkos-meta", "no IMAGE given"), ""},
        {{meta, img, img}, 125, usage("zelkos-meta", "one IMAGE expected, 2 given"), ""},
        {{meta, "--bogus", img}, 125, usage("zelkos-meta", "unknown option '--bogus'"), ""},
        // Help and version: standard output, status 0.
        {{run, "--help"}, 0, "", "", ""},
        {{meta, "--help", "whatever"}, 0, "", "", ""},
        {{meta, "-h"}, 0, "", "", ""},
        // Values in every accepted spelling, and what follows IMAGE is the guest's.
        {{run, "--max-insns=0x64", img}, 124,
         "zelkos-run: instruction limit reached: 100 instructions, stopped at eip 0x0040030d\n", ""},
        {{run, "--refuse-guards", "-1", img}, 1, "", "lumbrel: failed\n"},
        {{run, "--refuse-guards=-2147483648", "--tsc", "0xffffffffffffffff", img}, 1, "", "lumbrel: failed\n"},
        {{run, "--timeout", "30", "--max-insns", "1000", "--console", "raw", "--strsize", "0", img}, 0, "", kGuards},
        {{run, "--", img, "--bogus"}, 0, "", kGuards},
        {{run, img, "--bogus", "--max-insns", "x"}, 0, "", kGuards},
        {{run, "--stats", img}, 0, "zelkos-run: 354 instructions, 4 kernel calls\n", kGuards},
        // A result file that cannot be written is said, not lost in silence.
        {{run, "--outcome", "/dev/full", img}, 125,
         "zelkos-run: --outcome /dev/full: cannot write: No space left on device\n", kGuards},
        {{run, "-o", "/dev/full", img}, 125,
         "zelkos-run: --trace-file /dev/full: cannot write: No space left on device\n", kGuards},
        // A file the tools cannot use: its own status, and the reason.
        {{run, "/no/such"}, 126, "zelkos-run: /no/such: cannot open: No such file or directory\n", ""},
        {{meta, "/no/such"}, 1, "zelkos-meta: /no/such: cannot open: No such file or directory\n", ""},
        // Records: either one alone is described, neither is a refusal.
        {{meta, cmd_only}, 0, "",
         "command (ZCMD version 1)\n  description: Install optional paging guards.\n  name:        lumbrel\n"
         "package: no record\n"},
        {{meta, probe_image()}, 1,
         "zelkos-meta: " + probe_image() + ": no metadata records (no section .zelkos.cmdmeta or .zelkos.pkgmeta)\n",
         ""},
    };
    for (auto &c : cases) {
        // The arguments are joined with spaces so that any failed expectation names the command
        // line that produced it.
        std::string line;
        for (auto &a : c.args)
            line += " " + a;
        SCOPED_TRACE(line);
        ToolRun r = run_tool(c.args);
        // No tool run may end by a signal: each must exit with a status.
        EXPECT_EQ(r.signal, 0);
        // stderr is attached so that an unexpected status shows the tool's own explanation.
        EXPECT_EQ(r.status, c.status) << r.err;
        // Help rows check only the opening "usage: <tool> ", a mention of --version and an empty
        // stderr. Their err and out fields are never compared.
        if (c.args.size() > 1 && (c.args[1] == "--help" || c.args[1] == "-h")) {
            // The tool paths are absolute, but the usage line names only the file name, so the
            // name is taken from the path.
            std::string name = fs::path(c.args[0]).filename();
            // rfind with a start position of 0 returns 0 only when the output begins with the
            // text.
            EXPECT_EQ(r.out.rfind("usage: " + name + " ", 0), 0u) << r.out;
            EXPECT_NE(r.out.find("--version"), std::string::npos);
            EXPECT_EQ(r.err, "");
            continue;
        }
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.out);
    }
}

// For each tool, --version must print exactly one line on stdout that starts with the tool's name
// and "(lumbrel) ". It must exit with status 0 and leave stderr empty.
TEST_F(ToolLines, VersionNamesTheToolAndTheProject)
{
    for (const std::string tool : {"zelkos-run", "zelkos-meta"}) {
        // ZELKOS_BUILD_DIR is a string literal macro, so it joins with "/" at compile time.
        ToolRun r = run_tool({std::string(ZELKOS_BUILD_DIR "/") + tool, "--version"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind(tool + " (lumbrel) ", 0), 0u) << r.out;
        // Exactly one newline means the whole answer is a single line.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
        EXPECT_EQ(r.err, "");
    }
}

// With -o or --trace-file, the kernel-call trace goes only to the file, leaving stdout to the
// guest and stderr empty. With --trace alone, the same lines go to stderr.
TEST_F(ToolLines, TraceFileTakesTheTraceAwayFromTheTerminal)
{
    const std::string trace = (dir / "trace").string();
    // The expected trace of a lumbrel run, one line per kernel call. A long write buffer is shown
    // quoted and shortened with "...", followed by its full length.
    const std::vector<std::string> lines = {"SYS_PAGING_GUARDS() = 0", "write(1, \"Requested paging\"..., 59) = 59",
                                            "write(1, \"\\n\", 1) = 1", "_exit(0) = ?"};
    std::string expected;
    for (auto &l : lines)
        expected += l + "\n";
    // Both spellings write to the same path. The second run's check passes only if the tool
    // replaces the file's contents rather than appending to them.
    for (const char *spelling : {"-o", "--trace-file"}) {
        SCOPED_TRACE(spelling);
        ToolRun r = run_tool({run_tool_path(), spelling, trace, lumbrel_image()});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kGuards);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(slurp(trace), expected);
    }
    // Without a file the trace shares the terminal with the guest's output,
    // each line coming after the call it shows.
    ToolRun r = run_tool({run_tool_path(), "--trace", lumbrel_image()});
    // Only stderr is compared: the guest's own output stays on stdout.
    EXPECT_EQ(r.err, expected);
}

// What a tool prints is its answer: output that could not be written is a
// failure, said on stderr.
TEST_F(ToolLines, OutputThatCannotBeWrittenIsAFailure)
{
    const std::string run = run_tool_path(), meta = meta_tool_path();
    // The message a tool prints when its standard output cannot be written. The tool's name is put
    // in front of it.
    const std::string full = ": standard output: cannot write: No space left on device\n";
    // Listing an image's metadata fails with status 1, the same as the tool's other metadata
    // failures. --help and --version fail with the usage status 125.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{meta, lumbrel_image()}, 1, "zelkos-meta" + full},
        {{meta, "--version"}, 125, "zelkos-meta" + full},
        {{run, "--help"}, 125, "zelkos-run" + full},
        {{run, "--version"}, 125, "zelkos-run" + full},
    };
    for (auto &c : cases) {
        // The last argument tells the rows apart: either the image path or the option.
        SCOPED_TRACE(c.args.back());
        // /dev/full is given as the tool's standard output. Opening it succeeds, but every write
        // to it fails with "No space left on device".
        ToolRun r = run_tool(c.args, false, std::chrono::seconds(10), "/dev/full");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
}

// A console nobody reads (a pipe that filled up) holds the stand-in no
// longer than the time limit, on both engines.
TEST_F(ToolLines, TheTimeLimitHoldsWhileTheConsoleIsFull)
{
    // A FIFO serves as the console. The test holds it open but never reads from it, so once its
    // buffer fills, the guest's console writes block.
    const fs::path fifo = dir / "console";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening with O_RDWR keeps a reader end present, so the tool's open of the FIFO does not wait
    // for a reader. O_NONBLOCK lets the drain loop below stop when the FIFO is empty instead of
    // blocking.
    const int reader = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // never reads
    ASSERT_GE(reader, 0);
    // Four such arguments, echoed back, are far more than a pipe buffer holds, so the console is
    // full long before the guest could finish.
    const std::string arg(100'000, 'x');  // the probe echoes its arguments: 400 KB
    for (const char *engine : {"emulator", "native"}) {
        SCOPED_TRACE(engine);
        ToolRun r = run_tool({run_tool_path(), "--engine", engine, "--timeout", "0.3", probe_image(), arg, arg, arg,
                              arg},
                             false, std::chrono::seconds(10), fifo.string());
        // The run must end by itself, well inside the ten seconds given to run_tool.
        EXPECT_FALSE(r.hung);
        // 124 is the status for a reached limit, as in the --max-insns row above. The report gives
        // the limit in milliseconds: 0.3 seconds prints as 300 ms.
        EXPECT_EQ(r.status, 124);
        EXPECT_EQ(r.err.rfind("zelkos-run: time limit reached: 300 ms, stopped at eip ", 0), 0u) << r.err;
        // Emptying the FIFO means the next engine starts with a buffer that is not already full.
        // Once the FIFO is empty, read returns -1 because of O_NONBLOCK, which ends the loop.
        char drain[1 << 16];
        while (::read(reader, drain, sizeof drain) > 0) {
        }
    }
    ::close(reader);
}

// Runs zelkos-run --outcome on images patched at their entry point, and checks the one-line JSON
// it writes for each way a run can end.
TEST_F(ToolLines, OutcomeSaysHowTheRunEnded)
{
    // The command with its first instructions replaced, so that each way a
    // run can end happens right at the entry point 0x400000.
    std::ifstream f(lumbrel_image(), std::ios::binary);
    const std::string good{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    const size_t text = 0x1000;  // file offset of .text, where the entry point lies
    ASSERT_EQ(good.substr(text, 1), "\x31");  // _start's first instruction, xor
    // Writes a copy of the image with code over the start of .text into the scratch directory, and
    // returns its path.
    auto image = [&](const std::string &name, const std::string &code) {
        std::string b = good;
        // The number of bytes replaced equals the length of the code, so the file size and every
        // later offset stay as they were.
        b.replace(text, code.size(), code);
        std::string p = (dir / name).string();
        std::ofstream(p, std::ios::binary) << b;
        return p;
    };
    const std::string out = (dir / "outcome.json").string();
    // JSON numbers are decimal. For example, eip 4194304 is the entry point 0x400000, eip 4194305
    // is 0x400001, and address 268435456 is 0x10000000.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string json;
    } cases[] = {
        {{lumbrel_image()}, 0,
         R"({"end": "exit", "exit_code": 0, "status": 0, "kind": null, "address": null, "eip": 4194444, "report": "exited with status 0"})"},
        // A guest that exits with 139 is not a fault, whatever the status says.
        {{image("exit139", std::string("\xbb\x8b\x00\x00\x00\xb8\x02\x00\x00\x00\xcd\x80", 12))}, 139,
         R"({"end": "exit", "exit_code": 139, "status": 139, "kind": null, "address": null, "eip": 4194314, "report": "exited with status 139"})"},
        {{image("load", std::string("\xa1\x00\x00\x00\x10", 5))}, 139,
         R"({"end": "fault", "exit_code": 139, "status": null, "kind": "page fault", "address": 268435456, "eip": 4194304, "report": "page fault: read of unmapped address 0x10000000, 4 bytes, at eip 0x00400000"})"},
        {{image("ud2", "\x0f\x0b")}, 139,
         R"({"end": "fault", "exit_code": 139, "status": null, "kind": "invalid instruction", "address": null, "eip": 4194304, "report": "invalid instruction at eip 0x00400000"})"},
        // Reported at the instruction itself, not where its block began.
        {{image("in", "\x90\xec")}, 139,
         R"({"end": "fault", "exit_code": 139, "status": null, "kind": "general protection fault", "address": null, "eip": 4194305, "report": "general protection fault at eip 0x00400001"})"},
        {{image("jmp-out", "\xeb\x01\x90\x90\xe6\x60")}, 139,
         R"({"end": "fault", "exit_code": 139, "status": null, "kind": "general protection fault", "address": null, "eip": 4194308, "report": "general protection fault at eip 0x00400004"})"},
        {{image("sysenter", "\x90\x0f\x34")}, 139,
         R"({"end": "fault", "exit_code": 139, "status": null, "kind": "invalid instruction", "address": null, "eip": 4194305, "report": "invalid instruction at eip 0x00400001"})"},
        {{image("hlt", "\xf4")}, 135,
         R"({"end": "halt", "exit_code": 135, "status": null, "kind": null, "address": null, "eip": 4194304, "report": "halted (hlt) at eip 0x00400000"})"},
        {{"--max-insns", "3", lumbrel_image()}, 124,
         R"({"end": "limit", "exit_code": 124, "status": null, "kind": "instructions", "address": null, "eip": 4194313, "report": "instruction limit reached: 3 instructions, stopped at eip 0x00400009"})"},
        {{"/no/such"}, 126,
         R"({"end": "refused", "exit_code": 126, "status": null, "kind": null, "address": null, "eip": null, "report": "cannot open: No such file or directory"})"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.json);
        // --outcome comes before the case's own arguments. Options in a case, such as --max-insns,
        // still come before the image, and anything after the image belongs to the guest.
        std::vector<std::string> args = {run_tool_path(), "--outcome", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Removing the previous file makes a run that writes no outcome fail the comparison,
        // instead of passing on the last case's JSON.
        fs::remove(out);
        ToolRun r = run_tool(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Each outcome is a single JSON object followed by one newline.
        EXPECT_EQ(slurp(out), c.json + "\n");
    }
}
