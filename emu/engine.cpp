/*
 * Backs the guest's 4 GiB address space with one sparse memory file, mapped once into the host.
 * Beside it sits an ordered map from each region's start to its size, permissions and label. add
 * refuses overlaps. remove and set_perms first require the whole range to be mapped, then split
 * regions at both ends so that whole entries cover the range, and then erase or retag only those
 * entries. accessible walks the map to check that a range is contiguous and carries the asked
 * permissions; Engine's read and write copy through the host view only after that check passes.
 */
#include "emu/engine.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "emu/machine.hpp"
#include "emu/native.hpp"

namespace zelkos {
namespace {

// The whole 32-bit space; kept as uint64_t so that addr + size sums can reach it without wrapping.
constexpr uint64_t kGuestSpace = 1ull << 32;

} // namespace

GuestMemory::GuestMemory()
{
    fd_ = memfd_create("zelkos-guest", MFD_CLOEXEC);
    if (fd_ < 0)
        throw EngineError(std::string("guest memory: memfd_create: ") + strerror(errno));
    // Sparse: only the pages the guest or the host touch take memory.
    void *p = MAP_FAILED;
    // The file is sized to the full space before mapping, so host(addr) for any 32-bit addr lands
    // inside the mapping; MAP_NORESERVE keeps swap from being reserved for all of it.
    if (ftruncate(fd_, off_t(kGuestSpace)) == 0)
        p = mmap(nullptr, kGuestSpace, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd_, 0);
    if (p == MAP_FAILED) {
        // errno is saved first because close may overwrite it.
        int e = errno;
        close(fd_);
        throw EngineError(std::string("guest memory: ") + strerror(e));
    }
    base_ = static_cast<uint8_t *>(p);
}

GuestMemory::~GuestMemory()
{
    munmap(base_, kGuestSpace);
    close(fd_);
}

void GuestMemory::add(uint32_t addr, uint32_t size, uint32_t perms, std::string label)
{
    // The end may reach 4 GiB but not pass it: addr 0xFFFFF000 with size 0x2000 sums to
    // 0x100001000 and is refused.
    if (addr % kPage || size % kPage || size == 0 || uint64_t(addr) + size > kGuestSpace)
        throw EngineError("unaligned mapping " + label + " at " + hex32(addr));
    // An overlap is either the first region starting at or after addr that begins before the new
    // end, or the one before it reaching past addr. Example: with [0x1000,0x3000) present, adding
    // 0x2000 size 0x1000 finds the previous region ending at 0x3000 > 0x2000, so it clashes.
    auto next = regions_.lower_bound(addr);
    bool clash = (next != regions_.end() && next->first < addr + uint64_t(size)) ||
                 (next != regions_.begin() && std::prev(next)->first + uint64_t(std::prev(next)->second.size) > addr);
    if (clash)
        throw EngineError("map " + label + " at " + hex32(addr) + ": overlaps a mapping");
    regions_[addr] = {size, perms, std::move(label)};
}

void GuestMemory::split(uint32_t addr)
{
    // upper_bound and a step back give the last region starting at or before addr, the only one
    // that can hold it.
    auto it = regions_.upper_bound(addr);
    if (it == regions_.begin())
        return;
    --it;
    uint32_t start = it->first;
    // Nothing to split if a region already begins at addr, or if addr falls in a gap. Example:
    // region 0x1000 size 0x3000 split at 0x2000 keeps 0x1000 bytes at 0x1000, and the tail at
    // 0x2000 gets 0x2000 bytes with the same perms and label.
    if (start == addr || addr - start >= it->second.size)
        return;
    Region tail = it->second;
    tail.size = it->second.size - (addr - start);
    it->second.size = addr - start;
    regions_[addr] = std::move(tail);
}

void GuestMemory::check_covered(uint32_t addr, uint32_t size, const char *what) const
{
    if (addr % kPage || size % kPage || !accessible(addr, size, 0))
        throw EngineError(std::string(what) + " " + hex32(addr) + ": not a mapped, page-aligned range");
}

void GuestMemory::remove(uint32_t addr, uint32_t size)
{
    // The check comes first, so a partly unmapped range throws before any region changes.
    check_covered(addr, size, "unmap");
    split(addr);
    // A range ending exactly at 4 GiB has no start to split at there, and addr + size would wrap
    // to 0 in 32 bits.
    if (uint64_t(addr) + size < kGuestSpace)
        split(addr + size);
    // After both splits every region starting inside the range lies wholly in it; the 64-bit
    // difference stops at the first region at or past the end.
    for (auto it = regions_.lower_bound(addr); it != regions_.end() && it->first - uint64_t(addr) < size;)
        it = regions_.erase(it);
    // Punching a hole frees the pages, and they read back as zero.
    fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(addr), off_t(size));
}

void GuestMemory::set_perms(uint32_t addr, uint32_t size, uint32_t perms)
{
    check_covered(addr, size, "protect");
    split(addr);
    if (uint64_t(addr) + size < kGuestSpace)
        split(addr + size);
    for (auto it = regions_.lower_bound(addr); it != regions_.end() && it->first - uint64_t(addr) < size; ++it)
        it->second.perms = perms;
}

bool GuestMemory::accessible(uint32_t addr, uint32_t len, uint32_t perms) const
{
    // An empty range counts as accessible even where nothing is mapped.
    if (len == 0)
        return true;
    uint64_t lo = addr, hi = uint64_t(addr) + len;  // [lo, hi)
    if (hi > kGuestSpace)
        return false;
    auto it = regions_.upper_bound(addr);
    if (it == regions_.begin())
        return false;
    --it;
    // Walk forward through the regions that cover lo, without gaps.
    for (; it != regions_.end() && lo < hi; ++it) {
        // Fails on a gap, on lo past the region's end, or on missing perms bits; perms 0 asks only
        // for mapping. Example: regions [0x1000,0x2000) and [0x2000,0x4000), query 0x1800 len
        // 0x1000: the first region covers up to 0x2000, and the second starts there and covers
        // past hi.
        if (it->first > lo || lo >= it->first + uint64_t(it->second.size) || (it->second.perms & perms) != perms)
            return false;
        lo = it->first + uint64_t(it->second.size);
    }
    // If the map runs out before hi, lo stays short and the result is false.
    return lo >= hi;
}

std::string GuestMemory::label_of(uint32_t addr) const
{
    auto it = regions_.upper_bound(addr);
    if (it == regions_.begin())
        return "";
    --it;
    // An address below every region, or one in a gap, gets an empty label.
    return addr - it->first < it->second.size ? it->second.label : "";
}

// No guest has all of its 4 GiB, and a length cut to 32 bits could pass
// as a short one.
bool Engine::read(uint32_t addr, void *dst, size_t n) const
{
    if (n == 0)
        return true;
    // Only mapping is checked (perms 0), so the host copies regardless of guest protection,
    // straight through the shared file view.
    if (n >= kGuestSpace || !mem_->accessible(addr, uint32_t(n), 0))
        return false;
    std::memcpy(dst, mem_->host(addr), n);
    return true;
}

bool Engine::write(uint32_t addr, const void *src, size_t n)
{
    if (n == 0)
        return true;
    if (n >= kGuestSpace || !mem_->accessible(addr, uint32_t(n), 0))
        return false;
    std::memcpy(mem_->host(addr), src, n);
    return true;
}

void Engine::count_instructions()
{
    // The default for engines whose can_count is false; only an override can count.
    throw EngineError("counting instructions needs the emulator engine");
}

std::unique_ptr<Engine> make_engine(EngineKind kind)
{
    auto mem = std::make_shared<GuestMemory>();
    if (kind == EngineKind::Native)
        return std::make_unique<NativeMachine>(std::move(mem));
    return std::make_unique<Machine>(std::move(mem));
}

Outcome time_limit_outcome(uint64_t timeout_us, uint32_t eip)
{
    // The timeout is shown in whole milliseconds by truncation: 2500999 us reads as 2500 ms.
    return {Outcome::Limit, 0, eip, 0, 0,
            "time limit reached: " + std::to_string(timeout_us / 1000) + " ms, stopped at eip " + hex32(eip)};
}

std::optional<EngineKind> engine_kind(const std::string &name)
{
    if (name == "emulator")
        return EngineKind::Emulator;
    if (name == "native")
        return EngineKind::Native;
    // An unknown name gives nullopt and leaves the error to the caller.
    return std::nullopt;
}

} // namespace zelkos
