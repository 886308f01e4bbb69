// Hostile files handed to both tools: special files, huge and unreadable
// ones, crafted section and symbol tables in the real command, and a seeded
// sweep of mutated headers. Whatever the file, each tool ends by itself,
// without a signal, quickly and small, with one line saying what is wrong.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <random>

#include "emu/meta.hpp"
#include "emu/process.hpp"
#include "bytes.hpp"
#include "harness.hpp"
#include "tools.hpp"

using namespace zt;
namespace fs = std::filesystem;

namespace {

constexpr long kMaxRssKib = 64 * 1024;
constexpr double kMaxCpuSeconds = 1.0;

// Field offsets in the ELF header and in one section header.
constexpr size_t E_SHOFF = 32, E_SHENTSIZE = 46, E_SHNUM = 48, E_SHSTRNDX = 50, E_PHNUM = 44;
constexpr size_t SH_NAME = 0, SH_TYPE = 4, SH_OFFSET = 16, SH_SIZE = 20, SH_LINK = 24, SH_ENTSIZE = 36;
constexpr uint32_t SHT_NOBITS = 8;

// The real command's bytes, with its section headers found by name.
struct Elf {
    std::vector<uint8_t> b = file_bytes(lumbrel_image());
    size_t shdr(unsigned i) const { return get<uint32_t>(b, E_SHOFF) + size_t(i) * 40; }
    unsigned index(const std::string &name) const
    {
        size_t names = get<uint32_t>(b, shdr(get<uint16_t>(b, E_SHSTRNDX)) + SH_OFFSET);
        for (unsigned i = 0; i < get<uint16_t>(b, E_SHNUM); i++)
            if (name == reinterpret_cast<const char *>(&b[names + get<uint32_t>(b, shdr(i) + SH_NAME)]))
                return i;
        ADD_FAILURE() << "no section " << name;
        return 0;
    }
    size_t field(const std::string &section, size_t f) const { return shdr(index(section)) + f; }
    size_t symbol(unsigned i) const { return get<uint32_t>(b, field(".symtab", SH_OFFSET)) + size_t(i) * 16; }
};

class HostileFiles : public testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("zelkos-files-" + std::to_string(getpid()));
    void SetUp() override
    {
        fs::create_directories(dir);
        // Others must reach the unreadable file's directory, so that only
        // the file's own mode refuses them.
        fs::permissions(dir, fs::perms::all);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write(const std::string &name, const std::vector<uint8_t> &bytes)
    {
        fs::path p = dir / name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        return p.string();
    }
    // A sparse file: the given bytes, then holes up to `size`.
    std::string sparse(const std::string &name, const std::vector<uint8_t> &head, uint64_t size)
    {
        std::string p = write(name, head);
        EXPECT_EQ(truncate(p.c_str(), off_t(size)), 0) << strerror(errno);
        return p;
    }
};

// Runs one tool on one file and checks what every run must show: it ended
// by itself, without a signal, within the bounds.
ToolRun check_tool(const std::string &tool, const std::string &file, bool unprivileged = false)
{
    SCOPED_TRACE(tool);
    ToolRun r = run_tool({tool, file}, unprivileged);
    EXPECT_FALSE(r.hung) << "still running at the deadline";
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_LT(r.maxrss_kib, kMaxRssKib);
    EXPECT_LT(r.cpu_s, kMaxCpuSeconds);
    return r;
}

// A refusal: the given status and one line "TOOL: FILE: <why>" naming it.
void expect_refused(const ToolRun &r, int status, const std::string &tool, const std::string &file,
                    const std::string &why)
{
    EXPECT_EQ(r.status, status) << r.err;
    std::string head = tool + ": " + file + ": ";
    EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
}

} // namespace

TEST_F(HostileFiles, FilesThatAreNoImageAreRefusedAtOnce)
{
    Elf elf;
    std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string unreadable = write("unreadable", elf.b);
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
    std::string plain = write("plain", {'x'});
    struct Case {
        std::string file, why;
        bool unprivileged = false;
    } cases[] = {
        {dir.string(), "is a directory"},
        {fifo, "is a FIFO, not a regular file"},  // no writer: would wait forever
        {"/dev/zero", "is a device, not a regular file"},
        {sparse("huge", elf.b, 100ull << 30), "file too large (107374182400 bytes"},
        {sparse("empty", {}, 0), "truncated ELF header"},
        {(dir / "missing").string(), "cannot open: No such file or directory"},
        {unreadable, "cannot open: Permission denied", true},
        {plain + "/below", "cannot open: Not a directory"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.file);
        if (c.unprivileged && geteuid() == 0 && run_tool({run_tool_path(), "--version"}, true).status != 0) {
            // As root the row needs an unprivileged user who can reach the build.
            fprintf(stderr, "skipped: nobody cannot run %s\n", run_tool_path().c_str());
            continue;
        }
        expect_refused(check_tool(run_tool_path(), c.file, c.unprivileged), 126, "zelkos-run", c.file, c.why);
        expect_refused(check_tool(meta_tool_path(), c.file, c.unprivileged), 1, "zelkos-meta", c.file, c.why);
    }
}

TEST_F(HostileFiles, OnlyWhatTheHeadersPointToIsRead)
{
    // The real command followed by 400 MiB of holes: within the size
    // limit, so both tools use it, and neither reads past the command.
    Elf elf;
    std::string big = sparse("padded", elf.b, 400ull << 20);
    ToolRun run = check_tool(run_tool_path(), big);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Requested paging guards: null-page NX and .text/.rodata RO.\n");
    ToolRun meta = check_tool(meta_tool_path(), big);
    EXPECT_EQ(meta.status, 0) << meta.err;
    EXPECT_NE(meta.out.find("name:        lumbrel"), std::string::npos);
}

TEST_F(HostileFiles, CraftedSectionAndSymbolTables)
{
    // zelkos-run needs neither table: it says what it left out and runs.
    // zelkos-meta needs the section table, not the symbols.
    struct Case {
        const char *name;
        std::function<void(Elf &)> spoil;
        const char *why;   // in what both tools say
        bool run_refuses;  // a program header or the ELF header is broken
        bool meta_refuses;
    } cases[] = {
        {"string table of the symbols made NOBITS at an absurd offset",
         [](Elf &e) {
             put<uint32_t>(e.b, e.field(".strtab", SH_TYPE), SHT_NOBITS);
             put<uint32_t>(e.b, e.field(".strtab", SH_OFFSET), 0x7fff0000);
             put<uint32_t>(e.b, e.field(".strtab", SH_SIZE), 0x7fffffff);
         },
         "symbols ignored: the symbol table .symtab links to section 19, which is not a string table", false, false},
        {"section name table NOBITS",
         [](Elf &e) { put<uint32_t>(e.b, e.field(".shstrtab", SH_TYPE), SHT_NOBITS); },
         "the section name table has no bytes in the file (NOBITS)", false, true},
        {"section name table far beyond the file",
         [](Elf &e) { put<uint32_t>(e.b, e.field(".shstrtab", SH_OFFSET), 0xfffffff0); },
         "the section name table lies beyond the end of the file", false, true},
        {"section headers at an absurd offset", [](Elf &e) { put<uint32_t>(e.b, E_SHOFF, 0xffffffd8); },
         "section headers lie beyond the end of the file", false, true},
        {"0xffff sections", [](Elf &e) { put<uint16_t>(e.b, E_SHNUM, 0xffff); },
         "section headers lie beyond the end of the file", false, true},
        {"section name table index 0xffff", [](Elf &e) { put<uint16_t>(e.b, E_SHSTRNDX, 0xffff); },
         "section name table index 65535 is out of range (21 sections)", false, true},
        {"section header entries of 0 bytes", [](Elf &e) { put<uint16_t>(e.b, E_SHENTSIZE, 0); },
         "section header entries are 0 bytes (expected 40)", false, true},
        {"section header entries of 1 byte", [](Elf &e) { put<uint16_t>(e.b, E_SHENTSIZE, 1); },
         "section header entries are 1 bytes (expected 40)", false, true},
        {"a section name beyond the name table",
         [](Elf &e) { put<uint32_t>(e.b, e.field(".text", SH_NAME), 0x7fffffff); },
         "a name at 0x7fffffff lies outside the section name table", false, true},
        {"a section of absurd size",
         [](Elf &e) { put<uint32_t>(e.b, e.field(".zelkos.cmdmeta", SH_SIZE), 0x7fffffff); },
         "section 3 (.zelkos.cmdmeta) lies beyond the end of the file", false, true},
        {"symbol table linked out of range",
         [](Elf &e) { put<uint32_t>(e.b, e.field(".symtab", SH_LINK), 0xffff); },
         "symbols ignored: the symbol table .symtab links to section 65535, out of range", false, false},
        {"symbol table linked to itself",
         [](Elf &e) { put<uint32_t>(e.b, e.field(".symtab", SH_LINK), e.index(".symtab")); },
         "which is not a string table", false, false},
        {"symbol entries of 0 bytes", [](Elf &e) { put<uint32_t>(e.b, e.field(".symtab", SH_ENTSIZE), 0); },
         "has entries of 0 bytes (expected 16)", false, false},
        {"symbol entries of 1 byte", [](Elf &e) { put<uint32_t>(e.b, e.field(".symtab", SH_ENTSIZE), 1); },
         "has entries of 1 bytes (expected 16)", false, false},
        {"symbol table of absurd size",
         [](Elf &e) { put<uint32_t>(e.b, e.field(".symtab", SH_SIZE), 0xfffffff0); },
         "section 18 (.symtab) lies beyond the end of the file", false, true},
        {"a symbol name beyond its string table", [](Elf &e) { put<uint32_t>(e.b, e.symbol(3), 0x7ffffff0); },
         "symbols ignored: a name at 0x7ffffff0 lies outside its string table .strtab", false, false},
        {"a symbol name running off its string table",
         [](Elf &e) {
             size_t strtab = get<uint32_t>(e.b, e.field(".strtab", SH_OFFSET));
             uint32_t size = get<uint32_t>(e.b, e.field(".strtab", SH_SIZE));
             e.b[strtab + size - 1] = 'x';
         },
         "runs off the end of its string table .strtab", false, false},
        {"0xffff program headers", [](Elf &e) { put<uint16_t>(e.b, E_PHNUM, 0xffff); },
         "program headers lie beyond the end of the file", true, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Elf e;
        c.spoil(e);
        std::string file = write("crafted", e.b);
        ToolRun run = check_tool(run_tool_path(), file);
        if (c.run_refuses) {
            expect_refused(run, 126, "zelkos-run", file, c.why);
        } else {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out, "Requested paging guards: null-page NX and .text/.rodata RO.\n");
            EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        }
        ToolRun meta = check_tool(meta_tool_path(), file);
        if (c.meta_refuses) {
            expect_refused(meta, 1, "zelkos-meta", file, c.why);
        } else {
            EXPECT_EQ(meta.status, 0) << meta.err;
            EXPECT_EQ(meta.err, "");
        }
    }
}

TEST(HostileHeaders, ASeededSweepOfMutatedHeadersEndsInARefusalOrAWorkingImage)
{
    // What both tools do with a file, in this process: read it, read both
    // records, and run it under a limit. Anything but an ImageError
    // escaping, or a crash, is a fault.
    const Elf elf;
    const auto &good = elf.b;
    const uint32_t size = uint32_t(good.size());
    std::vector<size_t> fields;  // offsets of 16- and 32-bit header fields
    for (size_t o = 16; o < 52; o += 2)
        fields.push_back(o);
    for (size_t o = get<uint32_t>(good, 28); o < get<uint32_t>(good, 28) + 3 * 32u; o += 4)
        fields.push_back(o);
    for (unsigned i = 0; i < get<uint16_t>(good, E_SHNUM); i++)
        for (size_t f = 0; f < 40; f += 4)
            fields.push_back(elf.shdr(i) + f);
    for (unsigned i = 0; i < 8; i++)
        for (size_t f = 0; f < 16; f += 4)
            fields.push_back(elf.symbol(i) + f);
    const uint32_t values[] = {0, 1, 2, 3, 8, 16, 40, 0xffff, 0x7fffffff, 0x80000000, 0xffffffff, 0x7fff0000,
                               size, size - 1, size - 40, size + 1, 0x400000, 0x1000};
    std::mt19937 rng(20261213);
    int refused = 0, ignored = 0, ran = 0;
    for (int n = 0; n < 1200; n++) {
        auto b = good;
        int changes = 1 + int(rng() % 3);
        for (int k = 0; k < changes; k++) {
            size_t at = fields[rng() % fields.size()];
            uint32_t v = rng() % 4 == 0 ? uint32_t(rng()) : values[rng() % std::size(values)];
            if (at < 52 && at >= 42)  // the header's 16-bit counts and sizes
                put<uint16_t>(b, at, uint16_t(v));
            else
                put<uint32_t>(b, at, v);
        }
        SCOPED_TRACE(n);
        try {
            zelkos::Image img = zelkos::parse_image(b);
            if (!img.sections_ignored.empty() || !img.symbols_ignored.empty())
                ignored++;
            for (auto [section, magic] : {std::pair{".zelkos.cmdmeta", "ZCMD"}, {".zelkos.pkgmeta", "ZPKG"}}) {
                try {
                    zelkos::read_meta(img, section, magic);
                } catch (const zelkos::ImageError &e) {
                    EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
                }
            }
            zelkos::ProcessOptions opt;
            opt.limits.instructions = 10000;
            zelkos::Process p(std::move(img), opt);
            p.run({"lumbrel"});
            ran++;
        } catch (const zelkos::ImageError &e) {
            std::string why = e.what();
            EXPECT_FALSE(why.empty());
            EXPECT_EQ(why.find('\n'), std::string::npos) << why;
            refused++;
        }
    }
    // The sweep reaches all three: refusals, left-out tables, and runs.
    EXPECT_GT(refused, 50);
    EXPECT_GT(ignored, 50);
    EXPECT_GT(ran, 50);
}
