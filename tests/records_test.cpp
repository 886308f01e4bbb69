// Metadata records declared through <zelkos/records.h>: read back with the
// project's metadata reader, and byte for byte what cmd/ produces for the
// same strings (C++, tests/guest/records.cpp) or what the layout demands
// (C, tests/guest/c_main.c).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emu/image.hpp"
#include "emu/meta.hpp"
#include "harness.hpp"

namespace {

// magic, version 1 little-endian, the strings with their zero bytes, one
// more zero byte.
std::string record(const std::string &magic, const std::vector<std::string> &strings)
{
    // The version word 1 follows the magic as four little-endian bytes; magic "ZCMD" with strings
    // {"a"} gives "ZCMD", 01 00 00 00, "a", 0, 0.
    std::string r = magic + std::string("\x01\x00\x00\x00", 4);
    for (const std::string &s : strings)
        r += s + '\0';
    // The extra zero byte ends the list, so an empty list still yields magic, version and one zero
    // byte.
    return r + '\0';
}

// One section an image must hold: its name, the record's magic, the section alignment and the
// strings in order.
struct Expected {
    const char *section, *magic;
    uint32_t align;
    std::vector<std::string> strings;
};

void expect_records(const std::string &path, const std::vector<Expected> &records)
{
    const zelkos::Image img = zelkos::read_image(path);
    for (const Expected &e : records) {
        SCOPED_TRACE(path + " " + e.section);
        // Counting by name catches a section present twice, which the single lookup below would
        // not reveal.
        int found = 0;
        for (const zelkos::Section &s : img.sections)
            found += s.name == e.section;
        EXPECT_EQ(found, 1);
        const zelkos::Section *s = img.section(e.section);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->align, e.align);
        EXPECT_EQ(s->addr % e.align, 0u);
        EXPECT_EQ(s->flags, 2u) << "allocated, neither writable nor executable";
        // Both the raw bytes and the parsed record are checked, so a layout the reader tolerates
        // but the byte format does not still fails.
        EXPECT_EQ(std::string(img.section_bytes(*s)), record(e.magic, e.strings));
        const zelkos::MetaRecord m = zelkos::read_meta(img, e.section, e.magic);
        EXPECT_EQ(m.version, 1u);
        EXPECT_EQ(m.strings, e.strings);
    }
}

TEST(Records, CxxMacrosMatchTheCommandsOwnRecords)
{
    expect_records(ZELKOS_BUILD_DIR "/tests/records.elf",
                   {{".zelkos.cmdmeta", "ZCMD", 32, {"Install optional paging guards.", "lumbrel"}},
                    {".zelkos.pkgmeta", "ZPKG", 4, {"lumbrel", "3"}}});
    const zelkos::Image mine = zelkos::read_image(ZELKOS_BUILD_DIR "/tests/records.elf");
    const zelkos::Image cmd = zelkos::read_image(zt::lumbrel_image());
    // Beyond matching the expected strings, the test image's records must equal the command's own
    // in bytes, type, flags and alignment.
    for (const char *name : {".zelkos.cmdmeta", ".zelkos.pkgmeta"}) {
        SCOPED_TRACE(name);
        const zelkos::Section *a = mine.section(name), *b = cmd.section(name);
        // Both sections must exist before either is dereferenced.
        ASSERT_TRUE(a && b);
        EXPECT_EQ(mine.section_bytes(*a), cmd.section_bytes(*b));
        EXPECT_EQ(a->type, b->type);
        EXPECT_EQ(a->flags, b->flags);
        EXPECT_EQ(a->align, b->align);
    }
}

TEST(Records, CMacrosInAProgramLinkedWithGarbageCollection)
{
    expect_records(zt::c_program_image(),
                   {{".zelkos.cmdmeta", "ZCMD", 32, {"Say hello from C.", "c_program"}},
                    {".zelkos.pkgmeta", "ZPKG", 4, {"c-tests", "1.0-2"}}});
}

} // namespace
