// Assertions in a user program built at -O0 and at -O2
// (tests/guest/user_libc.c): the line a failure prints, the abort after
// it, and NDEBUG switching assert off and on again at each inclusion.
#include <gtest/gtest.h>

#include <string>

#include "harness.hpp"

namespace {

using zt::Guest;

class Assertions : public testing::TestWithParam<int> {};

TEST_P(Assertions, FailurePrintsTheLineThenAborts)
{
    struct Row {
        const char *fn;
        const char *line_symbol;   // nullptr: compiled with NDEBUG
        const char *expr;
    };
    const Row rows[] = {
        {"assert_on", "g_assert_on_line", "x > 0"},
        {"assert_off", nullptr, nullptr},
        {"assert_again", "g_assert_again_line", "x > 0 && \"again\""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.fn);
        {
            Guest g(zt::user_image(GetParam()));
            EXPECT_EQ(g.call(r.fn, {5}), 5u);
            EXPECT_EQ(g.console(), "");
        }
        Guest g(zt::user_image(GetParam()));
        auto res = g.call_full(r.fn, {0});
        if (!r.line_symbol) {
            ASSERT_TRUE(res.returned()) << res.outcome.report;
            EXPECT_EQ(g.console(), "");
            continue;
        }
        ASSERT_EQ(res.outcome.kind, zt::Outcome::Exited) << res.outcome.report;
        EXPECT_EQ(res.outcome.status, 1);   // abort's status
        std::string file = g.read_str(g.sym("g_assert_file"));
        EXPECT_NE(file.find("user_libc.c"), std::string::npos);
        EXPECT_EQ(g.console(), file + ":" + std::to_string(g.global32(r.line_symbol)) + ": " + r.fn +
                                   ": Assertion '" + r.expr + "' failed.\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, Assertions, testing::Values(0, 2),
                         [](const testing::TestParamInfo<int> &i) { return "O" + std::to_string(i.param); });

} // namespace
