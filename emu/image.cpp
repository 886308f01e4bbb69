/*
 * Parses a static 32-bit little-endian i386 ELF executable, held either in a byte buffer or in an
 * open file, into an Image, and checks every header before it relies on it. parse runs
 * check_header, read_segments and check_entry in that order, and any failure there refuses the
 * image. It then reads the section table and the symbols; if either is broken it is dropped and
 * the reason is kept. The segments' bytes are read last. All bytes come through an ImageSource,
 * whose read returns exactly n bytes or false, and read_piece checks bounds before it allocates or
 * reads. The Image keeps a shared pointer to its source, so section_bytes can read from it later.
 */
#include "emu/image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zelkos {

class ImageSource {
public:
    virtual ~ImageSource() = default;
    uint64_t size() const { return size_; }
    // Exactly n bytes at off, or false.
    virtual bool read(uint64_t off, void *dst, size_t n) const = 0;

protected:
    // Set once by each subclass's constructor; fits and read_piece bound every offset by it.
    uint64_t size_ = 0;
};

namespace {

constexpr uint32_t PT_LOAD = 1, PT_DYNAMIC = 2, PT_INTERP = 3;
constexpr uint32_t SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_NOBITS = 8;
constexpr uint16_t EM_386 = 3, ET_EXEC = 2;
// Sizes of the ELF32 file header, a program header entry, a section header entry and a symbol
// entry; the entry sizes a file declares must equal these exactly.
constexpr uint32_t kEhdrSize = 52, kPhdrSize = 32, kShdrSize = 40, kSymSize = 16;
constexpr uint32_t kMaxSegment = 256u << 20; // no zelkos program is larger
// What the optional tables may cost: far beyond any real image's (the
// runtime's symbol table is 2 KiB), and small enough that a hostile table
// cannot make a tool hold much memory.
constexpr uint64_t kMaxNameTable = 1u << 20, kMaxSymbolTable = 4u << 20, kMaxStringTable = 4u << 20;
// A bound on the name bytes of all kept symbols together, summed across every symbol table in
// read_symbols.
constexpr uint64_t kMaxSymbolNames = 8u << 20;

class BufferSource : public ImageSource {
public:
    explicit BufferSource(std::vector<uint8_t> b) : b_(std::move(b)) { size_ = b_.size(); }
    bool read(uint64_t off, void *dst, size_t n) const override
    {
        // Checking off <= size_ first lets n be compared with size_ - off, which cannot overflow:
        // with size 100, off 90 and n 20, 20 > 10 refuses the read.
        if (off > size_ || n > size_ - off)
            return false;
        // An empty vector's data() may be null, so nothing is copied when n is zero.
        if (n)
            std::memcpy(dst, b_.data() + off, n);
        return true;
    }

private:
    std::vector<uint8_t> b_;
};

class FileSource : public ImageSource {
public:
    // Takes ownership of fd, which the destructor closes; the size comes from the caller's fstat.
    FileSource(int fd, uint64_t size) : fd_(fd) { size_ = size; }
    ~FileSource() override { ::close(fd_); }
    bool read(uint64_t off, void *dst, size_t n) const override
    {
        auto *p = static_cast<char *>(dst);
        while (n) {
            // pread reads at an explicit offset, so no shared file position matters; the loop
            // continues because one call may return fewer bytes than asked.
            ssize_t got = pread(fd_, p, n, off_t(off));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;  // an error, or the file shrank under us
            p += got;
            off += uint64_t(got);
            n -= size_t(got);
        }
        return true;
    }

private:
    int fd_;
};

[[noreturn]] void fail(const std::string &why) { throw ImageError(why); }

std::string hex(uint64_t v)
{
    char b[24];
    snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
    return b;
}

// A name from the file, fit for a one-line message: its bytes could hold
// newlines or terminal escapes, and it could be long.
std::string shown(std::string_view name)
{
    std::string o;
    // Only the first 64 bytes are shown, and control or non-ASCII bytes become \xNN escapes:
    // "a\nb" is shown as a\x0ab.
    for (unsigned char c : name.substr(0, 64)) {
        if (c < 0x20 || c >= 0x7f) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            o += b;
        } else {
            o += char(c);
        }
    }
    return name.size() > 64 ? o + "..." : o;
}

// A piece of the file, read whole after its bounds were checked.
struct Piece {
    std::string b;
    // memcpy reads from any alignment; callers read only at offsets that the piece's known length
    // already covers.
    uint32_t u32(uint64_t off) const
    {
        uint32_t v;
        std::memcpy(&v, b.data() + off, 4);
        return v;
    }
    uint16_t u16(uint64_t off) const
    {
        uint16_t v;
        std::memcpy(&v, b.data() + off, 2);
        return v;
    }
};

// The same overflow-free form as BufferSource::read, with both values widened to 64 bits.
bool fits(const ImageSource &src, uint64_t off, uint64_t n) { return off <= src.size() && n <= src.size() - off; }

Piece read_piece(const ImageSource &src, uint64_t off, uint64_t n, const std::string &what)
{
    if (!fits(src, off, n))
        fail(what + " lies beyond the end of the file");
    // Allocated only after fits, so the buffer is never larger than the file.
    Piece p{std::string(size_t(n), '\0')};
    if (!src.read(off, p.b.data(), size_t(n)))
        fail("cannot read " + what + " at offset " + hex(off));
    return p;
}

Piece check_header(const ImageSource &src)
{
    // Reads at most 52 bytes, so a short file gets a specific "truncated" or "bad magic" message
    // instead of a bounds error.
    Piece h = read_piece(src, 0, std::min<uint64_t>(src.size(), kEhdrSize), "the ELF header");
    if (h.b.size() < 4 || std::memcmp(h.b.data(), "\x7f" "ELF", 4) != 0)
        fail(h.b.size() < 4 ? "truncated ELF header" : "not an ELF file (bad magic)");
    if (h.b.size() < kEhdrSize)
        fail("truncated ELF header (" + std::to_string(h.b.size()) + " bytes, need 52)");
    // e_ident bytes 4 and 5 hold the class (1 is 32-bit) and the data encoding (1 is
    // little-endian).
    if (h.b[4] != 1)
        fail("not a 32-bit ELF file (class " + std::to_string(uint8_t(h.b[4])) + ")");
    if (h.b[5] != 1)
        fail("not a little-endian ELF file");
    if (h.u16(18) != EM_386)
        fail("wrong machine " + std::to_string(h.u16(18)) + " (expected 3, i386)");
    if (h.u16(16) != ET_EXEC)
        fail("not a static executable (ELF type " + std::to_string(h.u16(16)) + ")");
    return h;
}

void read_segments(const ImageSource &src, const Piece &eh, Image &img)
{
    // e_phoff is at offset 28, e_phentsize at 42 and e_phnum at 44 of the ELF32 header.
    uint32_t phoff = eh.u32(28);
    uint16_t phentsize = eh.u16(42), phnum = eh.u16(44);
    if (phnum == 0)
        fail("no program headers");
    if (phentsize != kPhdrSize)
        fail("program header entries are " + std::to_string(phentsize) + " bytes (expected 32)");
    // The product is taken in 64 bits; at most 65535 * 32 bytes are asked for.
    if (!fits(src, phoff, uint64_t(phnum) * kPhdrSize))
        fail("program headers lie beyond the end of the file");
    Piece ph = read_piece(src, phoff, uint64_t(phnum) * kPhdrSize, "the program headers");
    for (unsigned i = 0; i < phnum; i++) {
        uint64_t o = uint64_t(i) * kPhdrSize;
        uint32_t type = ph.u32(o);
        // An interpreter or a dynamic header refuses the whole image, even when loadable segments
        // came before it.
        if (type == PT_INTERP)
            fail("has an interpreter: only static executables run here");
        if (type == PT_DYNAMIC)
            fail("has a dynamic section: only static executables run here");
        if (type != PT_LOAD)
            continue;
        // Fills the Segment fields in their struct order from p_vaddr (8), p_memsz (20), p_offset
        // (4), p_filesz (16) and p_flags (24).
        Segment s{ph.u32(o + 8), ph.u32(o + 20), ph.u32(o + 4), ph.u32(o + 16), ph.u32(o + 24), {}};
        std::string what = "segment " + std::to_string(i);
        if (!fits(src, s.offset, s.filesz))
            fail(what + " lies beyond the end of the file");
        if (s.filesz > s.memsz)
            fail(what + " has more file bytes than memory bytes");
        // Empty segments are dropped before the address checks, so they are never stored and never
        // tested for overlap.
        if (s.memsz == 0)
            continue;
        if (s.memsz > kMaxSegment)
            fail(what + " has an absurd size (" + hex(s.memsz) + " bytes)");
        if (s.vaddr < kImageLow)
            fail(what + " at " + hex(s.vaddr) + " lies in the null page");
        // Summed in 64 bits: vaddr 0x4fff0000 with memsz 0x20000 ends at 0x50010000, above
        // kImageHigh, and is refused.
        if (uint64_t(s.vaddr) + s.memsz > kImageHigh)
            fail(what + " at " + hex(s.vaddr) + " reaches above " + hex(kImageHigh));
        img.segments.push_back(s);
    }
    if (img.segments.empty())
        fail("no loadable segment");
    // Pointers are sorted instead of the segments themselves, so img.segments stays in file order;
    // it does not change after this, so the pointers stay valid. Sorted neighbours overlap when
    // the first one's end passes the next one's start.
    std::vector<const Segment *> segs;
    for (auto &s : img.segments)
        segs.push_back(&s);
    std::sort(segs.begin(), segs.end(), [](auto *a, auto *b) { return a->vaddr < b->vaddr; });
    for (size_t i = 1; i < segs.size(); i++)
        if (uint64_t(segs[i - 1]->vaddr) + segs[i - 1]->memsz > segs[i]->vaddr)
            fail("segments at " + hex(segs[i - 1]->vaddr) + " and " + hex(segs[i]->vaddr) + " overlap");
}

void check_entry(const Piece &eh, Image &img)
{
    // e_entry is at offset 28 of the header. The test subtracts instead of adding, so a segment
    // near the top of the address space cannot overflow it.
    img.entry = eh.u32(24);
    for (auto &s : img.segments)
        if ((s.flags & PF_X) && img.entry >= s.vaddr && img.entry - s.vaddr < s.memsz)
            return;
    fail("entry point " + hex(img.entry) + " lies outside every executable segment");
}

// A string table read whole, with names looked up by offset.
struct Strings {
    Piece p;
    // The offset must lie inside the table and have a NUL after it. The returned view points into
    // p.b and is valid only while this Strings lives.
    std::string_view at(uint32_t off, const std::string &table) const
    {
        if (off >= p.b.size())
            fail("a name at " + hex(off) + " lies outside " + table + " (" + std::to_string(p.b.size()) +
                 " bytes)");
        size_t end = p.b.find('\0', off);
        if (end == std::string::npos)
            fail("a name at " + hex(off) + " runs off the end of " + table);
        return std::string_view(p.b).substr(off, end - off);
    }
};

// Keeps the header fields that Section lacks (name offset, link and entsize), which are needed
// only while parsing.
struct RawSection {
    Section s;
    uint32_t name = 0, link = 0, entsize = 0;
};

Strings read_strings(const ImageSource &src, const RawSection &r, uint64_t limit, const std::string &table)
{
    // A NOBITS table has no bytes in the file, so there would be nothing to read.
    if (r.s.type == SHT_NOBITS)
        fail(table + " has no bytes in the file (NOBITS)");
    if (r.s.size > limit)
        fail(table + " is too large (" + std::to_string(r.s.size) + " bytes)");
    return {read_piece(src, r.s.offset, r.s.size, table)};
}

std::vector<RawSection> read_sections(const ImageSource &src, const Piece &eh, Image &img)
{
    uint32_t shoff = eh.u32(32);
    // e_shoff is at 32, e_shentsize at 46, e_shnum at 48 and e_shstrndx at 50.
    uint16_t shentsize = eh.u16(46), shnum = eh.u16(48), shstrndx = eh.u16(50);
    // A count of 0 with an offset would mean the count is stored elsewhere;
    // no zelkos image needs that many sections, so there is no table.
    if (shnum == 0)
        return {};
    if (shentsize != kShdrSize)
        fail("section header entries are " + std::to_string(shentsize) + " bytes (expected 40)");
    if (!fits(src, shoff, uint64_t(shnum) * kShdrSize))
        fail("section headers lie beyond the end of the file");
    Piece sh = read_piece(src, shoff, uint64_t(shnum) * kShdrSize, "the section headers");
    // Index 0 is the null section, so it cannot be the name table.
    if (shstrndx == 0 || shstrndx >= shnum)
        fail("section name table index " + std::to_string(shstrndx) + " is out of range (" +
             std::to_string(shnum) + " sections)");
    std::vector<RawSection> raw(shnum);
    for (unsigned i = 0; i < shnum; i++) {
        uint64_t o = uint64_t(i) * kShdrSize;
        RawSection &r = raw[i];
        r.name = sh.u32(o);
        r.s.type = sh.u32(o + 4);
        r.s.flags = sh.u32(o + 8);
        r.s.addr = sh.u32(o + 12);
        r.s.offset = sh.u32(o + 16);
        r.s.size = sh.u32(o + 20);
        r.link = sh.u32(o + 24);
        // The word at offset 28 (sh_info) is not kept.
        r.s.align = sh.u32(o + 32);
        r.entsize = sh.u32(o + 36);
    }
    Strings names = read_strings(src, raw[shstrndx], kMaxNameTable, "the section name table");
    for (unsigned i = 0; i < shnum; i++) {
        RawSection &r = raw[i];
        r.s.name = std::string(names.at(r.name, "the section name table"));
        // Section 0 and NOBITS sections have no file bytes to bound; every name, including section
        // 0's, must still resolve.
        if (i != 0 && r.s.type != SHT_NOBITS && !fits(src, r.s.offset, r.s.size))
            fail("section " + std::to_string(i) + " (" + shown(r.s.name) + ") lies beyond the end of the file");
        // Sections are appended as they are read; if a later one fails, parse clears the whole
        // list.
        img.sections.push_back(r.s);
    }
    return raw;
}

void read_symbols(const ImageSource &src, const std::vector<RawSection> &raw, Image &img)
{
    // One total across all symbol tables, not one per table.
    uint64_t kept = 0;
    for (auto &r : raw) {
        if (r.s.type != SHT_SYMTAB)
            continue;
        std::string table = "the symbol table " + shown(r.s.name);
        if (r.entsize != kSymSize)
            fail(table + " has entries of " + std::to_string(r.entsize) + " bytes (expected 16)");
        // Link 0 would name the null section.
        if (r.link == 0 || r.link >= raw.size())
            fail(table + " links to section " + std::to_string(r.link) + ", out of range");
        const RawSection &str = raw[r.link];
        if (str.s.type != SHT_STRTAB)
            fail(table + " links to section " + std::to_string(r.link) + ", which is not a string table");
        if (r.s.type == SHT_NOBITS)
            fail(table + " has no bytes in the file");
        if (r.s.size > kMaxSymbolTable)
            fail(table + " is too large (" + std::to_string(r.s.size) + " bytes)");
        Piece syms = read_piece(src, r.s.offset, r.s.size, table);
        std::string strtab = "its string table " + shown(str.s.name);
        Strings strings = read_strings(src, str, kMaxStringTable, strtab);
        // A trailing partial entry is ignored: a 40-byte table yields the entries at 0 and 16, and
        // its last 8 bytes are skipped.
        for (uint64_t o = 0; o + kSymSize <= syms.b.size(); o += kSymSize) {
            uint32_t name = syms.u32(o);
            if (name == 0)
                continue;
            std::string_view n = strings.at(name, strtab);
            // Distinct offsets can name long overlapping strings: bound
            // what all the names together may hold.
            kept += n.size();
            if (kept > kMaxSymbolNames)
                fail(table + ": the names come to more than " + std::to_string(kMaxSymbolNames) + " bytes");
            uint32_t value = syms.u32(o + 4);
            // Global definitions win over local ones of the same name.
            bool global = (uint8_t(syms.b[o + 12]) >> 4) != 0;
            // find accepts a string_view because the map compares with std::less<>.
            auto it = img.symbols.find(n);
            if (it == img.symbols.end())
                img.symbols.emplace(std::string(n), value);
            else if (global)
                it->second = value;
        }
    }
}

Image parse(std::shared_ptr<const ImageSource> src, std::string path)
{
    Image img;
    img.path = std::move(path);
    img.file_size = src->size();
    img.source = src;
    // The order matters: check_entry searches the segments that read_segments stored.
    Piece eh = check_header(*src);
    read_segments(*src, eh, img);
    check_entry(eh, img);
    // Both optional: the reason is kept and the image still runs.
    std::vector<RawSection> raw;
    try {
        raw = read_sections(*src, eh, img);
    } catch (const ImageError &e) {
        img.sections.clear();
        img.sections_ignored = e.what();
    }
    try {
        read_symbols(*src, raw, img);
    } catch (const ImageError &e) {
        img.symbols.clear();
        img.symbols_ignored = e.what();
    }
    // Only now, with every header checked, the segments' own bytes.
    for (auto &s : img.segments)
        s.bytes = read_piece(*src, s.offset, s.filesz, "segment at " + hex(s.vaddr)).b;
    return img;
}

} // namespace

const Section *Image::section(std::string_view name) const
{
    for (auto &s : sections)
        if (s.name == name)
            return &s;
    return nullptr;
}

std::string Image::section_bytes(const Section &s) const
{
    // An Image without a source (for example a default-constructed one) gives no bytes; otherwise
    // the bytes are read again from the source on each call.
    if (s.type == SHT_NOBITS || !source)
        return {};
    return read_piece(*source, s.offset, s.size, "section " + shown(s.name)).b;
}

std::optional<uint32_t> Image::symbol(std::string_view name) const
{
    auto it = symbols.find(name);
    if (it == symbols.end())
        return std::nullopt;
    return it->second;
}

Image parse_image(std::vector<uint8_t> bytes, std::string path)
{
    // The whole file is already in memory, so the buffer itself serves as the source.
    return parse(std::make_shared<BufferSource>(std::move(bytes)), std::move(path));
}

Image read_image(const std::string &path)
{
    // Non-blocking, so that a FIFO without a writer is refused at once
    // instead of waiting for one.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        fail(std::string("cannot open: ") + strerror(errno));
    struct stat st {};
    // If fstat fails, the descriptor is closed by hand, because no FileSource owns it yet.
    if (fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        fail(std::string("cannot open: ") + strerror(e));
    }
    // From here the FileSource owns fd, so each fail below closes it when src is destroyed during
    // unwinding.
    std::shared_ptr<const ImageSource> src = std::make_shared<FileSource>(fd, uint64_t(st.st_size));
    if (S_ISDIR(st.st_mode))
        fail("is a directory");
    if (S_ISFIFO(st.st_mode))
        fail("is a FIFO, not a regular file");
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        fail("is a device, not a regular file");
    if (!S_ISREG(st.st_mode))
        fail("is not a regular file");
    // The size is checked before any byte is read.
    if (uint64_t(st.st_size) > kMaxImageFile)
        fail("file too large (" + std::to_string(st.st_size) + " bytes; an image is at most " +
             std::to_string(kMaxImageFile >> 20) + " MiB)");
    return parse(std::move(src), path);
}

} // namespace zelkos
