// What runs the guest's code, as the kernel and the process see it:
// registers, guest memory, page protections, and a run until an outcome.
// Two engines stand behind it, the emulator (emu/machine) and the native
// engine (emu/native); the kernel never knows which one it talks to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu/types.hpp"

namespace zelkos {

struct EngineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr uint32_t kPage = 0x1000;

struct Limits {
    uint64_t instructions = 0;  // 0: none
    uint64_t timeout_us = 0;    // 0: none
};

// Guest page permissions: the emulator's own bits, so they pass through.
constexpr uint32_t kProtRead = 1, kProtWrite = 2, kProtExec = 4, kProtAll = 7;

enum class Reg { Eax, Ebx, Ecx, Edx, Esi, Edi, Ebp, Esp, Eip, Eflags };

enum class EngineKind { Emulator, Native };

// The guest's 4 GiB as one sparse memory file: the host sees it at one
// base address, the emulator maps pieces of that view, the native child
// maps pieces of the file at the guest's own addresses. So both engines
// work on the very same bytes. The region table says what the guest has.
class GuestMemory {
public:
    GuestMemory();
    ~GuestMemory();
    GuestMemory(const GuestMemory &) = delete;
    GuestMemory &operator=(const GuestMemory &) = delete;

    struct Region {
        uint32_t size;
        uint32_t perms;
        std::string label;
    };

    int fd() const { return fd_; }
    uint8_t *host(uint32_t addr) const { return base_ + addr; }
    const std::map<uint32_t, Region> &regions() const { return regions_; }

    // Page-aligned; throws EngineError on overlap or a hole.
    void add(uint32_t addr, uint32_t size, uint32_t perms, std::string label);
    // The bytes are zeroed: a later mapping starts fresh.
    void remove(uint32_t addr, uint32_t size);
    void set_perms(uint32_t addr, uint32_t size, uint32_t perms);

    // Whether every byte of [addr, addr+len) is mapped with at least perms.
    bool accessible(uint32_t addr, uint32_t len, uint32_t perms) const;
    std::string label_of(uint32_t addr) const;

private:
    // Splits the region holding addr so that one begins there.
    void split(uint32_t addr);
    // Every page of [addr, addr+size) mapped, or EngineError.
    void check_covered(uint32_t addr, uint32_t size, const char *what) const;

    int fd_ = -1;
    uint8_t *base_ = nullptr;
    std::map<uint32_t, Region> regions_;
};

class Engine {
public:
    explicit Engine(std::shared_ptr<GuestMemory> mem) : mem_(std::move(mem)) {}
    virtual ~Engine() = default;
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Memory. Addresses and sizes must be page-aligned; perms are kProt*.
    virtual void map(uint32_t addr, uint32_t size, uint32_t perms, std::string label) = 0;
    virtual void unmap(uint32_t addr, uint32_t size) = 0;
    virtual void protect(uint32_t addr, uint32_t size, uint32_t perms) = 0;
    bool accessible(uint32_t addr, uint32_t len, uint32_t perms) const { return mem_->accessible(addr, len, perms); }
    // Raw access, as the host sees memory: ignores guest permissions but
    // fails on unmapped bytes.
    virtual bool read(uint32_t addr, void *dst, size_t n) const;
    virtual bool write(uint32_t addr, const void *src, size_t n);
    std::string label_of(uint32_t addr) const { return mem_->label_of(addr); }
    const std::shared_ptr<GuestMemory> &memory() const { return mem_; }

    virtual uint32_t reg(Reg r) const = 0;
    virtual void set_reg(Reg r, uint32_t v) = 0;
    virtual X87 st0() const = 0;
    // The x87 and SSE state a process starts with: control word 0x037F
    // (64-bit precision, round to nearest, all exceptions masked), an
    // empty register stack, MXCSR 0x1F80.
    virtual void reset_fpu() = 0;

    // Called for every int 0x80, eip just after it.
    void on_gate(std::function<void()> fn) { gate_ = std::move(fn); }
    // What rdtsc and rdtscp give the guest; nullopt: the processor's own.
    // An engine that cannot trap them is told where they are (the address
    // just after each one in the image's code).
    void set_tsc(std::optional<uint64_t> v) { tsc_ = v; }

    // Ends the current run from inside the gate with the given outcome.
    virtual void stop(Outcome o) = 0;
    // Runs from begin until the guest reaches `until` (a page of hlt that
    // stands for "returned"), exits, faults or hits a limit.
    virtual Outcome run(uint32_t begin, uint32_t until, Limits limits) = 0;

    // Counting instructions is the emulator's alone.
    virtual bool can_count() const { return false; }
    virtual void count_instructions();
    virtual uint64_t instructions() const { return 0; }

protected:
    std::shared_ptr<GuestMemory> mem_;
    std::function<void()> gate_;
    std::optional<uint64_t> tsc_;
};

// An engine of the given kind over fresh guest memory.
std::unique_ptr<Engine> make_engine(EngineKind kind);
std::optional<EngineKind> engine_kind(const std::string &name);

std::string hex32(uint32_t v);

// How a run ends that reached its time limit with eip next.
Outcome time_limit_outcome(uint64_t timeout_us, uint32_t eip);

} // namespace zelkos
