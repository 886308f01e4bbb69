// Streams: the standard records, the sink's descriptor road (its loop over
// short writes and its stop on a refusal), and the output functions' results.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"

using namespace zt;

namespace {

// The standard records are compared word by word against this size. The kind sits at offset 0 and
// the descriptor at offset 4, and RecordsAndPointers expects zero in each word from offset 8
// through 40.
constexpr uint32_t FILE_SIZE = 44;  // eleven 32-bit fields

// A stream record in guest memory with every other field zero.
uint32_t make_file(Guest &g, int32_t kind, int32_t fd)
{
    uint32_t f = g.alloc(FILE_SIZE);
    // Kind 1 is the descriptor stream, as the standard records show. The sink tests also use kind
    // 2 for a memory stream, which is only ever given zero bytes.
    g.write32(f, uint32_t(kind));
    g.write32(f + 4, uint32_t(fd));
    return f;
}

} // namespace

TEST(StandardStreams, RecordsAndPointers)
{
    Guest g;
    struct Row {
        const char *pointer, *record;
        uint32_t fd;
    };
    // Each pointer global must hold the address of its own record. g_stderr carries descriptor 1,
    // the same as g_stdout, which is why the Fputc and Fputs rows see error output on the console.
    const Row rows[] = {
        {"stdin", "g_stdin", 0}, {"stdout", "g_stdout", 1}, {"stderr", "g_stderr", 1}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.record);
        const uint32_t rec = g.sym(r.record);
        EXPECT_EQ(g.global32(r.pointer), rec);
        EXPECT_EQ(g.read32(rec), 1u);  // a descriptor stream
        EXPECT_EQ(g.read32(rec + 4), r.fd);
        for (uint32_t off = 8; off < FILE_SIZE; off += 4)
            EXPECT_EQ(g.read32(rec + off), 0u) << "field at offset " << off;
    }
}

TEST(Sink, RefusesWithoutWriting)
{
    Guest g;
    const uint32_t data = g.put("abc");
    struct Row {
        const char *what;
        uint32_t stream, data, n;
        int32_t result;
    };
    // Every refusal returns -1 and makes no kernel call. A descriptor stream on descriptor 2 or 3
    // is refused just as stdin on descriptor 0 is, so of these only descriptor 1 gets through.
    const Row rows[] = {
        {"null stream", 0, data, 3, -1},
        {"null data", g.sym("g_stdout"), 0, 3, -1},
        {"null data, no bytes", g.sym("g_stdout"), 0, 0, -1},
        {"stdin", g.sym("g_stdin"), data, 3, -1},
        {"read stream on descriptor 3", make_file(g, 1, 3), data, 3, -1},
        {"descriptor 2", make_file(g, 1, 2), data, 3, -1},
        // No bytes is success before the kind is even looked at.
        {"no bytes", g.sym("g_stdout"), data, 0, 0},
        {"no bytes to stdin", g.sym("g_stdin"), data, 0, 0},
        {"no bytes to a memory stream", make_file(g, 2, 0), data, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The guest is shared by all rows, so the call log is emptied first. The emptiness check
        // below then belongs to this row alone.
        g.clear_calls();
        EXPECT_EQ(int32_t(g.call("file_write_bytes", {r.stream, r.data, r.n})), r.result);
        EXPECT_TRUE(g.calls().empty());
    }
}

// Each row scripts the kernel's answers to call 1 in turn; the console shows
// what the kernel took.
TEST(Sink, LoopsOnShortWritesAndStopsOnARefusal)
{
    const std::string text = "0123456789";
    struct Row {
        const char *what;
        std::vector<int32_t> answers;
        int32_t result;
        std::vector<std::string> written;  // what each write call carried
        std::string console;
    };
    const Row rows[] = {
        {"all at once", {10}, 0, {text}, text},
        {"3, then the other 7", {3, 7}, 0, {text, "3456789"}, text},
        {"one byte at a time, then the rest", {1, 1, 8}, 0, {text, "123456789", "23456789"}, text},
        {"3, then nothing", {3, 0}, -1, {text, "3456789"}, "012"},
        {"3, then a failure", {3, -5}, -1, {text, "3456789"}, "012"},
        {"refused at once", {-1}, -1, {text}, ""},
        {"nothing at once", {0}, -1, {text}, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh guest for each row keeps the scripted answers and the console contents from
        // carrying over into the next row.
        Guest g;
        const uint32_t data = g.put(text);
        std::vector<Reply> replies;
        for (int32_t a : r.answers)
            replies.push_back(Reply::ret(a));
        // The answers are used up in order by successive calls numbered 1, the write call.
        g.answer(1, replies);
        EXPECT_EQ(int32_t(g.call("file_write_bytes", {g.sym("g_stdout"), data, 10})), r.result);
        const auto writes = g.calls(1);
        ASSERT_EQ(writes.size(), r.written.size());
        uint32_t offset = 0;
        for (size_t i = 0; i < writes.size(); i++) {
            EXPECT_EQ(writes[i].ebx, 1u) << "write " << i;
            // Each retry starts past the bytes already taken. With answers 3 then 7, the second
            // write has ecx = data + 3 and edx = 7, carrying "3456789".
            EXPECT_EQ(writes[i].ecx, data + offset) << "write " << i;
            EXPECT_EQ(writes[i].edx, r.written[i].size()) << "write " << i;
            // Only a positive answer moves the offset on. A zero or negative answer ends the
            // sink's loop, so the ASSERT on the write count stops any later entry being read.
            offset += uint32_t(r.answers[i] > 0 ? r.answers[i] : 0);
        }
        // The console keeps only what the kernel reported taking. For "3, then nothing" that is
        // "012", and the call still returns -1.
        EXPECT_EQ(g.console(), r.console);
    }
}

TEST(Output, Fwrite)
{
    Guest g;
    const uint32_t p = g.put("abcdef");
    const uint32_t out = g.sym("g_stdout");
    struct Row {
        const char *what;
        uint32_t ptr, size, count, stream;
        uint32_t result;
        std::string console;
    };
    // The result counts items, not bytes. size * count is checked for 32-bit overflow: 65536 *
    // 65536 and 0x80000000 * 2 both wrap to 0, and each returns 0 with nothing written.
    const Row rows[] = {
        {"2 items of 3", p, 3, 2, out, 2, "abcdef"},
        {"6 items of 1", p, 1, 6, out, 6, "abcdef"},
        {"null pointer", 0, 3, 2, out, 0, ""},
        {"null stream", p, 3, 2, 0, 0, ""},
        {"size 0", p, 0, 5, out, 0, ""},
        {"count 0", p, 5, 0, out, 0, ""},
        {"65536 x 65536 overflows", p, 65536, 65536, out, 0, ""},
        {"0x80000000 x 2 overflows", p, 0x80000000u, 2, out, 0, ""},
        {"to stdin", p, 3, 2, g.sym("g_stdin"), 0, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        g.clear_calls();
        // The console builds up across rows in this one guest, so only the part added by this call
        // is compared.
        const std::string before = g.console();
        EXPECT_EQ(g.call("fwrite", {r.ptr, r.size, r.count, r.stream}), r.result);
        EXPECT_EQ(g.console().substr(before.size()), r.console);
        // All the bytes go to the sink in one call.
        EXPECT_EQ(g.calls(1).size(), r.console.empty() ? 0u : 1u);
    }
}

TEST(Output, FwriteReportsAllOrNothing)
{
    Guest g;
    const uint32_t p = g.put("abcdef");
    // Of the 6 bytes, 4 are taken before the refusal. fwrite reports 0 items, not the two whole
    // items that reached the console as "abcd".
    g.answer(1, {Reply::ret(4), Reply::ret(-1)});
    EXPECT_EQ(g.call("fwrite", {p, 2, 3, g.sym("g_stdout")}), 0u);
    EXPECT_EQ(g.console(), "abcd");

    // The second answer, 2, finishes all 6 bytes, so all 3 items of 2 bytes are counted.
    g.answer(1, {Reply::ret(4), Reply::ret(2)});
    EXPECT_EQ(g.call("fwrite", {p, 2, 3, g.sym("g_stdout")}), 3u);
}

TEST(Output, Fputc)
{
    Guest g;
    struct Row {
        const char *what;
        int32_t ch;
        const char *stream;  // a record name, or nullptr for the null stream
        int32_t result;
        std::string console;
    };
    // On success fputc returns its argument unchanged, even 0x141 or -1. Only the low byte reaches
    // the console: 0x41 ("A") or 0xff.
    const Row rows[] = {
        {"plain", 'x', "g_stdout", 'x', "x"},
        {"only the low byte is written", 0x141, "g_stdout", 0x141, "A"},
        {"-1 writes 0xff and looks like failure", -1, "g_stdout", -1, "\xff"},
        {"0x80 is the byte 0x80", 0x80, "g_stdout", 0x80, "\x80"},
        {"zero byte", 0, "g_stdout", 0, std::string(1, '\0')},
        {"stderr is the console", 'e', "g_stderr", 'e', "e"},
        {"stdin", 'x', "g_stdin", -1, ""},
        {"null stream", 'x', nullptr, -1, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        g.clear_calls();
        const std::string before = g.console();
        const uint32_t f = r.stream ? g.sym(r.stream) : 0;
        EXPECT_EQ(int32_t(g.call("fputc", {r.ch, f})), r.result);
        EXPECT_EQ(g.console().substr(before.size()), r.console);
        // Whatever was written, stderr included, went to descriptor 1.
        for (const CallRecord &c : g.calls(1))
            EXPECT_EQ(c.ebx, 1u);
    }

    // A kernel answer of 0 for the single byte counts as a refusal, so fputc returns -1.
    g.answer(1, {Reply::ret(0)});
    EXPECT_EQ(int32_t(g.call("fputc", {'x', g.sym("g_stdout")})), -1);
}

TEST(Output, Fputs)
{
    Guest g;
    const uint32_t out = g.sym("g_stdout");
    struct Row {
        const char *what;
        uint32_t s, stream;
        int32_t result;
        std::string console;
        size_t writes;
    };
    // Success returns the string length. An address in the null page, 0x20, is treated as an empty
    // string and returns 0 with no write. The page-end row checks that the length scan stops at
    // the terminator placed last on its page.
    const Row rows[] = {
        {"text", g.str("hello"), out, 5, "hello", 1},
        {"no newline is added", g.str("a\n"), out, 2, "a\n", 1},
        {"empty string makes no call", g.str(""), out, 0, "", 0},
        {"stderr is the console", g.str("x"), g.sym("g_stderr"), 1, "x", 1},
        {"null stream", g.str("x"), 0, -1, "", 0},
        {"null string", 0, out, -1, "", 0},
        {"address in the null page is empty", 0x20, out, 0, "", 0},
        {"string at the end of a page", g.put_at_page_end(bytes("edge\0")), out, 4, "edge", 1},
        {"stdin", g.str("x"), g.sym("g_stdin"), -1, "", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        g.clear_calls();
        const std::string before = g.console();
        EXPECT_EQ(int32_t(g.call("fputs", {r.s, r.stream})), r.result);
        EXPECT_EQ(g.console().substr(before.size()), r.console);
        EXPECT_EQ(g.calls(1).size(), r.writes);
        for (const CallRecord &c : g.calls(1))
            EXPECT_EQ(c.ebx, 1u);
    }

    // A negative kernel answer becomes -1.
    g.answer(1, {Reply::ret(-5)});
    EXPECT_EQ(int32_t(g.call("fputs", {g.str("x"), out})), -1);
}

TEST(Output, PutsWritesTextThenNewline)
{
    struct Row {
        const char *what;
        std::string text;  // placed in guest memory with its zero byte
        std::vector<Reply> answers;
        int32_t result;
        std::vector<std::string> writes;  // console writes, one per call
        size_t calls;
    };
    // puts writes the text, then the newline in a separate call, and an empty string skips the
    // text write. For "abc", the scripted answer 1 takes "a". The two later, unscripted calls take
    // "bc" and then "\n" whole, making three calls and a result of 0.
    const Row rows[] = {
        {"text", "ok", {}, 0, {"ok", "\n"}, 2},
        {"empty string: the newline alone", "", {}, 0, {"\n"}, 1},
        {"text refused: no newline", "ok", {Reply::ret(-1)}, -1, {}, 1},
        {"newline refused", "ok", {Reply::ret(2), Reply::ret(0)}, -1, {"ok"}, 2},
        {"text taken in two parts", "abc", {Reply::ret(1)}, 0, {"a", "bc", "\n"}, 3},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Guest g;
        const uint32_t s = g.str(r.text);
        if (!r.answers.empty())
            g.answer(1, r.answers);
        EXPECT_EQ(int32_t(g.call("puts", {s})), r.result);
        EXPECT_EQ(g.console_writes(), r.writes);
        EXPECT_EQ(g.calls(1).size(), r.calls);
    }
    {
        Guest g;
        // A null string returns -1 before any kernel call.
        EXPECT_EQ(int32_t(g.call("puts", {0})), -1);
        EXPECT_TRUE(g.calls().empty());
    }
}

// puts and putchar read the stdout pointer at each call, so a program can
// point it elsewhere.
TEST(Output, StdoutIsReadAtEachCall)
{
    Guest g;
    const uint32_t s = g.str("hi");

    EXPECT_EQ(g.call("putchar", {65}), 65u);
    EXPECT_EQ(g.console(), "A");

    // Pointed at standard input, the writes fail without a kernel call.
    g.set_global32("stdout", g.sym("g_stdin"));
    // The log is cleared so that the emptiness check covers only the two refused calls.
    g.clear_calls();
    EXPECT_EQ(int32_t(g.call("putchar", {66})), -1);
    EXPECT_EQ(int32_t(g.call("puts", {s})), -1);
    EXPECT_TRUE(g.calls().empty());

    // Pointed at a record of its own while g_stdout is made unwritable, the
    // writes go through the pointer, not the static record.
    g.write32(g.sym("g_stdout") + 4, 0);
    // The new record is a descriptor stream on descriptor 1. The zeroed descriptor left in
    // g_stdout would otherwise be refused, like stdin.
    g.set_global32("stdout", make_file(g, 1, 1));
    EXPECT_EQ(g.call("putchar", {67}), 67u);
    EXPECT_EQ(g.call("puts", {s}), 0u);
    // The console holds "A" from the first call and nothing from the refused "B". Then come "C"
    // and "hi\n", written through the new record.
    EXPECT_EQ(g.console(), "AChi\n");
}

TEST(Output, FflushAndSetbufDoNothing)
{
    Guest g;
    const uint32_t out = g.sym("g_stdout");
    // A copy of the stdout record is taken before the calls and compared after them, so a change
    // to any of its eleven words shows.
    const std::string record = g.read(out, FILE_SIZE);
    EXPECT_EQ(g.call("fflush", {0}), 0u);
    EXPECT_EQ(g.call("fflush", {out}), 0u);
    EXPECT_EQ(g.call("fflush", {g.sym("g_stdin")}), 0u);
    // Only setbuf's lack of effect is checked: no kernel call, the same record, and the same
    // stdout pointer.
    g.call("setbuf", {out, g.alloc(64)});
    g.call("setbuf", {0, 0});
    EXPECT_TRUE(g.calls().empty());
    EXPECT_EQ(g.read(out, FILE_SIZE), record);
    EXPECT_EQ(g.global32("stdout"), out);
}

// "prefix: text" and a newline through stderr, the text strerror's for the
// errno of the moment.
TEST(Output, Perror)
{
    struct Row {
        std::optional<std::string> prefix;   // nullopt: a null pointer
        uint32_t err;
        std::string console;
    };
    // An empty or null prefix drops the ": " too. errno 0 gives "ok", and 12 gives the plain
    // "error".
    const Row rows[] = {
        {"open", 2, "open: no such file\n"},
        {"x", 12, "x: error\n"},
        {"", 22, "invalid argument\n"},
        {std::nullopt, 0, "ok\n"},
        {"a: b", 38, "a: b: not implemented\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.console);
        Guest g;
        g.set_global32("errno", r.err);
        g.call("perror", {r.prefix ? g.str(*r.prefix) : 0u});
        EXPECT_EQ(g.console(), r.console);
        // perror must leave errno as it found it.
        EXPECT_EQ(g.global32("errno"), r.err);
    }

    // It goes where stderr points at the time of the call.
    Guest g;
    g.set_global32("errno", 2);
    uint32_t mb = g.alloc(4), ms = g.alloc(4);
    // open_memstream stores its buffer address in mb. With stderr pointed at that stream, nothing
    // reaches the console and the text lands in the buffer.
    g.set_global32("stderr", g.call("open_memstream", {mb, ms}));
    g.call("perror", {g.str("p")});
    EXPECT_EQ(g.console(), "");
    EXPECT_EQ(g.read_str(g.read32(mb)), "p: no such file\n");
}
