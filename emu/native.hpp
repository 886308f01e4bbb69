// The native engine: the guest's i386 code runs on the host processor, in a
// traced child process whose low 4 GiB hold only the guest's memory. Every
// system call of the child stops it before it reaches the host kernel
// (PTRACE_SYSEMU): an int 0x80 from 32-bit code is handed to the kernel
// gate, anything else is a fault of the guest. Faults are described by
// running the faulting instruction once on the emulator over the same
// memory, which also carries out what the host cannot map (the null page
// before the guards). The tracer is this one thread; the child dies with
// it (PTRACE_O_EXITKILL) and sits behind a system-call filter of its own.
#pragma once

#include <sys/types.h>
#include <sys/user.h>

#include <chrono>
#include <memory>
#include <optional>

#include "emu/engine.hpp"

namespace zelkos {

class Machine;

class NativeMachine : public Engine {
public:
    explicit NativeMachine(std::shared_ptr<GuestMemory> mem);
    ~NativeMachine() override;

    void map(uint32_t addr, uint32_t size, uint32_t perms, std::string label) override;
    void unmap(uint32_t addr, uint32_t size) override;
    void protect(uint32_t addr, uint32_t size, uint32_t perms) override;

    uint32_t reg(Reg r) const override;
    void set_reg(Reg r, uint32_t v) override;
    X87 st0() const override;
    void reset_fpu() override;

    void stop(Outcome o) override;
    Outcome run(uint32_t begin, uint32_t until, Limits limits) override;

    pid_t child() const { return pid_; }

private:
    void start_child();
    void end_child();
    // A host system call made by the child on the stand-in's behalf.
    long remote(long nr, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0);
    void check_remote(long r, const char *what, uint32_t addr);
    // The native part of [addr, addr+size): the host refuses the lowest pages.
    bool clip(uint32_t &addr, uint32_t &size) const;
    void resume(int request);
    int wait_stop();
    void fetch_fpu() const;
    void arm_timer(uint64_t us);

    std::optional<Outcome> step(int sig, uint32_t until);
    // The instruction at eip on the emulator, state copied there and back:
    // nullopt when it completed and the guest goes on natively.
    std::optional<Outcome> emulate(uint32_t eip, uint32_t until);
    Machine &helper();
    void to_helper(uint32_t eip);
    void from_helper();
    Outcome dead(int status);

    pid_t pid_ = -1;
    uint64_t gate_rip_ = 0;          // the child's syscall; int3 after it
    uint32_t low_limit_ = kPage; // vm.mmap_min_addr, page-rounded
    uint32_t landing_ = 0;       // the low half of the child's vDSO
    user_regs_struct stub_{};    // the child's own registers for remote calls
    user_regs_struct regs_{};    // the guest's, while the child is stopped
    mutable user_fpregs_struct fp_{};
    mutable bool fp_valid_ = false;
    bool regs_dirty_ = false, fp_dirty_ = false, clobbered_ = false;
    bool timer_ = false;
    bool alarm_ = false;         // the timer went off during a host call
    std::chrono::steady_clock::time_point deadline_;
    std::optional<Outcome> pending_;
    bool helper_gate_ = false;   // the emulator stopped at an int 0x80
    std::unique_ptr<Machine> helper_;
};

} // namespace zelkos
