/*
 * Lets the host drive a Process one guest function at a time and lay out arguments itself. The
 * constructor maps a scratch region that alloc, put and str hand out bump-fashion, never freeing;
 * put_at_page_end maps its own pages from kEdgeBase upward. cached_image shares one parsed image
 * per path across sessions, under a lock.
 */
#include "emu/session.hpp"

#include <map>
#include <mutex>

namespace zelkos {
namespace {

constexpr uint32_t kScratchSize = 16u << 20;
constexpr uint32_t kEdgeBase = 0x68000000;   // pages that end at a hole

} // namespace

// The map and mutex are function-local statics shared by all callers; a path is read only while
// its slot is empty.
std::shared_ptr<const Image> cached_image(const std::string &path)
{
    static std::map<std::string, std::shared_ptr<const Image>> cache;
    static std::mutex lock;
    std::lock_guard g(lock);
    auto &slot = cache[path];
    if (!slot)
        slot = std::make_shared<const Image>(read_image(path));
    return slot;
}

Session::Session(std::shared_ptr<const Image> img, const ProcessOptions &opt)
    : proc_(std::move(img), opt), scratch_next_(kScratchBase), edge_next_(kEdgeBase)
{
    proc_.engine().map(kScratchBase, kScratchSize, kProtRead | kProtWrite, "scratch");
}

CallOutcome Session::call(uint32_t addr, const std::vector<uint32_t> &words)
{
    CallOutcome r;
    r.outcome = proc_.call(addr, words);
    auto &m = proc_.engine();
    r.eax = m.reg(Reg::Eax);
    r.edx = m.reg(Reg::Edx);
    // eax, edx and st0 are the registers in which cdecl functions return integers, 64-bit values
    // and floating-point results.
    r.st0 = m.st0();
    return r;
}

std::optional<uint32_t> Session::alloc(uint32_t size, uint8_t fill)
{
    // Blocks round up to 16 bytes, and a zero-size request still takes 16: size 20 takes 32.
    // Testing size on its own first rejects sizes whose rounding would wrap.
    uint32_t span = size ? (size + 15) & ~15u : 16;
    if (size > kScratchSize || scratch_next_ - kScratchBase + span > kScratchSize)
        return std::nullopt;
    uint32_t addr = scratch_next_;
    scratch_next_ += span;
    std::string b(size, char(fill));
    write(addr, b.data(), b.size());
    return addr;
}

std::optional<uint32_t> Session::put(std::string_view bytes)
{
    auto a = alloc(uint32_t(bytes.size()));
    if (a)
        write(*a, bytes.data(), bytes.size());
    return a;
}

std::optional<uint32_t> Session::str(std::string_view s) { return put(std::string(s) + '\0'); }

uint32_t Session::put_at_page_end(std::string_view bytes)
{
    uint32_t pages = std::max<uint32_t>(1, uint32_t((bytes.size() + kPage - 1) / kPage));
    uint32_t base = edge_next_;
    proc_.engine().map(base, pages * kPage, kProtRead | kProtWrite, "edge page");
    edge_next_ += (pages + 1) * kPage;   // leave a hole after it
    // The last byte lands on the mapping's last address: kPage+1 bytes take two pages and start
    // kPage-1 bytes into the first; empty input gets the hole's own address.
    uint32_t addr = base + pages * kPage - uint32_t(bytes.size());
    write(addr, bytes.data(), bytes.size());
    return addr;
}

} // namespace zelkos
