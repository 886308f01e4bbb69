// C++ new and delete over the arena, and the routines compiled C++ calls by
// itself, run as i386 code in the stand-in. The operators are called by
// their i386 symbol names (size_t is unsigned int: "j").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using zt::Arg;
using zt::Guest;

constexpr uint32_t kENOMEM = 12;
constexpr uint32_t kTooBig = 0x200000;   // more than the whole arena

struct NewForm {
    const char *sym;
    bool nothrow;   // takes std::nothrow after the size (and alignment)
    bool aligned;   // takes a std::align_val_t after the size
};

const NewForm kNewForms[] = {
    {"_Znwj", false, false},
    {"_Znaj", false, false},
    {"_ZnwjRKSt9nothrow_t", true, false},
    {"_ZnajRKSt9nothrow_t", true, false},
    {"_ZnwjSt11align_val_t", false, true},
    {"_ZnajSt11align_val_t", false, true},
    {"_ZnwjSt11align_val_tRKSt9nothrow_t", true, true},
    {"_ZnajSt11align_val_tRKSt9nothrow_t", true, true},
};

zt::CallResult call_new(Guest &g, const NewForm &f, uint32_t size, uint32_t align = 16)
{
    uint32_t nothrow = g.sym("_ZSt7nothrow");
    if (f.aligned)
        return f.nothrow ? g.call_full(f.sym, {size, align, nothrow}) : g.call_full(f.sym, {size, align});
    return f.nothrow ? g.call_full(f.sym, {size, nothrow}) : g.call_full(f.sym, {size});
}

// Every form takes one malloc block from the arena: the unaligned forms
// return it as it is, the aligned ones an address inside it.
TEST(New, EachFormTakesOneArenaBlock)
{
    for (const NewForm &f : kNewForms) {
        SCOPED_TRACE(f.sym);
        Guest g;
        uint32_t heap = g.sym("g_heap");
        g.call("malloc", {20u});   // the arena does not start empty
        uint32_t used = g.global32("g_heap_used");
        auto res = call_new(g, f, 10, 16);
        ASSERT_TRUE(res.returned()) << res.outcome.report;
        uint32_t block = heap + used + 4;
        uint32_t want_header = f.aligned ? 10 + 16 : 10;
        EXPECT_EQ(g.read32(block - 4), want_header);
        EXPECT_EQ(g.global32("g_heap_used"), used + ((want_header + 11) & ~7u));
        if (f.aligned) {
            EXPECT_EQ(res.eax % 16, 0u);
            EXPECT_GE(res.eax, block + 4);
            EXPECT_LE(res.eax + 10, block + want_header);
            EXPECT_EQ(g.read32(res.eax - 4), block);   // what delete hands to free
        } else {
            EXPECT_EQ(res.eax, block);
        }
        EXPECT_EQ(g.console(), "");
        EXPECT_EQ(g.global32("errno"), 0u);
    }
}

TEST(New, AlignmentsStayInsideTheirBlock)
{
    // Below 4 counts as 4; each result is aligned, at least a word into its
    // block, and its bytes end inside the block.
    for (uint32_t align : {1u, 2u, 4u, 8u, 32u, 64u, 4096u}) {
        for (uint32_t before : {0u, 1u, 5u}) {   // arena positions 0, 8 and 16 bytes in
            SCOPED_TRACE("align " + std::to_string(align) + ", malloc(" + std::to_string(before) + ") first");
            Guest g;
            if (before)
                g.call("malloc", {before});
            uint32_t block = g.sym("g_heap") + g.global32("g_heap_used") + 4;
            uint32_t p = g.call("_ZnwjSt11align_val_t", {100u, align});
            uint32_t size = g.read32(block - 4);
            EXPECT_EQ(p % (align < 4 ? 4 : align), 0u);
            EXPECT_GE(p, block + 4);
            EXPECT_LE(p + 100, block + size);
            EXPECT_EQ(g.read32(p - 4), block);
        }
    }
}

// No null pointer may reach a constructor: the plain forms end the program
// as abort does, after one line; the nothrow forms return null with errno
// set by malloc.
TEST(New, FailureEndsTheProgramOrReturnsNull)
{
    struct Row {
        uint32_t size, align;
    };
    const Row rows[] = {
        {kTooBig, 16},
        {0xfffffff0u, 16},   // size + alignment wraps around 32 bits
        {16, 12},            // not a power of two
    };
    for (const NewForm &f : kNewForms) {
        for (const Row &r : rows) {
            if (!f.aligned && r.size != kTooBig)
                continue;
            SCOPED_TRACE(std::string(f.sym) + " of " + std::to_string(r.size) + ", align " + std::to_string(r.align));
            Guest g;
            auto res = call_new(g, f, r.size, r.align);
            EXPECT_EQ(g.global32("g_heap_used"), 0u);
            if (f.nothrow) {
                ASSERT_TRUE(res.returned()) << res.outcome.report;
                EXPECT_EQ(res.eax, 0u);
                EXPECT_EQ(g.console(), "");
                continue;
            }
            ASSERT_EQ(res.outcome.kind, zt::Outcome::Exited) << res.outcome.report;
            EXPECT_EQ(res.outcome.status, 1);
            EXPECT_EQ(g.console(), "operator new: cannot allocate " + std::to_string(r.size) + " bytes\n");
        }
    }
    Guest g;
    EXPECT_EQ(g.call("_ZnwjRKSt9nothrow_t", {kTooBig, g.sym("_ZSt7nothrow")}), 0u);
    EXPECT_EQ(g.global32("errno"), kENOMEM);
}

// delete gives nothing back, like free, and takes null and every block.
TEST(Delete, EveryFormReturnsAndChangesNothing)
{
    struct Row {
        const char *sym;
        const char *new_sym;   // where its pointer comes from
        int extra;             // arguments after the pointer: 0, size, align, nothrow
    };
    enum { none, size, align, nothrow, size_align, align_nothrow };
    const Row rows[] = {
        {"_ZdlPv", "_Znwj", none},
        {"_ZdaPv", "_Znaj", none},
        {"_ZdlPvj", "_Znwj", size},
        {"_ZdaPvj", "_Znaj", size},
        {"_ZdlPvRKSt9nothrow_t", "_Znwj", nothrow},
        {"_ZdaPvRKSt9nothrow_t", "_Znaj", nothrow},
        {"_ZdlPvSt11align_val_t", "_ZnwjSt11align_val_t", align},
        {"_ZdaPvSt11align_val_t", "_ZnajSt11align_val_t", align},
        {"_ZdlPvjSt11align_val_t", "_ZnwjSt11align_val_t", size_align},
        {"_ZdaPvjSt11align_val_t", "_ZnajSt11align_val_t", size_align},
        {"_ZdlPvSt11align_val_tRKSt9nothrow_t", "_ZnwjSt11align_val_t", align_nothrow},
        {"_ZdaPvSt11align_val_tRKSt9nothrow_t", "_ZnajSt11align_val_t", align_nothrow},
    };
    for (const Row &r : rows) {
        for (bool null : {false, true}) {
            SCOPED_TRACE(std::string(r.sym) + (null ? " of null" : ""));
            Guest g;
            bool aligned = r.extra == align || r.extra == size_align || r.extra == align_nothrow;
            uint32_t p = null ? 0 : aligned ? g.call(r.new_sym, {24u, 32u}) : g.call(r.new_sym, {24u});
            uint32_t used = g.global32("g_heap_used");
            std::string arena = g.read(g.sym("g_heap"), used + 8);
            uint32_t nt = g.sym("_ZSt7nothrow");
            zt::CallResult res;
            switch (r.extra) {
            case none: res = g.call_full(r.sym, {p}); break;
            case size: res = g.call_full(r.sym, {p, 24u}); break;
            case align: res = g.call_full(r.sym, {p, 32u}); break;
            case nothrow: res = g.call_full(r.sym, {p, nt}); break;
            case size_align: res = g.call_full(r.sym, {p, 24u, 32u}); break;
            case align_nothrow: res = g.call_full(r.sym, {p, 32u, nt}); break;
            }
            ASSERT_TRUE(res.returned()) << res.outcome.report;
            EXPECT_EQ(g.global32("g_heap_used"), used);
            EXPECT_EQ(g.read(g.sym("g_heap"), used + 8), arena);
            EXPECT_TRUE(g.calls().empty());
        }
    }
}

TEST(CxxSupport, VirtualSlotsWithoutABodyAbort)
{
    struct Row {
        const char *fn, *line;
    };
    const Row rows[] = {
        {"__cxa_pure_virtual", "pure virtual function called\n"},
        {"__cxa_deleted_virtual", "deleted virtual function called\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.fn);
        Guest g;
        auto res = g.call_full(r.fn);
        ASSERT_EQ(res.outcome.kind, zt::Outcome::Exited) << res.outcome.report;
        EXPECT_EQ(res.outcome.status, 1);
        EXPECT_EQ(g.console(), r.line);
    }
}

// A function-local static's destructor is registered when the object is
// built; like atexit, registering succeeds and nothing runs at exit.
TEST(CxxSupport, DestructorsRegisteredForExitNeverRun)
{
    Guest g;
    uint32_t text = g.str("registered\n");
    EXPECT_EQ(g.call("__cxa_atexit", {g.sym("puts"), text, 0u}), 0u);
    auto res = g.call_full("exit", {7});
    ASSERT_EQ(res.outcome.kind, zt::Outcome::Exited) << res.outcome.report;
    EXPECT_EQ(res.outcome.status, 7);
    EXPECT_EQ(g.console(), "");
}

} // namespace
