// The emulator: a RAII wrapper around one Unicorn i386 engine. Every engine
// error is checked; guest faults, the kernel gate and limits are turned into
// an Outcome instead of ever reaching the host. Guest memory is the shared
// memory file of emu/engine, mapped into the engine by pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <unicorn/unicorn.h>

#include "emu/engine.hpp"
#include "emu/types.hpp"

namespace zelkos {

enum class WatchKind : uint8_t { Write, Read, Access };

// Why a run ended with Outcome::Stopped.
struct DebugStop {
    enum Reason { None, Step, Breakpoint, Watch, Interrupt, SyscallEntry, SyscallReturn };
    Reason reason = None;
    uint32_t address = 0;                  // Watch: the first watched byte touched
    WatchKind watch = WatchKind::Write;    // Watch: the kind of the watch that fired
    uint32_t syscall = 0;                  // SyscallEntry, SyscallReturn: the call number
};

// A hook that cannot throw into the engine (see machine.cpp).
template <auto Hook>
struct Guarded;

class Machine : public Engine {
public:
    Machine() : Machine(std::make_shared<GuestMemory>()) {}
    // Maps every region the memory already has.
    explicit Machine(std::shared_ptr<GuestMemory> mem);
    ~Machine() override;

    // Memory. Addresses and sizes must be page-aligned; perms are UC_PROT_*.
    void map(uint32_t addr, uint32_t size, uint32_t perms, std::string label) override;
    void unmap(uint32_t addr, uint32_t size) override;
    void protect(uint32_t addr, uint32_t size, uint32_t perms) override;
    // Writes go through the engine so that translated code is dropped.
    bool write(uint32_t addr, const void *src, size_t n) override;

    // Registers by Unicorn's ids (UC_X86_REG_*) or the interface's names.
    uint32_t reg(int id) const;
    void set_reg(int id, uint32_t v);
    uint32_t reg(Reg r) const override;
    void set_reg(Reg r, uint32_t v) override;
    X87 st0() const override;
    void reset_fpu() override;

    // Hooks. The interrupt handler gets every software interrupt and CPU
    // exception number; at_address runs before the instruction at addr.
    // Both must be set before code at those places is first translated.
    void on_interrupt(std::function<void(uint32_t intno)> fn) { interrupt_ = std::move(fn); }
    void at_address(uint32_t addr, std::function<void()> fn);

    // Ends the current run from inside a hook with the given outcome.
    void stop(Outcome o) override;
    // Runs from begin until the guest reaches `until` (a fixed sentinel:
    // the engine bakes this address into translated code), exits, faults
    // or hits a limit.
    Outcome run(uint32_t begin, uint32_t until, Limits limits) override;
    // Runs at most count instructions from eip, stopping at until, on
    // another engine's behalf: Returned when they completed, else the
    // outcome the guest would have had here.
    Outcome run_from(uint32_t eip, uint32_t until, uint64_t count);

    // Counting costs a host call per translated block executed, so it is
    // off until asked for (instruction limits and benchmarks need it).
    bool can_count() const override { return true; }
    void count_instructions() override;
    bool counting() const { return counting_; }
    uint64_t instructions() const override { return insns_; }
    uc_engine *engine() const { return uc_; }

    // ---- Debugging: what a debugger stub drives. enable_debug() installs
    // one code hook and one access hook over all memory; from then on every
    // instruction and every access costs a host call, so nothing pays for
    // this unless a debugger is attached. A run stops (Outcome::Stopped,
    // reason in debug_stop()) before an instruction, never inside one; the
    // instruction a run resumes at is never a reason to stop again.
    void enable_debug(bool on);
    void set_breakpoint(uint32_t addr, bool on);
    // A watch stops the run after the instruction that touched the range.
    void add_watch(uint32_t addr, uint32_t len, WatchKind kind);
    bool remove_watch(uint32_t addr, uint32_t len, WatchKind kind);
    // Each run executes one instruction (with any kernel call it makes).
    void set_stepping(bool on) { stepping_ = on; }
    // Stops at int 0x80 before and after the kernel serves these calls;
    // an empty set: every call; nullopt: none.
    void catch_syscalls(std::optional<std::set<uint32_t>> nrs) { catch_ = std::move(nrs); }
    // Stops a running guest before its next instruction. Safe from another
    // thread and from a signal handler.
    void interrupt() { break_in_.store(true); }
    const DebugStop &debug_stop() const { return stop_; }
    // Registers of the debugger's table (emu/regs.hpp), little-endian,
    // reg_bytes() of them. A write the processor cannot take (a segment
    // selector) returns false.
    void read_debug_reg(size_t i, uint8_t *out) const;
    bool write_debug_reg(size_t i, const uint8_t *in);

private:
    template <auto>
    friend struct Guarded;
    static void hook_failed(void *self, const char *what) noexcept;
    // Drops what the engine translated from [addr, addr+len).
    void forget_code(uint32_t addr, uint32_t len);
    static void on_block(uc_engine *, uint64_t addr, uint32_t size, void *self);
    static void on_access(uc_engine *, uc_mem_type, uint64_t addr, int size, int64_t, void *self);
    static bool on_invalid(uc_engine *, uc_mem_type, uint64_t addr, int size, int64_t, void *self);
    static void on_intr(uc_engine *, uint32_t intno, void *self);
    static void on_code(uc_engine *, uint64_t addr, uint32_t size, void *self);
    static void on_system_call(uc_engine *, void *self);
    static void on_sysenter(uc_engine *, void *self);
    uint32_t hooked_insn(std::initializer_list<unsigned> ids);
    // uc_emu_start, then the eip a hook found for the instruction it stopped.
    uc_err start(uint32_t begin, uint32_t until, uint64_t timeout_us, size_t count);
    std::optional<uint32_t> hooked_eip_;
    struct TscTrap {
        uint32_t eip, size;
    };
    std::optional<TscTrap> tsc_at_;  // an rdtsc or rdtscp the run stopped at
    static uint32_t on_in(uc_engine *, uint32_t port, int size, void *self);
    static void on_out(uc_engine *, uint32_t port, int size, uint32_t value, void *self);
    void enter_user_mode();
    void forget_exception();
    uint32_t count_block(uint32_t addr, uint32_t size);
    void settle_count();
    uint32_t insns_between(uint32_t from, uint32_t to) const;
    Outcome finish_to_limit(uint32_t until, const Limits &limits);
    static void on_debug_code(uc_engine *, uint64_t addr, uint32_t size, void *self);
    static void on_debug_access(uc_engine *, uc_mem_type, uint64_t addr, int size, int64_t, void *self);
    void debug_stop_at(uint32_t eip, DebugStop s);
    bool catches(uint32_t nr) const { return catch_ && (catch_->empty() || catch_->count(nr)); }

    uc_engine *uc_ = nullptr;
    size_t cs_ = 0;  // capstone handle, for counting instructions per block
    std::function<void(uint32_t)> interrupt_;
    std::unordered_map<uint32_t, std::function<void()>> at_;
    std::unordered_map<uint64_t, uint32_t> block_insns_; // (addr<<32|size) -> count
    std::optional<Outcome> pending_;
    uint64_t insns_ = 0;
    uint64_t insn_limit_ = 0;
    std::optional<uint32_t> crossing_;  // the block that would pass the limit
    struct Entered {
        uint32_t addr, size, counted;
    };
    struct Block {
        uint32_t addr, size;
    } block_{};                          // the block running now
    std::optional<Entered> entered_;    // the last block counted, whole, on entry
    bool finishing_ = false;            // running the last instructions before it
    uint32_t finish_at_ = 0;            // from the start of that block,
    uint64_t finish_left_ = 0;          // how many, when the debugger's hook counts them
    bool finished_ = false;             // that hook stopped the run at the limit
    bool counting_ = false;
    bool ran_ = false;

    struct Watch {
        uint32_t addr, len;
        WatchKind kind;
    };
    std::vector<uc_hook> debug_hooks_;
    std::set<uint32_t> breakpoints_;
    std::vector<Watch> watches_;
    std::optional<std::set<uint32_t>> catch_;
    std::atomic<bool> break_in_{false};
    static_assert(std::atomic<bool>::is_always_lock_free, "interrupt() must be signal-safe");
    bool stepping_ = false;
    bool resumed_ = false;                    // the run's first instruction is still ahead
    std::optional<DebugStop> watch_hit_;      // reported before the next instruction
    std::optional<uint32_t> syscall_return_;  // likewise, after a caught call
    DebugStop stop_;

    uc_context *user_mode_ = nullptr;
    bool excepted_ = false;
};

// How a run ends that reached its instruction limit at eip.
Outcome insn_limit_outcome(uint64_t limit, uint32_t eip);
// How a run ends whose guest executed the hlt at eip.
Outcome halt_outcome(uint32_t eip);

} // namespace zelkos
