// Static ELF32 i386 executables: parsing and validation. Nothing here trusts
// the file: every offset, size, count, link and index is checked in 64-bit
// arithmetic before it is used, and only the bytes the headers point to
// are ever read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelkos {

struct ImageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ELF segment permission bits.
enum : uint32_t { PF_X = 1, PF_W = 2, PF_R = 4 };

struct Segment {
    uint32_t vaddr = 0, memsz = 0, offset = 0, filesz = 0, flags = 0;
    std::string bytes;  // the filesz bytes at offset
};

struct Section {
    std::string name;
    uint32_t type = 0, flags = 0, addr = 0, offset = 0, size = 0, align = 0;
};

// The guest address range an image may occupy: above the null page and
// below the stand-in's own regions (stack, scratch, return sentinel).
constexpr uint32_t kImageLow = 0x1000;
constexpr uint32_t kImageHigh = 0x50000000;

// Larger files are refused before anything is read: no zelkos program
// comes near this.
constexpr uint64_t kMaxImageFile = 512ull << 20;

// Where an image's bytes come from: a file read piece by piece, or a buffer.
class ImageSource;

struct Image {
    std::string path;
    uint64_t file_size = 0;
    uint32_t entry = 0;
    std::vector<Segment> segments;           // loadable ones, in file order
    std::vector<Section> sections;           // empty when the file has none
    std::map<std::string, uint32_t, std::less<>> symbols;
    // Running needs neither the section table nor the symbols, so a broken
    // one is left out rather than refusing the image; why, in one line
    // ("" when nothing was left out).
    std::string sections_ignored, symbols_ignored;

    const Section *section(std::string_view name) const;

    // The file bytes of a section (none for NOBITS), read when asked for;
    // throws ImageError if they cannot be read.
    std::string section_bytes(const Section &s) const;
    std::optional<uint32_t> symbol(std::string_view name) const;

    std::shared_ptr<const ImageSource> source;
};

// Parses and validates; throws ImageError with a one-line reason. The
// reason never repeats the path: callers put it in front.
Image parse_image(std::vector<uint8_t> bytes, std::string path = "");
// Opens without blocking, refuses anything but a regular file of at most
// kMaxImageFile bytes, then reads only what the headers point to.
Image read_image(const std::string &path);

} // namespace zelkos
