// setjmp and longjmp from a user program built at -O0 and at -O2
// (tests/guest/user_libc.c): the jump comes from frames further down, after
// every register the callee must keep has been overwritten.
#include <gtest/gtest.h>

#include <string>

#include "harness.hpp"

namespace {

using zt::Guest;

class Jumps : public testing::TestWithParam<int> {};

TEST_P(Jumps, LongjmpReturnsToSetjmpWithItsValue)
{
    struct Row {
        int value, depth, seed;
        int result;   // what setjmp returns the second time
    };
    const Row rows[] = {
        {1, 0, 1, 1},
        {42, 3, 2, 42},
        {-7, 10, 3, -7},
        {0, 2, 4, 1},   // 0 would read as the first return: it comes back as 1
        {0x7fffffff, 50, 5, 0x7fffffff},
    };
    Guest g(zt::user_image(GetParam()));
    uint32_t out = g.alloc(6 * 4);
    for (const Row &r : rows) {
        SCOPED_TRACE("longjmp with " + std::to_string(r.value) + " from depth " + std::to_string(r.depth));
        auto res = g.call_full("jump_back", {r.value, r.depth, r.seed, out});
        ASSERT_TRUE(res.returned()) << res.outcome.report;
        EXPECT_EQ(int32_t(g.read32(out)), r.result);
        EXPECT_EQ(g.read32(out + 4), 2u) << "setjmp returned once, then once more";
        EXPECT_EQ(int32_t(g.read32(out + 8)), r.seed * 3 + 1);
        EXPECT_EQ(int32_t(g.read32(out + 12)), r.seed * 5 + 2);
        EXPECT_EQ(int32_t(g.read32(out + 16)), r.seed * 7 + 3);
        EXPECT_EQ(int32_t(g.read32(out + 20)), r.seed * 11 + 4);
    }
}

// The same in assembly, register by register.
TEST_P(Jumps, CalleeSavedRegistersComeBack)
{
    Guest g(zt::user_image(GetParam()));
    uint32_t env = g.alloc(6 * 4), out = g.alloc(4 * 4);
    EXPECT_EQ(g.call("registers_across_jump", {env, 9, out}), 9u);
    EXPECT_EQ(g.read32(out), 0x11111111u) << "ebx";
    EXPECT_EQ(g.read32(out + 4), 0x22222222u) << "esi";
    EXPECT_EQ(g.read32(out + 8), 0x33333333u) << "edi";
    EXPECT_EQ(g.read32(out + 12), 0x44444444u) << "ebp";
}

INSTANTIATE_TEST_SUITE_P(Levels, Jumps, testing::Values(0, 2),
                         [](const testing::TestParamInfo<int> &i) { return "O" + std::to_string(i.param); });

} // namespace
