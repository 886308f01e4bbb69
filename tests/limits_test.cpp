// The instruction limit is exact: a limit of N runs N instructions and stops
// at the address of the next one, whichever block boundary N falls on.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <vector>

#include "emu/session.hpp"
#include "harness.hpp"

using namespace zt;

namespace {

void on_insn(uc_engine *, uint64_t addr, uint32_t, void *trace)
{
    static_cast<std::vector<uint32_t> *>(trace)->push_back(uint32_t(addr));
}

// Every instruction the image executes from entry to exit, in order, seen
// by a hook on each instruction (the slow way the limit must agree with).
std::vector<uint32_t> reference_trace(const std::shared_ptr<const zelkos::Image> &img)
{
    std::vector<uint32_t> trace;
    zelkos::Process p(img);
    uc_hook h;
    EXPECT_EQ(uc_hook_add(p.machine().engine(), &h, UC_HOOK_CODE, (void *)on_insn, &trace, 1, 0), UC_ERR_OK);
    EXPECT_EQ(p.run({"lumbrel"}).kind, Outcome::Exited);
    return trace;
}

} // namespace

TEST(Limits, EveryLimitStopsBeforeTheNextInstructionAndNamesIt)
{
    auto img = zelkos::cached_image(lumbrel_image());
    const auto trace = reference_trace(img);
    ASSERT_GT(trace.size(), 100u);
    for (size_t n = 1; n <= trace.size() + 1; n++) {
        SCOPED_TRACE(n);
        zelkos::ProcessOptions opt;
        opt.limits.instructions = n;
        zelkos::Process p(img, opt);
        Outcome o = p.run({"lumbrel"});
        if (n >= trace.size()) {
            // The last instruction is the exit call itself.
            EXPECT_EQ(o.kind, Outcome::Exited) << o.report;
            EXPECT_EQ(p.machine().instructions(), trace.size());
            continue;
        }
        ASSERT_EQ(o.kind, Outcome::Limit) << o.report;
        EXPECT_EQ(o.eip, trace[n]);
        EXPECT_EQ(p.machine().instructions(), n);
        EXPECT_EQ(o.report, "instruction limit reached: " + std::to_string(n) + " instructions, stopped at eip " +
                                zelkos::hex32(trace[n]));
    }
}

TEST(Limits, ALimitStopInTheHarnessLeavesLaterCallsCountedAndWhole)
{
    Guest g(probe_image());
    g.set_insn_limit(1001);
    auto r = g.call_full("probe_spin");
    ASSERT_EQ(r.outcome.kind, Outcome::Limit);
    EXPECT_EQ(g.process().machine().instructions(), 1001u);
    // The limit is per call, counted from where the last one stopped.
    g.set_insn_limit(1000000);
    uint64_t before = g.process().machine().instructions();
    EXPECT_EQ(g.call("probe_target"), 7u);
    uint64_t after = g.process().machine().instructions();
    EXPECT_GT(after, before);
    g.set_insn_limit(500);
    EXPECT_EQ(g.call_full("probe_spin").outcome.kind, Outcome::Limit);
    EXPECT_EQ(g.process().machine().instructions(), after + 500);
    // The largest limit, added to the count so far, must not wrap round
    // into a tiny one.
    g.set_insn_limit(UINT64_MAX);
    EXPECT_EQ(g.call("probe_target"), 7u);
}

// lumbrel under the debugger's hooks, before its first instruction and
// stepping, with a limit 20 instructions short of its end.
class DebuggedLimit : public ::testing::Test {
protected:
    static zelkos::ProcessOptions limited(uint64_t n)
    {
        zelkos::ProcessOptions o;
        o.limits.instructions = n;
        return o;
    }
    void SetUp() override
    {
        p.start({"lumbrel"});
        m.enable_debug(true);
        m.set_stepping(true);
    }

    const std::shared_ptr<const zelkos::Image> img = zelkos::cached_image(lumbrel_image());
    const std::vector<uint32_t> trace = reference_trace(img);
    const size_t limit = trace.size() - 20;
    zelkos::Process p{img, limited(limit)};
    zelkos::Machine &m = p.machine();
};

// A debugger stops runs inside blocks: a step runs one instruction, a
// breakpoint or a watch stops before the next. The count, and so the limit,
// follows what ran, not the blocks entered.
TEST_F(DebuggedLimit, StopsCountOnlyWhatRan)
{
    const size_t steps = 25;
    // A breakpoint well past the steps, on an address met for the first time.
    size_t bp = trace.size() / 2;
    while (std::find(trace.begin(), trace.begin() + bp, trace[bp]) != trace.begin() + bp)
        bp++;
    ASSERT_LT(bp, limit);
    for (size_t i = 1; i <= steps; i++) {
        SCOPED_TRACE(i);
        Outcome o = p.resume();
        ASSERT_EQ(o.kind, Outcome::Stopped) << o.report;
        EXPECT_EQ(o.eip, trace[i]);
        EXPECT_EQ(m.instructions(), i);
    }
    m.set_stepping(false);
    m.set_breakpoint(trace[bp], true);
    Outcome o = p.resume();
    ASSERT_EQ(o.kind, Outcome::Stopped) << o.report;
    EXPECT_EQ(o.eip, trace[bp]);
    EXPECT_EQ(m.instructions(), bp);
    o = p.resume();
    ASSERT_EQ(o.kind, Outcome::Limit) << o.report;
    EXPECT_EQ(o.eip, trace[limit]);
    EXPECT_EQ(m.instructions(), limit);
}

// Stepping up to the limit: the last steps fall in the block that crosses
// it. Each ends where it should, and none makes the engine drop all its
// translated code (its count hook did, each time: seconds, and a gigabyte
// of memory touched).
TEST_F(DebuggedLimit, SteppingUpToItStaysExactAndSmall)
{
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    for (size_t i = 1; i < limit; i++) {
        SCOPED_TRACE(i);
        Outcome o = p.resume();
        ASSERT_EQ(o.kind, Outcome::Stopped) << o.report;
        ASSERT_EQ(o.eip, trace[i]);
        ASSERT_EQ(m.instructions(), i);
    }
    // The step that runs the last instruction allowed ends at the limit.
    Outcome o = p.resume();
    ASSERT_EQ(o.kind, Outcome::Limit) << o.report;
    EXPECT_EQ(o.eip, trace[limit]);
    EXPECT_EQ(m.instructions(), limit);
    EXPECT_EQ(p.resume().kind, Outcome::Limit);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "KiB";
}
