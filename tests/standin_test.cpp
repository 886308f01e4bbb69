// The stand-in itself: loader, kernel gate, guards, file root, limits and
// the harness's calling convention, shown on the harness's own probe image.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "emu/calls.hpp"
#include "emu/console.hpp"
#include "emu/image.hpp"
#include "emu/meta.hpp"
#include "emu/process.hpp"
#include "bytes.hpp"
#include "harness.hpp"

using namespace zt;
namespace fs = std::filesystem;

namespace {

// The host process's peak resident size so far.
long peak_rss_kib()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Offset of program header i of a well-formed image.
size_t phdr(const std::vector<uint8_t> &b, int i) { return get<uint32_t>(b, 28) + size_t(i) * get<uint16_t>(b, 42); }

std::string refusal(std::vector<uint8_t> b)
{
    try {
        zelkos::parse_image(std::move(b));
    } catch (const zelkos::ImageError &e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(Loader, RefusesMalformedImages)
{
    const auto good = file_bytes(probe_image());
    ASSERT_EQ(refusal(good), "");
    struct Case {
        const char *name;
        std::function<void(std::vector<uint8_t> &)> spoil;
        const char *message;
    } cases[] = {
        {"empty file", [](auto &b) { b.clear(); }, "truncated ELF header"},
        {"truncated header", [](auto &b) { b.resize(40); }, "truncated ELF header"},
        {"not ELF", [](auto &b) { b[1] = 'X'; }, "not an ELF file"},
        {"64-bit class", [](auto &b) { b[4] = 2; }, "not a 32-bit ELF file"},
        {"big-endian", [](auto &b) { b[5] = 2; }, "not a little-endian"},
        {"wrong machine", [](auto &b) { put<uint16_t>(b, 18, 62); }, "wrong machine 62"},
        {"shared object", [](auto &b) { put<uint16_t>(b, 16, 3); }, "not a static executable"},
        {"program headers beyond the file", [](auto &b) { put<uint32_t>(b, 28, uint32_t(b.size()) - 8); },
         "program headers lie beyond"},
        {"interpreter", [](auto &b) { put<uint32_t>(b, phdr(b, 1), 3); }, "has an interpreter"},
        {"dynamic section", [](auto &b) { put<uint32_t>(b, phdr(b, 2), 2); }, "has a dynamic section"},
        {"segment beyond the file", [](auto &b) { put<uint32_t>(b, phdr(b, 0) + 16, uint32_t(b.size())); },
         "segment 0 lies beyond the end of the file"},
        {"segment in the null page", [](auto &b) { put<uint32_t>(b, phdr(b, 0) + 8, 0x100); },
         "lies in the null page"},
        {"absurd size", [](auto &b) { put<uint32_t>(b, phdr(b, 2) + 20, 0xF0000000); }, "absurd size"},
        {"overlapping segments", [](auto &b) { put<uint32_t>(b, phdr(b, 1) + 8, get<uint32_t>(b, phdr(b, 0) + 8)); },
         "overlap"},
        {"entry outside text", [](auto &b) { put<uint32_t>(b, 24, get<uint32_t>(b, phdr(b, 2) + 8)); },
         "outside every executable segment"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto b = good;
        c.spoil(b);
        std::string why = refusal(b);
        EXPECT_NE(why.find(c.message), std::string::npos) << "message: " << why;
        EXPECT_EQ(why.find('\n'), std::string::npos);
    }
}

TEST(Loader, SurvivesEveryTruncationAndByteFlip)
{
    // Every prefix and a sweep of single-byte changes over the headers:
    // a refusal or a valid image, never a crash.
    const auto good = file_bytes(probe_image());
    for (size_t n = 0; n < good.size(); n += (n < 512 ? 1 : 97))
        refusal(std::vector<uint8_t>(good.begin(), good.begin() + n));
    for (size_t i = 0; i < 52 + 3 * 32; i++)
        for (uint8_t v : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
            auto b = good;
            b[i] = v;
            refusal(b);
        }
}

TEST(Gate, ClobbersEbxEcxEdxAndKeepsTheRest)
{
    Guest g(probe_image());
    uint32_t out = g.alloc(28);
    uint32_t eax = g.call("probe_gate_regs", {777, out});
    EXPECT_EQ(int32_t(eax), -38);  // unknown call: ENOSYS, but recorded
    ASSERT_EQ(g.calls().size(), 1u);
    const auto &c = g.calls()[0];
    EXPECT_EQ(c.nr, 777);
    EXPECT_EQ(c.ebx, 0x11111111u);
    EXPECT_EQ(c.ecx, 0x22222222u);
    EXPECT_EQ(c.edx, 0x33333333u);
    EXPECT_EQ(c.esi, 0x44444444u);
    EXPECT_EQ(c.edi, 0x55555555u);
    EXPECT_EQ(c.ebp, 0x66666666u);
    EXPECT_NE(g.read32(out + 0), 0x11111111u);
    EXPECT_NE(g.read32(out + 4), 0x22222222u);
    EXPECT_NE(g.read32(out + 8), 0x33333333u);
    EXPECT_EQ(g.read32(out + 12), 0x44444444u);
    EXPECT_EQ(g.read32(out + 16), 0x55555555u);
    EXPECT_EQ(g.read32(out + 20), 0x66666666u);
    EXPECT_EQ(int32_t(g.read32(out + 24)), -38);
}

TEST(Gate, ScriptedAnswersComeBackInOrderThenTheServiceAnswers)
{
    Guest g(probe_image());
    uint32_t buf = g.str("hello");
    g.answer(1, {Reply::ret(3), Reply::ret(-5)});
    EXPECT_EQ(g.call("probe_gate3", {1, 1, buf, 5}), 3u);
    EXPECT_EQ(int32_t(g.call("probe_gate3", {1, 1, buf, 5})), -5);
    EXPECT_EQ(g.call("probe_gate3", {1, 1, buf, 5}), 5u);
    EXPECT_EQ(g.console_writes(), (std::vector<std::string>{"hel", "hello"}));
    auto w = g.calls(1);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_TRUE(w[0].scripted);
    EXPECT_EQ(w[0].data, "hello");
    EXPECT_FALSE(w[2].scripted);

    uint32_t in = g.alloc(8, 0xAA);
    g.answer(3, {Reply::data("abcdefghij")});
    EXPECT_EQ(g.call("probe_gate3", {3, 0, in, 4}), 4u);
    EXPECT_EQ(g.read(in, 5), "abcd\xAA");
}

TEST(Gate, StandardInputAndPipesOfTheHarness)
{
    Guest g(probe_image());
    g.set_input(0, "typed");
    g.attach_pipe(7);
    uint32_t buf = g.alloc(8, 0xEE);
    EXPECT_EQ(g.call("probe_gate3", {3, 0, buf, 3}), 3u);
    EXPECT_EQ(g.call("probe_gate3", {3, 0, buf + 3, 8}), 2u);
    EXPECT_EQ(g.call("probe_gate3", {3, 0, buf, 8}), 0u);   // end of input
    EXPECT_EQ(g.read(buf, 6), "typed\xEE");
    EXPECT_EQ(g.call("probe_gate3", {1, 7, buf, 5}), 5u);
    EXPECT_EQ(g.pipe_bytes(7), "typed");
    EXPECT_EQ(g.console(), "");
    EXPECT_EQ(int32_t(g.call("probe_gate3", {1, 9, buf, 5})), -9);   // EBADF
}

TEST(Harness, VariadicAnd64BitAndLongDoubleResults)
{
    Guest g(probe_image());
    EXPECT_EQ(g.call("probe_sum", {4, 1, 2, 3, -10}), uint32_t(-4));
    EXPECT_EQ(g.call64("probe_sum64", {2, Arg::u64(0x100000000ull), Arg::u64(0xFFFFFFFFull)}), 0x1FFFFFFFFull);
    // 1/3 in 64-bit precision, rounded to nearest: bit-exact, which also
    // shows the x87 kept its full precision after a control-word reload.
    uint32_t d = g.alloc(8);
    double half = 0.5;
    g.write(d, std::string_view(reinterpret_cast<char *>(&half), 8));
    zt::X87 third = g.call_x87("probe_divide", {1, 3, d});
    EXPECT_EQ(third.sign_exp, 0x3FFD);
    EXPECT_EQ(third.mantissa, 0xAAAAAAAAAAAAAAABull);
    EXPECT_EQ(third, zt::X87::of(1.0L / 3.0L));
    zt::X87 minus = g.call_x87("probe_divide", {-2, 1, d});
    EXPECT_EQ(minus.sign_exp, 0xC000);
    EXPECT_EQ(minus.mantissa, 0x8000000000000000ull);
}

TEST(Harness, FixesTheTimeStampCounter)
{
    Guest g(probe_image());
    g.set_tsc(0x123456789ABCDEF0ull);
    EXPECT_EQ(g.call64("probe_rdtsc"), 0x123456789ABCDEF0ull);
    g.set_tsc(42);
    EXPECT_EQ(g.call64("probe_rdtsc"), 42u);
}

// The emulator answers rdtsc by stopping and going on after it: the count
// of instructions stays exact, and an instruction limit still falls where
// it should.
TEST(Harness, AnsweredTimeStampReadsCountAsOneInstructionEach)
{
    Guest g(probe_image());
    g.set_tsc(9);
    const uint32_t slot = g.sym("probe_slot");
    g.write(slot, "\x90\x0F\x31\x90\x0F\x01\xF9\x90\xC3");  // nop rdtsc nop rdtscp nop ret
    auto &m = g.process().machine();
    m.count_instructions();
    const uint64_t before = m.instructions();
    auto r = g.call_full("probe_slot");
    ASSERT_TRUE(r.returned()) << r.outcome.report;
    EXPECT_EQ(r.edx_eax(), 9u);
    EXPECT_EQ(m.instructions() - before, 6u);
    g.set_insn_limit(4);  // stops before the nop after rdtscp
    r = g.call_full("probe_slot");
    EXPECT_EQ(r.outcome.kind, zt::Outcome::Limit);
    EXPECT_EQ(r.outcome.eip, slot + 7);
}

// Under a debugger's step an answered rdtsc is one step like any other.
TEST(Harness, ASteppedTimeStampReadStopsRightAfterIt)
{
    zelkos::Process p = probe_process();
    p.set_tsc(0x500000006ull);
    const uint32_t slot = p.image().symbol("probe_slot").value();
    p.start({"probe"});
    ASSERT_TRUE(p.engine().write(slot, "\x0F\x31\x90", 3));  // rdtsc; nop
    p.engine().set_reg(zelkos::Reg::Eip, slot);
    p.machine().enable_debug(true);
    p.machine().set_stepping(true);
    Outcome o = p.resume();
    ASSERT_EQ(o.kind, Outcome::Stopped) << o.report;
    EXPECT_EQ(o.eip, slot + 2);
    EXPECT_EQ(p.engine().reg(zelkos::Reg::Eax), 6u);
    EXPECT_EQ(p.engine().reg(zelkos::Reg::Edx), 5u);
    o = p.resume();
    EXPECT_EQ(o.eip, slot + 3);
}

// Code the host writes over code that already ran (the kernel storing what
// the guest reads, a test, a debugger) runs as written, not as it was.
TEST(Gate, CodeReadOverCodeThatRanRunsAsRead)
{
    Guest g(probe_image());
    const uint32_t slot = g.sym("probe_slot");
    g.write(slot, "\xB0\x01\xC3");  // mov al, 1; ret
    EXPECT_EQ(g.call("probe_slot") & 0xFF, 1u);
    g.write(slot, "\xB0\x02\xC3");
    EXPECT_EQ(g.call("probe_slot") & 0xFF, 2u);
    g.set_input(0, "\xB0\x03\xC3");
    EXPECT_EQ(g.call("probe_gate3", {3, 0, slot, 3}), 3u);
    EXPECT_EQ(g.call("probe_slot") & 0xFF, 3u);
}

TEST(Guards, TextIsWritableOnlyUntilCall101)
{
    Guest g(probe_image());
    EXPECT_EQ(g.call("probe_poke_text"), 1u);
    EXPECT_EQ(g.call("probe_gate3", {101, 0, 0, 0}), 0u);
    auto r = g.call_full("probe_poke_text");
    ASSERT_EQ(r.outcome.kind, zt::Outcome::Fault);
    EXPECT_EQ(r.outcome.address, g.sym("probe_target"));
    EXPECT_NE(r.outcome.report.find("write to read-only"), std::string::npos) << r.outcome.report;
    // Code still runs after the guards are on.
    EXPECT_EQ(g.call("probe_target"), 7u);
}

TEST(Guards, NullPageReadsOnlyFaultAfterCall101)
{
    Guest g(probe_image());
    EXPECT_EQ(g.call("probe_read", {0}), 0u);
    EXPECT_EQ(g.call("probe_gate3", {101, 0, 0, 0}), 0u);
    auto r = g.call_full("probe_read", {8});
    ASSERT_EQ(r.outcome.kind, zt::Outcome::Fault);
    EXPECT_EQ(r.outcome.address, 8u);
    // The eip is the load's own, not the start of its block: the byte
    // there begins a move through a register (8b /r).
    EXPECT_GT(r.outcome.eip, g.sym("probe_read"));
    EXPECT_LT(r.outcome.eip, g.sym("probe_read") + 16);
    EXPECT_EQ(uint8_t(g.read(r.outcome.eip, 1)[0]), 0x8b);
    EXPECT_NE(r.outcome.report.find("read of unmapped address 0x00000008"), std::string::npos) << r.outcome.report;
    EXPECT_NE(r.outcome.report.find("at eip 0x"), std::string::npos);
}

TEST(Guards, ARefusedCall101ChangesNothing)
{
    auto r = run_image(probe_image(), {.guards_answer = -1});
    EXPECT_EQ(r.outcome.kind, zt::Outcome::Exited);
    zelkos::ProcessOptions po;
    po.guards_answer = 1;
    zelkos::Process p = probe_process(po);
    EXPECT_EQ(p.call(p.image().symbol("probe_gate3").value(), {101, 0, 0, 0}).kind, zt::Outcome::Returned);
    EXPECT_EQ(p.machine().reg(UC_X86_REG_EAX), 1u);
    EXPECT_FALSE(p.kernel().guards_installed());
    EXPECT_TRUE(p.machine().accessible(0, 4, UC_PROT_READ));
}

TEST(Faults, ReportedWithoutCrashingTheHost)
{
    Guest g(probe_image());
    auto r = g.call_full("probe_divzero", {1, 0});
    EXPECT_EQ(r.outcome.kind, zt::Outcome::Fault);
    EXPECT_NE(r.outcome.report.find("divide error"), std::string::npos) << r.outcome.report;

    // A bad buffer handed to the kernel ends the run with a report.
    Guest k(probe_image());
    k.install_guards();
    auto w = k.call_full("probe_gate3", {1, 1, 16, 4});
    EXPECT_EQ(w.outcome.kind, zt::Outcome::Fault);
    EXPECT_NE(w.outcome.report.find("kernel fault: write (1) reads unreadable guest memory at 0x00000010"),
              std::string::npos)
        << w.outcome.report;
}

// An exception in one of the stand-in's hooks (memory running out, a
// protection the engine refuses) must not unwind through the emulator: the
// run ends as an error of the stand-in, and the machine still runs.
TEST(Faults, AnExceptionInAHookEndsTheRunAsAnErrorOfTheStandIn)
{
    Guest g(probe_image());
    bool fail = true;
    g.process().machine().at_address(g.sym("probe_target"), [&] {
        if (fail)
            throw std::runtime_error("no memory left");
    });
    auto r = g.call_full("probe_target");
    EXPECT_EQ(r.outcome.kind, zt::Outcome::Error);
    EXPECT_EQ(r.outcome.report, "stand-in error: no memory left");
    fail = false;
    EXPECT_EQ(g.call("probe_target"), 7u);

    Guest k(probe_image());
    k.process().machine().on_interrupt([](uint32_t) { throw std::bad_alloc(); });
    auto c = k.call_full("probe_gate3", {20, 0, 0, 0});
    EXPECT_EQ(c.outcome.kind, zt::Outcome::Error);
    EXPECT_EQ(c.outcome.report, "stand-in error: std::bad_alloc");
    EXPECT_EQ(k.call("probe_target"), 7u);
}

// A path that runs into the top of the address space is unreadable there:
// it does not go on at address 0, where the null page (before the guards)
// would have ended it.
TEST(Gate, APathStopsAtTheTopOfTheAddressSpace)
{
    Guest g(probe_image());
    g.process().engine().map(0xFFFFF000, zelkos::kPage, zelkos::kProtRead | zelkos::kProtWrite, "top");
    g.write(0xFFFFFFFE, "ab");
    auto r = g.call_full("probe_gate3", {4, 0xFFFFFFFE, 0, 0});
    EXPECT_EQ(r.outcome.kind, zt::Outcome::Fault);
    EXPECT_NE(r.outcome.report.find("kernel fault: open (4) reads unreadable guest memory at 0x00000000"),
              std::string::npos)
        << r.outcome.report;
}

// Hostile guests: each ends with its one-line report, the same on both
// engines, and the same process still runs code and serves kernel calls
// afterwards. Nothing the guest names is read or written beyond what it may
// reach, and a buffer that runs off a mapping is reported where it stops
// being reachable.
TEST(Hostile, EachEndsWithItsReportAndTheHostCarriesOn)
{
    using zelkos::hex32;
    struct Row {
        const char *what;
        bool guards;  // call 101 first
        // Runs the hostile act; returns its outcome and the report expected.
        std::function<std::pair<CallResult, std::string>(Guest &)> act;
        Outcome::Kind kind = Outcome::Fault;
        bool counts = false;  // needs instruction counting: the emulator only
        // The engines agree on the kind of report, not on its eip: code that
        // runs into an unmapped page is named by the start of the block the
        // emulator was translating, and the blocks differ.
        bool same_eip = true;
    };
    auto gate = [](Guest &g, int nr, uint32_t a, uint32_t b, uint32_t c) {
        return g.call_full("probe_gate3", {nr, a, b, c});
    };
    const Row rows[] = {
        {"writes its own code", true,
         [](Guest &g) {
             const uint32_t code = g.sym("probe_target");
             return std::pair{g.call_full("probe_write", {code, 0x90909090u}),
                              "page fault: write to read-only address " + hex32(code)};
         }},
        {"writes its constants", true,
         [](Guest &g) {
             const uint32_t c = g.sym("probe_constant");
             auto r = g.call_full("probe_write", {c, 6});
             EXPECT_EQ(g.read32(c), 5u);
             return std::pair{r, "page fault: write to read-only address " + hex32(c)};
         }},
        {"jumps to the null page", true,
         [](Guest &g) {
             return std::pair{g.call_full("probe_call", {0}), std::string("execute of unmapped address 0x00000000")};
         }},
        {"jumps to the null page before the guards", false,
         [](Guest &g) {
             // The page is there and all zeros: the zeros run as code until
             // something faults.
             return std::pair{g.call_full("probe_call", {0}), std::string("page fault: ")};
         },
         Outcome::Fault, false, false},
        {"jumps into its data", true,
         [](Guest &g) {
             const uint32_t d = g.sym("probe_counter");
             return std::pair{g.call_full("probe_call", {d}), "execute of non-executable address " + hex32(d)};
         }},
        {"runs rdtsc from its data", false,
         [](Guest &g) {
             // The native engine answers a trapped rdtsc itself; from a page
             // the guest may not execute it is a fault all the same.
             const uint32_t d = g.put("\x0F\x31\xC3");
             return std::pair{g.call_full("probe_call", {d}), "execute of non-executable address " + hex32(d)};
         }},
        {"writes from the null page", true,
         [gate](Guest &g) {
             return std::pair{gate(g, 1, 1, 0x10, 5),
                              std::string("kernel fault: write (1) reads unreadable guest memory at 0x00000010")};
         }},
        {"writes past the end of a mapping", false,
         [gate](Guest &g) {
             const uint32_t buf = g.put_at_page_end("abc");
             auto r = gate(g, 1, 1, buf, 10);
             EXPECT_EQ(g.console(), "");
             return std::pair{r, "kernel fault: write (1) reads unreadable guest memory at " + hex32(buf + 3)};
         }},
        {"writes 2^31 - 1 bytes from a three-byte buffer", false,
         [gate](Guest &g) {
             // The host must not set aside memory for bytes the guest does
             // not have before it finds that out.
             const long before = peak_rss_kib();
             const uint32_t buf = g.put_at_page_end("abc");
             auto r = gate(g, 1, 1, buf, 0x7fffffff);
             EXPECT_LT(peak_rss_kib() - before, 256 * 1024);
             return std::pair{r, "kernel fault: write (1) reads unreadable guest memory at " + hex32(buf + 3)};
         }},
        {"stores 2^31 - 1 bytes from a two-byte buffer", false,
         [gate](Guest &g) {
             const long before = peak_rss_kib();
             const uint32_t buf = g.put_at_page_end("ab");
             auto r = gate(g, 21, g.str("hostile-big.bin"), buf, 0x7fffffff);
             EXPECT_LT(peak_rss_kib() - before, 256 * 1024);
             EXPECT_FALSE(fs::exists("hostile-big.bin"));
             return std::pair{r, "kernel fault: writefile (21) reads unreadable guest memory at " + hex32(buf + 2)};
         }},
        {"reads past the end of a mapping", false,
         [gate](Guest &g) {
             g.set_input(0, "0123456789");
             const uint32_t buf = g.put_at_page_end("xyz");
             auto r = gate(g, 3, 0, buf, 10);
             EXPECT_EQ(g.read(buf, 3), "xyz");
             return std::pair{r, "kernel fault: read (3) writes unwritable guest memory at " + hex32(buf + 3)};
         }},
        {"reads into its own code", true,
         [gate](Guest &g) {
             g.set_input(0, "0123456789");
             const uint32_t code = g.sym("probe_target");
             const std::string before = g.read(code, 4);
             auto r = gate(g, 3, 0, code, 4);
             EXPECT_EQ(g.read(code, 4), before);
             return std::pair{r, "kernel fault: read (3) writes unwritable guest memory at " + hex32(code)};
         }},
        {"opens a path that runs off a mapping", false,
         [gate](Guest &g) {
             const uint32_t path = g.put_at_page_end("abc");  // no zero byte
             return std::pair{gate(g, 4, path, 0, 0),
                              "kernel fault: open (4) reads unreadable guest memory at " + hex32(path + 3)};
         }},
        {"stores a file from past the end of a mapping", false,
         [gate](Guest &g) {
             const std::string name = "hostile-" + std::to_string(getpid()) + ".txt";
             const uint32_t buf = g.put_at_page_end("ab");
             auto r = gate(g, 21, g.str(name), buf, 100);
             EXPECT_FALSE(fs::exists(name));
             return std::pair{r, "kernel fault: writefile (21) reads unreadable guest memory at " + hex32(buf + 2)};
         }},
        {"loops forever: the instruction limit", false,
         [](Guest &g) {
             g.set_insn_limit(100000);
             auto r = g.call_full("probe_spin");
             g.set_insn_limit(200'000'000);
             return std::pair{r, std::string("instruction limit reached: 100000 instructions")};
         },
         Outcome::Limit, true},
        {"loops forever: the time limit", false,
         [](Guest &g) {
             const zelkos::Limits before = g.process().limits();
             g.process().limits() = {0, 50'000};
             auto r = g.call_full("probe_spin");
             g.process().limits() = before;
             return std::pair{r, std::string("time limit reached: 50 ms")};
         },
         Outcome::Limit},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> reports;
        std::vector<Outcome> outcomes;
        for (EngineKind e : kEngines) {
            if (r.counts && e == EngineKind::Native)
                continue;
            SCOPED_TRACE(engine_name(e));
            Guest g(probe_image(), ".", e);
            if (r.guards)
                ASSERT_EQ(g.call("probe_gate3", {101, 0, 0, 0}), 0u);
            auto [res, report] = r.act(g);
            EXPECT_EQ(res.outcome.kind, r.kind) << res.outcome.report;
            EXPECT_NE(res.outcome.report.find(report), std::string::npos) << res.outcome.report;
            EXPECT_EQ(res.outcome.report.find('\n'), std::string::npos);
            reports.push_back(res.outcome.report);
            outcomes.push_back(res.outcome);
            // The host carries on: code runs, and the kernel serves the next call.
            EXPECT_EQ(g.call("probe_target"), 7u);
            g.clear_calls();
            EXPECT_EQ(g.call("probe_gate3", {1, 1, g.str("ok"), 2}), 2u);
            EXPECT_TRUE(g.console().ends_with("ok"));
        }
        auto before_eip = [](const std::string &s) { return s.substr(0, s.find(" at eip ")); };
        EXPECT_EQ(r.same_eip ? reports.front() : before_eip(reports.front()),
                  r.same_eip ? reports.back() : before_eip(reports.back()));
        // What scripts and the debugger read besides the report.
        EXPECT_EQ(outcomes.front().signal, outcomes.back().signal);
        EXPECT_EQ(outcomes.front().address, outcomes.back().address);
        if (r.same_eip)
            EXPECT_EQ(outcomes.front().eip, outcomes.back().eip);
    }
}

TEST(Limits, ARunawayLoopStopsAtTheInstructionLimit)
{
    Guest g(probe_image());
    g.set_insn_limit(100000);
    auto r = g.call_full("probe_spin");
    EXPECT_EQ(r.outcome.kind, zt::Outcome::Limit);
    EXPECT_NE(r.outcome.report.find("instruction limit"), std::string::npos);
    uint64_t n = g.process().machine().instructions();
    EXPECT_GE(n, 100000u);
    EXPECT_LT(n, 100100u);
}

// The time limit is on the guest's running time: a debugger's stop does
// not use it up, and a resume gets only what is left of it, not a fresh one.
TEST(Limits, TheTimeLimitCountsTheGuestsRunningTimeAcrossStops)
{
    zelkos::ProcessOptions opt;
    opt.limits.timeout_us = 1'000'000;
    zelkos::Process p = probe_process(opt);
    p.start({"probe"});
    p.engine().set_reg(zelkos::Reg::Eip, p.image().symbol("probe_spin").value());
    p.machine().enable_debug(true);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        p.machine().interrupt();
    });
    Outcome o = p.resume();
    stopper.join();
    ASSERT_EQ(o.kind, Outcome::Stopped) << o.report;
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the debugger's pause
    const auto t0 = std::chrono::steady_clock::now();
    o = p.resume();
    EXPECT_EQ(o.kind, Outcome::Limit) << o.report;
    EXPECT_EQ(o.report.rfind("time limit reached: 1000 ms, stopped at eip ", 0), 0u) << o.report;
    // About 0.2 s are left; a fresh limit would run a whole second more.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_EQ(p.resume().kind, Outcome::Limit);  // and nothing is left after it
}

// Only a guest call returns to the sentinel page. A program that jumps
// there runs into its hlt bytes: a halt, on both engines, and not a
// failure of the stand-in with an empty report.
TEST(Run, AProgramThatJumpsToTheReturnSentinelHalts)
{
    for (EngineKind e : kEngines) {
        SCOPED_TRACE(engine_name(e));
        zelkos::Process p = probe_process(e);
        const uint32_t slot = p.image().symbol("probe_slot").value();
        const char jump[] = "\xB8\x00\x00\x00\x90\xFF\xE0";  // mov eax, 0x90000000; jmp eax
        p.start({"probe"});
        ASSERT_TRUE(p.engine().write(slot, jump, sizeof jump - 1));
        p.engine().set_reg(zelkos::Reg::Eip, slot);
        Outcome o = p.resume();
        EXPECT_EQ(o.kind, Outcome::Halted) << o.report;
        EXPECT_EQ(o.eip, zelkos::kSentinel);
        EXPECT_EQ(o.signal, SIGSEGV);
        EXPECT_EQ(o.report, "halted (hlt) at eip 0x90000000");
    }
}

// Arguments too long for the guest's stack are refused before the guest
// runs: they were written unchecked past the stack, and the guest then
// seemed to fault on its first instruction.
TEST(Run, ArgumentsThatDoNotFitTheStackAreRefused)
{
    for (EngineKind e : kEngines) {
        SCOPED_TRACE(engine_name(e));
        zelkos::Process p = probe_process(e);
        const std::vector<std::string> args(10, std::string(120000, 'a'));
        try {
            p.start(args);
            ADD_FAILURE() << "started";
        } catch (const zelkos::EngineError &err) {
            EXPECT_STREQ(err.what(), "arguments too long: 1200058 bytes, and the guest's stack takes at most 983040");
        }
        // What fits still runs.
        auto r = run_image(probe_image(), {.args = {"one", std::string(400000, 'b')}, .engine = e});
        EXPECT_EQ(r.status, 3) << r.outcome.report;
    }
}

TEST(Run, EntryStackArgumentsAndAlignment)
{
    auto r = run_image(probe_image(), {.args = {"one", "", "three"}});
    ASSERT_EQ(r.outcome.kind, zt::Outcome::Exited) << r.outcome.report;
    EXPECT_EQ(r.status, 4);   // argc; 100 or 101 would mean a bad vector or alignment
    EXPECT_EQ(r.console, "probe.elf\none\n\nthree\n");
}

class FileRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        base = fs::temp_directory_path() / ("zelkos-root-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base);
        fs::create_directories(base / "root" / "sub");
        std::ofstream(base / "secret") << "outside";
        std::ofstream(base / "root" / "inside.txt") << "inside";
        fs::create_symlink("../secret", base / "root" / "up");
        fs::create_symlink((base / "secret").string(), base / "root" / "abs");
        fs::create_symlink("../../secret", base / "root" / "sub" / "deep");
    }
    void TearDown() override { fs::remove_all(base); }

    // Opens path in the guest with call 4 and reads what it got.
    std::string guest_read(const std::string &path, EngineKind engine)
    {
        zelkos::ProcessOptions po;
        po.root = (base / "root").string();
        po.engine = engine;
        zelkos::Process p = probe_process(po);
        auto sym = [&](const char *n) { return p.image().symbol(n).value(); };
        zelkos::Engine &m = p.engine();
        m.map(zelkos::kScratchBase, 0x1000, zelkos::kProtRead | zelkos::kProtWrite, "scratch");
        m.write(zelkos::kScratchBase, path.c_str(), path.size() + 1);
        p.call(sym("probe_gate3"), {4, zelkos::kScratchBase, 0, 0});
        int32_t fd = int32_t(m.reg(zelkos::Reg::Eax));
        if (fd < 0)
            return "error " + std::to_string(fd);
        uint32_t buf = zelkos::kScratchBase + 0x800;
        p.call(sym("probe_gate3"), {3, uint32_t(fd), buf, 64});
        int32_t n = int32_t(m.reg(zelkos::Reg::Eax));
        std::string got(size_t(std::max(n, 0)), '\0');
        m.read(buf, got.data(), got.size());
        return got;
    }

    fs::path base;
};

TEST_F(FileRoot, TheGuestCannotLeaveItsRoot)
{
    struct Case {
        const char *path;
        const char *expect;
    } cases[] = {
        {"inside.txt", "inside"},
        {"/inside.txt", "inside"},
        {"sub/../inside.txt", "inside"},
        {"../secret", "error -2"},
        {"../../../../secret", "error -2"},
        {"/../secret", "error -2"},
        {"up", "error -2"},     // a link resolved inside the root finds nothing
        {"abs", "error -2"},
        {"sub/deep", "error -2"},
        {"", "error -2"},
    };
    for (EngineKind e : kEngines)
        for (auto &c : cases) {
            SCOPED_TRACE(engine_name(e) + " " + c.path);
            EXPECT_EQ(guest_read(c.path, e), c.expect);
        }
}

// Creating and storing files: a path with "..", an absolute one or one
// through a link lands inside the root or nowhere; the tree outside it is
// never written.
TEST_F(FileRoot, WritesStayInsideTheRoot)
{
    struct Case {
        const char *path;
        const char *lands;  // where the file appears beneath the root, or nullptr
    } cases[] = {
        {"../escape", "escape"},
        {"../../../escape", "escape"},
        {"/../escape", "escape"},
        {"sub/../../escape", "escape"},
        {"up", "secret"},        // the link's "../secret", taken inside the root
        {"abs", nullptr},        // the link's absolute path does not exist inside
        {"sub/deep", "secret"},
    };
    auto outside = [&] {
        std::vector<std::string> names;
        for (auto &e : fs::directory_iterator(base))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        std::ifstream f(base / "secret");
        return std::string(std::istreambuf_iterator<char>(f), {}) + "|" + std::to_string(names.size());
    };
    const std::string before = outside();
    for (auto &c : cases) {
        for (EngineKind e : kEngines) {
            for (int nr : {21, 4}) {
                SCOPED_TRACE(std::string(c.path) + (nr == 21 ? " by writefile" : " by open for creating") + " on the " +
                             engine_name(e));
                Guest g(probe_image(), (base / "root").string(), e);
                const uint32_t path = g.str(c.path);
                const int32_t r = nr == 21 ? int32_t(g.call("probe_gate3", {21, path, g.str("x"), 1}))
                                           : int32_t(g.call("probe_gate3", {4, path, 0x241, 0x644}));
                EXPECT_EQ(r >= 0, c.lands != nullptr) << r;
                if (c.lands) {
                    EXPECT_TRUE(fs::exists(base / "root" / c.lands));
                    fs::remove(base / "root" / c.lands);
                }
                EXPECT_EQ(outside(), before);
            }
        }
    }
}

// A FIFO in the guest's root with nobody at its other end: opening it
// must not wait for a peer that never comes (not even --timeout could end
// that wait). Reading finds the end at once; writing is refused.
TEST_F(FileRoot, AFifoWithNoPeerNeverHoldsTheStandIn)
{
    const fs::path fifo = base / "root" / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Should the stand-in wait after all, a peer comes after a while, so
    // that the test fails instead of hanging.
    std::atomic<bool> done{false};
    std::thread rescue([&] {
        for (int i = 0; !done; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (i >= 500)
                ::close(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
        }
    });
    for (EngineKind e : kEngines) {
        SCOPED_TRACE(engine_name(e));
        Guest g(probe_image(), (base / "root").string(), e);
        const auto t0 = std::chrono::steady_clock::now();
        const int32_t rd = int32_t(g.call("probe_gate3", {4, g.str("fifo"), 0, 0}));
        EXPECT_GE(rd, 0);
        EXPECT_EQ(int32_t(g.call("probe_gate3", {3, uint32_t(rd), g.alloc(8), 8})), 0);
        EXPECT_EQ(int32_t(g.call("probe_gate3", {5, uint32_t(rd), 0, 0})), 0);
        EXPECT_EQ(int32_t(g.call("probe_gate3", {4, g.str("fifo"), 1, 0})), -ENXIO);
        EXPECT_EQ(int32_t(g.call("probe_gate3", {21, g.str("fifo"), g.str("x"), 1})), -ENXIO);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    }
    done = true;
    rescue.join();
}

// Input that never comes (a writer that never writes) must not hold the
// stand-in past the run's time limit: the wait ends with the run.
// Input that never comes, or output nobody takes, holds the guest no longer
// than its time limit: the call is interrupted and the run ends.
TEST_F(FileRoot, TheTimeLimitHoldsWhileTheGuestWaitsOnAFifo)
{
    const fs::path fifo = base / "root" / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int peer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // neither writes nor reads
    ASSERT_GE(peer, 0);
    // Should the stand-in wait on after all, the peer writes a byte and
    // drains the pipe in a while, so that the test fails instead of hanging.
    std::atomic<bool> done{false};
    std::thread rescue([&] {
        char drain[1 << 16];
        for (int i = 0; !done; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (i >= 500 && i % 10 == 0) {
                while (::read(peer, drain, sizeof drain) > 0) {
                }
                (void)!::write(peer, "x", 1);
            }
        }
    });
    const uint32_t big = 1 << 20;  // more than any pipe holds
    char drain[1 << 16] = {};
    const struct {
        const char *what;
        uint32_t open_flags;  // ~0u: the call opens the FIFO itself
        std::function<std::vector<Arg>(Guest &, uint32_t fd)> call;
    } rows[] = {
        {"read", 0, [](Guest &g, uint32_t fd) { return std::vector<Arg>{3, fd, g.alloc(8), 8}; }},
        {"write", 1, [&](Guest &g, uint32_t fd) { return std::vector<Arg>{1, fd, g.alloc(big), big}; }},
        {"writefile", ~0u, [&](Guest &g, uint32_t) { return std::vector<Arg>{21, g.str("fifo"), g.alloc(big), big}; }},
    };
    for (auto &row : rows)
        for (EngineKind e : kEngines) {
            SCOPED_TRACE(std::string(row.what) + ", " + engine_name(e));
            Guest g(probe_image(), (base / "root").string(), e);
            uint32_t fd = 0;
            if (row.open_flags != ~0u) {
                fd = g.call("probe_gate3", {4, g.str("fifo"), row.open_flags, 0});
                ASSERT_GE(int32_t(fd), 0);
            }
            if (row.open_flags == 1)  // full already: a write that fits partly is not a wait
                while (::write(peer, drain, sizeof drain) > 0) {
                }
            g.process().limits() = {0, 200'000};
            const auto t0 = std::chrono::steady_clock::now();
            auto r = g.call_addr(g.sym("probe_gate3"), row.call(g, fd));
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
            EXPECT_EQ(r.outcome.kind, Outcome::Limit) << r.outcome.report;
            EXPECT_EQ(r.outcome.report.rfind("time limit reached: 200 ms, stopped at eip ", 0), 0u) << r.outcome.report;
            ASSERT_FALSE(g.calls().empty());
            EXPECT_EQ(g.calls().back().result, -EINTR);
            while (::read(peer, drain, sizeof drain) > 0) {
            }
        }
    done = true;
    rescue.join();
    ::close(peer);
}

TEST(Meta, ReadsBothRecordsAndRefusesBrokenOnes)
{
    auto img = zelkos::read_image(lumbrel_image());
    auto cmd = zelkos::read_meta(img, ".zelkos.cmdmeta", "ZCMD");
    EXPECT_EQ(cmd.strings, (std::vector<std::string>{"Install optional paging guards.", "lumbrel"}));
    auto pkg = zelkos::read_meta(img, ".zelkos.pkgmeta", "ZPKG");
    EXPECT_EQ(pkg.strings, (std::vector<std::string>{"lumbrel", "3"}));

    auto probe = zelkos::read_image(probe_image());
    EXPECT_THROW(zelkos::read_meta(probe, ".zelkos.cmdmeta", "ZCMD"), zelkos::ImageError);

    auto bytes = file_bytes(lumbrel_image());
    const auto *s = img.section(".zelkos.cmdmeta");
    struct Case {
        const char *name;
        size_t offset;
        char value;
        const char *message;
    } cases[] = {
        {"magic", 0, 'X', "bad magic"},
        {"version", 4, 2, "unsupported version 2"},
        {"closing zero", 48, 'x', "not terminated"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto b = bytes;
        b[s->offset + c.offset] = c.value;
        auto broken = zelkos::parse_image(b);
        try {
            zelkos::read_meta(broken, ".zelkos.cmdmeta", "ZCMD");
            ADD_FAILURE() << "accepted";
        } catch (const zelkos::ImageError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(Console, RendersAttributeRecordsOnlyWhenAsked)
{
    struct Case {
        zelkos::ConsoleMode mode;
        std::vector<std::string> writes;
        std::string shown;
    } cases[] = {
        {zelkos::ConsoleMode::Raw, {bytes("\xFF\x04\x00\x01" "ab")}, bytes("\xFF\x04\x00\x01" "ab")},
        {zelkos::ConsoleMode::Ansi, {bytes("\xFF\x04\x00\x01" "ab")}, "\x1b[0;31;40;1mab\x1b[0m"},
        // A record split across writes is still one record.
        {zelkos::ConsoleMode::Ansi, {bytes("x\xFF\x0F"), bytes("\xFF\x06y")}, "x\x1b[0;97;49;4;7my\x1b[0m"},
        {zelkos::ConsoleMode::Quiet, {"abc"}, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.shown);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        {
            zelkos::Console con(c.mode, fds[1]);
            for (auto &w : c.writes)
                con.write(w);
            con.finish();
            EXPECT_EQ(con.writes(), c.writes);
        }
        close(fds[1]);
        std::string got;
        char buf[256];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            got.append(buf, size_t(n));
        close(fds[0]);
        EXPECT_EQ(got, c.shown);
    }
}

TEST(Trace, OneLinePerCallInTheCustomaryForm)
{
    auto lines = [](const RunOptions &opt) {
        auto r = run_image(lumbrel_image(), opt);
        zelkos::Process p(zelkos::read_image(lumbrel_image()));
        std::vector<std::string> out;
        for (auto &c : r.calls)
            out.push_back(zelkos::format_call(c, p.machine(), 16));
        return out;
    };
    EXPECT_EQ(lines({}), (std::vector<std::string>{
                             "SYS_PAGING_GUARDS() = 0",
                             "write(1, \"Requested paging\"..., 59) = 59",
                             "write(1, \"\\n\", 1) = 1",
                             "_exit(0) = ?",
                         }));
    EXPECT_EQ(lines({.guards_answer = -1}).front(), "SYS_PAGING_GUARDS() = -1 EPERM");

    Guest g(probe_image());
    uint32_t path = g.str("no/such");
    g.call("probe_gate3", {4, path, 0x241, 0x241});
    g.call("probe_gate3", {140, 1, 2, 3});
    auto &calls = g.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(zelkos::format_call(calls[0], g.process().machine(), 16),
              "open(\"no/such\", O_WRONLY|O_CREAT|O_TRUNC, 0x241) = -2 ENOENT");
    // An unknown number shows all six registers (ebp is the caller's frame).
    std::string unknown = zelkos::format_call(calls[1], g.process().machine(), 16);
    EXPECT_EQ(unknown.rfind("syscall_140(0x1, 0x2, 0x3, 0, 0, 0x", 0), 0u) << unknown;
    EXPECT_TRUE(unknown.ends_with(") = -38 ENOSYS")) << unknown;
}

TEST(CProgram, LinksAgainstTheRuntimeAndRuns)
{
    auto r = run_image(c_program_image());
    ASSERT_EQ(r.outcome.kind, zt::Outcome::Exited) << r.outcome.report;
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.console, "hello from C\n");
}
