/*
 * Reads one metadata record from an image section and throws ImageError on any problem. It refuses
 * a section over 64 KiB before reading it. It then checks the magic and requires version 1.
 * Finally it collects zero-terminated strings until it meets an empty one, and nothing may follow
 * that.
 */
#include "emu/meta.hpp"

#include <cstring>

namespace zelkos {
namespace {

constexpr uint32_t kMaxRecord = 64u << 10;

} // namespace

bool has_meta(const Image &img, std::string_view section)
{
    if (!img.sections_ignored.empty())
        throw ImageError("unusable section table: " + img.sections_ignored);
    return img.section(section);
}

MetaRecord read_meta(const Image &img, std::string_view section, std::string_view magic)
{
    std::string name(section);
    // Called for its throw on an unusable section table; its result is not used, since the lookup
    // below repeats it.
    has_meta(img, section);
    const Section *s = img.section(section);
    if (!s)
        throw ImageError("no section " + name);
    // A record is a few dozen bytes: a huge section is refused unread.
    if (s->size > kMaxRecord)
        throw ImageError(name + ": record too long (" + std::to_string(s->size) + " bytes)");
    const std::string bytes = img.section_bytes(*s);
    std::string_view b = bytes;
    // Nine bytes is the smallest record: 4 of magic, 4 of version and the closing zero of an empty
    // list.
    if (b.size() < 9)
        throw ImageError(name + ": record too short (" + std::to_string(b.size()) + " bytes)");
    MetaRecord r;
    r.magic = std::string(b.substr(0, 4));
    if (r.magic != magic)
        throw ImageError(name + ": bad magic (expected " + std::string(magic) + ")");
    std::memcpy(&r.version, b.data() + 4, 4);
    if (r.version != 1)
        throw ImageError(name + ": unsupported version " + std::to_string(r.version));
    size_t at = 8;
    for (;;) {
        size_t end = b.find('\0', at);
        if (end == std::string_view::npos)
            throw ImageError(name + ": string list is not terminated");
        if (end == at)
            break;  // the extra zero byte closes the list
        r.strings.emplace_back(b.substr(at, end - at));
        at = end + 1;
    }
    // The loop leaves at on the closing zero, which must be the last byte: a 9-byte record with no
    // strings ends with at 8.
    if (at + 1 != b.size())
        throw ImageError(name + ": " + std::to_string(b.size() - at - 1) + " stray bytes after the record");
    return r;
}

} // namespace zelkos
