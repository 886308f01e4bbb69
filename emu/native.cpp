#include "emu/native.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <x86intrin.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "emu/image.hpp"
#include "emu/machine.hpp"
#include "emu/native_abi.h"
#include "emu/process.hpp"

// The child program, built for the host and embedded in this library so
// that a moved or installed stand-in still finds it.
extern "C" const unsigned char zelkos_native_stub[];
extern "C" const unsigned char zelkos_native_stub_end[];

namespace zelkos {
namespace {

constexpr int kChildMemFd = 3;     // where the child finds the guest's memory file
constexpr int kChildStubFd = 4;
constexpr uint16_t kCs32 = 0x23, kDs32 = 0x2b;
constexpr uint32_t kOverflowFlag = 0x800;
constexpr uint32_t kEfault = uint32_t(-EFAULT);

// The landings a host-taken system call comes back to must be nothing of
// any guest's.
constexpr uint64_t kLanding = uint32_t(ZELKOS_VDSO_HOME);
static_assert(kLanding >= kImageHigh && kLanding >= kStackTop &&
              (kLanding >= kSentinel + kPage || kLanding + ZELKOS_VDSO_MAX <= kSentinel) &&
              kLanding + ZELKOS_VDSO_MAX <= (1ull << 32));

// The stub as a memory file, made once per host process.
int stub_fd()
{
    static const int fd = [] {
        int f = memfd_create("zelkos-native-stub", MFD_CLOEXEC);
        size_t n = size_t(zelkos_native_stub_end - zelkos_native_stub);
        if (f >= 0 && write(f, zelkos_native_stub, n) != ssize_t(n)) {
            close(f);
            f = -1;
        }
        return f;
    }();
    return fd;
}

// The host refuses mappings below vm.mmap_min_addr (the null page at
// least): the emulator carries out what the guest does there.
uint32_t mmap_min_addr()
{
    uint64_t v = 65536;
    std::ifstream f("/proc/sys/vm/mmap_min_addr");
    f >> v;
    v = std::max<uint64_t>(v, kPage);
    return uint32_t(std::min<uint64_t>((v + kPage - 1) & ~uint64_t(kPage - 1), 0x100000));
}

int prot_of(uint32_t perms)
{
    return ((perms & kProtRead) ? PROT_READ : 0) | ((perms & kProtWrite) ? PROT_WRITE : 0) |
           ((perms & kProtExec) ? PROT_EXEC : 0);
}

void pt(long request, pid_t pid, void *addr, void *data, const char *what)
{
    if (ptrace(__ptrace_request(request), pid, addr, data) == -1)
        throw EngineError(std::string("native engine: ") + what + ": " + strerror(errno));
}

std::string hex64(uint64_t v)
{
    char b[24];
    snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
    return b;
}

Outcome fault(std::string report, uint32_t eip, int signal)
{
    Outcome o;
    o.kind = Outcome::Fault;
    o.eip = eip;
    o.signal = signal;
    o.report = std::move(report);
    return o;
}

} // namespace

NativeMachine::NativeMachine(std::shared_ptr<GuestMemory> mem) : Engine(std::move(mem)), low_limit_(mmap_min_addr())
{
    try {
        start_child();
        for (auto &[addr, r] : mem_->regions()) {
            uint32_t a = addr, n = r.size;
            if (clip(a, n))
                check_remote(
                    remote(SYS_mmap, a, n, prot_of(r.perms), MAP_SHARED | MAP_FIXED_NOREPLACE, kChildMemFd, a), "map",
                    a);
        }
    } catch (...) {
        end_child();  // no destructor runs for an engine that was never made
        throw;
    }
}

NativeMachine::~NativeMachine() { end_child(); }

void NativeMachine::end_child()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    int st;
    while (waitpid(pid_, &st, __WALL) == -1 && errno == EINTR) {
    }
    pid_ = -1;
}

void NativeMachine::start_child()
{
    int sfd = stub_fd();
    if (sfd < 0)
        throw EngineError("native engine: cannot hold the child program in memory");
    int mfd = mem_->fd();
    pid_t pid = vfork();
    if (pid < 0)
        throw EngineError(std::string("native engine: vfork: ") + strerror(errno));
    if (pid == 0) {
        // The child shares this process's memory until it execs (a copy of
        // the page tables would cost more than the rest of the start):
        // nothing but system calls here.
        // A process group of its own: what a terminal sends its foreground
        // group (a resized window, Ctrl-Z and fg) is for the stand-in, and
        // would reach the tracer as stops the guest never caused.
        int m = fcntl(mfd, F_DUPFD, 16), s = fcntl(sfd, F_DUPFD, 16);
        if (setpgid(0, 0) == 0 && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 && m >= 0 && s >= 0 &&
            dup3(m, kChildMemFd, 0) == kChildMemFd && dup3(s, kChildStubFd, O_CLOEXEC) == kChildStubFd) {
            // Nothing of the host's stays open but the guest's memory.
            syscall(SYS_close_range, 0, kChildMemFd - 1, 0);
            syscall(SYS_close_range, kChildStubFd + 1, ~0u, 0);
            char name[] = "zelkos-native";
            char *argv[] = {name, nullptr};
            char *envp[] = {nullptr};
            syscall(SYS_execveat, kChildStubFd, "", argv, envp, AT_EMPTY_PATH);
        }
        _exit(127);
    }
    pid_ = pid;
    int st = wait_stop();
    if (!WIFSTOPPED(st) || WSTOPSIG(st) != SIGTRAP) {
        if (!WIFSTOPPED(st))
            pid_ = -1;  // gone and reaped
        throw EngineError("native engine: the child program did not start (is this process traced already, or "
                          "is tracing one's own child forbidden here?)");
    }
    // From here the child dies with this process, whatever ends it.
    pt(PTRACE_SETOPTIONS, pid_, nullptr, (void *)(PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD), "set options");
    pt(PTRACE_CONT, pid_, nullptr, nullptr, "start");
    st = wait_stop();
    if (!WIFSTOPPED(st) || WSTOPSIG(st) != SIGTRAP)
        throw EngineError("native engine: the child could not lock itself down (filter, rdtsc trap)");
    pt(PTRACE_GETREGS, pid_, nullptr, &stub_, "read registers");
    gate_rip_ = stub_.rip;  // the gate follows the ready breakpoint
    landing_ = uint32_t(stub_.rbx);  // without a vDSO the host lands near 0

    regs_ = stub_;
    for (auto *r : {&regs_.rax, &regs_.rbx, &regs_.rcx, &regs_.rdx, &regs_.rsi, &regs_.rdi, &regs_.rbp, &regs_.rsp,
                    &regs_.r8, &regs_.r9, &regs_.r10, &regs_.r11, &regs_.r12, &regs_.r13, &regs_.r14, &regs_.r15})
        *r = 0;
    regs_.eflags = 0x202;
    regs_.orig_rax = ~0ull;
    reset_fpu();
}

int NativeMachine::wait_stop()
{
    int st = 0;
    while (waitpid(pid_, &st, __WALL) == -1) {
        if (errno != EINTR)
            throw EngineError(std::string("native engine: waitpid: ") + strerror(errno));
    }
    return st;
}

long NativeMachine::remote(long nr, long a0, long a1, long a2, long a3, long a4, long a5)
{
    if (pid_ <= 0)
        throw EngineError("native engine: the child has ended");
    user_regs_struct r = stub_;
    r.rip = gate_rip_;
    r.rax = uint64_t(nr);
    r.orig_rax = ~0ull;
    r.rdi = uint64_t(a0);
    r.rsi = uint64_t(a1);
    r.rdx = uint64_t(a2);
    r.r10 = uint64_t(a3);
    r.r8 = uint64_t(a4);
    r.r9 = uint64_t(a5);
    pt(PTRACE_SETREGS, pid_, nullptr, &r, "set registers");
    clobbered_ = true;
    int st;
    do {
        pt(PTRACE_CONT, pid_, nullptr, nullptr, "host call");
        st = wait_stop();
        // The run's timer may go off while the stand-in works for the
        // guest: the run ends when the gate is done.
        if (WIFSTOPPED(st) && WSTOPSIG(st) == SIGALRM)
            alarm_ = true;
    } while (WIFSTOPPED(st) && WSTOPSIG(st) == SIGALRM);
    if (!WIFSTOPPED(st) || WSTOPSIG(st) != SIGTRAP) {
        if (!WIFSTOPPED(st))
            pid_ = -1;
        throw EngineError("native engine: the child failed a host call");
    }
    pt(PTRACE_GETREGS, pid_, nullptr, &r, "read registers");
    return long(r.rax);
}

void NativeMachine::check_remote(long r, const char *what, uint32_t addr)
{
    if (r < 0 && r > -4096)
        throw EngineError(std::string("native engine: ") + what + " " + hex32(addr) + ": " + strerror(int(-r)));
}

bool NativeMachine::clip(uint32_t &addr, uint32_t &size) const
{
    uint64_t end = uint64_t(addr) + size;
    if (end <= low_limit_)
        return false;
    addr = std::max(addr, low_limit_);
    size = uint32_t(end - addr);
    return true;
}

void NativeMachine::map(uint32_t addr, uint32_t size, uint32_t perms, std::string label)
{
    mem_->add(addr, size, perms, std::move(label));
    helper_.reset();  // made again from the region table when needed
    uint32_t a = addr, n = size;
    if (!clip(a, n))
        return;
    long r = remote(SYS_mmap, a, n, prot_of(perms), MAP_SHARED | MAP_FIXED_NOREPLACE, kChildMemFd, a);
    if (r != long(a)) {
        mem_->remove(addr, size);
        check_remote(r < 0 ? r : -EEXIST, "map", addr);
    }
}

void NativeMachine::unmap(uint32_t addr, uint32_t size)
{
    uint32_t a = addr, n = size;
    if (clip(a, n))
        check_remote(remote(SYS_munmap, a, n), "unmap", addr);
    mem_->remove(addr, size);
    helper_.reset();
}

void NativeMachine::protect(uint32_t addr, uint32_t size, uint32_t perms)
{
    uint32_t a = addr, n = size;
    if (clip(a, n))
        check_remote(remote(SYS_mprotect, a, n, prot_of(perms)), "protect", addr);
    mem_->set_perms(addr, size, perms);
    helper_.reset();
}

uint32_t NativeMachine::reg(Reg r) const
{
    switch (r) {
    case Reg::Eax: return uint32_t(regs_.rax);
    case Reg::Ebx: return uint32_t(regs_.rbx);
    case Reg::Ecx: return uint32_t(regs_.rcx);
    case Reg::Edx: return uint32_t(regs_.rdx);
    case Reg::Esi: return uint32_t(regs_.rsi);
    case Reg::Edi: return uint32_t(regs_.rdi);
    case Reg::Ebp: return uint32_t(regs_.rbp);
    case Reg::Esp: return uint32_t(regs_.rsp);
    case Reg::Eip: return uint32_t(regs_.rip);
    case Reg::Eflags: return uint32_t(regs_.eflags);
    }
    return 0;
}

void NativeMachine::set_reg(Reg r, uint32_t v)
{
    switch (r) {
    case Reg::Eax: regs_.rax = v; break;
    case Reg::Ebx: regs_.rbx = v; break;
    case Reg::Ecx: regs_.rcx = v; break;
    case Reg::Edx: regs_.rdx = v; break;
    case Reg::Esi: regs_.rsi = v; break;
    case Reg::Edi: regs_.rdi = v; break;
    case Reg::Ebp: regs_.rbp = v; break;
    case Reg::Esp: regs_.rsp = v; break;
    case Reg::Eip: regs_.rip = v; break;
    case Reg::Eflags: regs_.eflags = v; break;
    }
    regs_dirty_ = true;
}

void NativeMachine::fetch_fpu() const
{
    if (fp_valid_ || pid_ <= 0)
        return;
    pt(PTRACE_GETFPREGS, pid_, nullptr, &fp_, "read x87 registers");
    fp_valid_ = true;
}

X87 NativeMachine::st0() const
{
    fetch_fpu();
    X87 x;
    // The saved image holds the stack in ST order, ST(0) first.
    x.mantissa = uint64_t(fp_.st_space[0]) | uint64_t(fp_.st_space[1]) << 32;
    x.sign_exp = uint16_t(fp_.st_space[2]);
    return x;
}

void NativeMachine::reset_fpu()
{
    fp_ = {};
    fp_.cwd = 0x037F;
    fp_.mxcsr = 0x1F80;
    fp_.mxcr_mask = 0xFFFF;
    fp_valid_ = fp_dirty_ = true;
}

void NativeMachine::stop(Outcome o)
{
    if (!pending_)
        pending_ = std::move(o);
}

void NativeMachine::arm_timer(uint64_t us)
{
    // The child's own real-time timer: its SIGALRM stops it like a fault.
    // The value goes below the stub's stack pointer, a place nothing uses.
    uint64_t words[4] = {0, 0, us / 1000000, us % 1000000};
    uint64_t at = (stub_.rsp - 512) & ~uint64_t(15);
    for (int i = 0; i < 4; i++)
        pt(PTRACE_POKEDATA, pid_, (void *)(at + 8 * i), (void *)words[i], "write timer");
    check_remote(remote(SYS_setitimer, ITIMER_REAL, long(at), 0), "timer", 0);
    timer_ = us != 0;
}

void NativeMachine::resume(int request)
{
    if (regs_dirty_ || clobbered_)
        pt(PTRACE_SETREGS, pid_, nullptr, &regs_, "set registers");
    if (fp_dirty_)
        pt(PTRACE_SETFPREGS, pid_, nullptr, &fp_, "set x87 registers");
    regs_dirty_ = fp_dirty_ = clobbered_ = false;
    fp_valid_ = false;
    pt(request, pid_, nullptr, nullptr, "resume");
}

Outcome NativeMachine::dead(int status)
{
    pid_ = -1;
    Outcome o;
    o.kind = Outcome::Error;
    o.eip = uint32_t(regs_.rip);
    o.report = WIFSIGNALED(status) ? "native engine: the child was killed by signal " +
                                         std::to_string(WTERMSIG(status))
                                   : "native engine: the child exited with " + std::to_string(WEXITSTATUS(status));
    return o;
}

Outcome NativeMachine::run(uint32_t begin, uint32_t until, Limits limits)
{
    if (pid_ <= 0)
        return {Outcome::Error, 0, 0, 0, 0, "native engine: the child has ended"};
    if (limits.instructions)
        return {Outcome::Error, 0, begin, 0, 0, "an instruction limit needs the emulator engine: the native engine cannot count"};
    pending_.reset();
    alarm_ = false;
    regs_.rip = begin;
    regs_.cs = kCs32;
    regs_.ss = regs_.ds = regs_.es = kDs32;
    regs_.fs = regs_.gs = regs_.fs_base = regs_.gs_base = 0;
    regs_.orig_rax = ~0ull;
    regs_dirty_ = true;
    if (limits.timeout_us) {
        deadline_ = std::chrono::steady_clock::now() + std::chrono::microseconds(limits.timeout_us);
        arm_timer(limits.timeout_us);
    }
    std::optional<Outcome> o;
    try {
        while (!o) {
            resume(PTRACE_SYSEMU);
            int st = wait_stop();
            if (!WIFSTOPPED(st))
                return dead(st);
            pt(PTRACE_GETREGS, pid_, nullptr, &regs_, "read registers");
            o = step(WSTOPSIG(st), until);
            if (!o && std::exchange(alarm_, false) && timer_ && std::chrono::steady_clock::now() >= deadline_)
                o = Outcome{Outcome::Limit, 0, uint32_t(regs_.rip), 0, 0, ""};
        }
        if (timer_)
            arm_timer(0);
    } catch (const EngineError &e) {
        o = Outcome{Outcome::Error, 0, uint32_t(regs_.rip), 0, 0, e.what()};
    }
    if (o->kind == Outcome::Limit)
        o = time_limit_outcome(limits.timeout_us, o->eip);
    return *o;
}

std::optional<Outcome> NativeMachine::step(int sig, uint32_t until)
{
    const uint32_t eip = uint32_t(regs_.rip);
    auto bytes_before = [&](uint32_t n, std::initializer_list<uint8_t> want) {
        uint8_t b[4];
        return eip >= n && read(eip - n, b, want.size()) && std::equal(want.begin(), want.end(), b);
    };
    auto bytes_at = [&](std::initializer_list<uint8_t> want) {
        uint8_t b[4];
        return read(eip, b, want.size()) && std::equal(want.begin(), want.end(), b);
    };
    if (regs_.cs != kCs32) {
        // Left 32-bit mode (a far jump to the 64-bit selector): whatever it
        // asks for now is refused, and the run ends.
        regs_.orig_rax = ~0ull;
        return fault(std::string(sig == (SIGTRAP | 0x80) ? "system call" : "signal " + std::to_string(sig)) +
                         " from 64-bit code (cs " + hex32(uint32_t(regs_.cs)) + ") at rip " + hex64(regs_.rip) +
                         ": refused",
                     eip, sig == (SIGTRAP | 0x80) ? SIGSEGV : sig);
    }
    // syscall and sysenter from 32-bit code, where the host takes them (AMD
    // processors the one, Intel ones the other): the host has already moved
    // eip to a landing place in its vDSO, so where the call was is lost.
    // When the host cannot read the guest's stack at ebp it makes no call
    // at all, but lands there with -EFAULT in eax.
    auto host_taken = [&](std::string nr) {
        return fault("system call by another way than int 0x80 (" + nr +
                         "), from an eip the host does not keep: refused",
                     0, SIGILL);
    };
    const bool landed = eip - landing_ < ZELKOS_VDSO_MAX;
    if (sig == (SIGTRAP | 0x80)) {
        const uint64_t nr = regs_.orig_rax;
        regs_.orig_rax = ~0ull;  // no restart of a call the host never made
        regs_dirty_ = true;
        if (bytes_before(2, {0xCD, 0x80})) {
            regs_.rax = uint32_t(nr);
            gate_();
            return std::exchange(pending_, std::nullopt);
        }
        return host_taken(std::to_string(uint32_t(nr)));
    }
    if (sig == SIGSEGV && landed && uint32_t(regs_.rax) == kEfault)
        return host_taken("its number lost");
    if (sig == SIGALRM) {
        if (timer_ && std::chrono::steady_clock::now() >= deadline_)
            return Outcome{Outcome::Limit, 0, eip, 0, 0, ""};
        return std::nullopt;  // an alarm left over from an earlier run
    }
    if (sig == SIGSEGV && eip == until)
        return Outcome{Outcome::Returned, 0, eip, 0, 0, ""};
    // rdtsc and rdtscp trap in the child; the same bytes fetched from a page
    // the guest may not execute are a fault like any other.
    const bool p = bytes_at({0x0F, 0x01, 0xF9});
    if (sig == SIGSEGV && (p || bytes_at({0x0F, 0x31})) && accessible(eip, p ? 3 : 2, kProtExec)) {
        const uint64_t t = tsc_ ? *tsc_ : __rdtsc();
        regs_.rax = uint32_t(t);
        regs_.rdx = uint32_t(t >> 32);
        if (p)
            regs_.rcx = 0;  // the emulator's processor number
        regs_.rip = eip + (p ? 3 : 2);
        regs_dirty_ = true;
        return std::nullopt;
    }
    uint32_t start = eip;
    if (sig == SIGTRAP && bytes_before(1, {0xCC}))
        start = eip - 1;
    else if (sig == SIGTRAP && bytes_before(2, {0xCD, 0x03}))
        start = eip - 2;
    else if (sig == SIGSEGV && (regs_.eflags & kOverflowFlag) && bytes_before(1, {0xCE}))
        start = eip - 1;  // into traps after itself
    else if (sig != SIGSEGV && sig != SIGILL && sig != SIGFPE && sig != SIGBUS && sig != SIGTRAP)
        return fault("stopped by signal " + std::to_string(sig) + " at eip " + hex32(eip), eip, sig);
    return emulate(start, until);
}

Machine &NativeMachine::helper()
{
    if (!helper_) {
        helper_ = std::make_unique<Machine>(mem_);
        helper_->on_gate([this] {
            helper_gate_ = true;
            helper_->stop({Outcome::Returned, 0, 0, 0, 0, ""});
        });
    }
    return *helper_;
}

void NativeMachine::to_helper(uint32_t eip)
{
    Machine &m = helper();
    m.set_tsc(tsc_);  // an rdtsc there is answered as here
    fetch_fpu();
    const std::pair<int, uint64_t> gp[] = {
        {UC_X86_REG_EAX, regs_.rax}, {UC_X86_REG_EBX, regs_.rbx}, {UC_X86_REG_ECX, regs_.rcx},
        {UC_X86_REG_EDX, regs_.rdx}, {UC_X86_REG_ESI, regs_.rsi}, {UC_X86_REG_EDI, regs_.rdi},
        {UC_X86_REG_EBP, regs_.rbp}, {UC_X86_REG_ESP, regs_.rsp}, {UC_X86_REG_EFLAGS, regs_.eflags},
        {UC_X86_REG_EIP, eip},
    };
    for (auto [id, v] : gp)
        m.set_reg(id, uint32_t(v));
    m.set_reg(UC_X86_REG_FPCW, fp_.cwd);
    m.set_reg(UC_X86_REG_FPSW, fp_.swd);
    // The saved image keeps one valid bit per physical register; the
    // emulator takes the full tag word (3: empty).
    uint32_t tag = 0;
    for (int i = 0; i < 8; i++)
        tag |= ((fp_.ftw >> i) & 1 ? 0u : 3u) << (2 * i);
    m.set_reg(UC_X86_REG_FPTAG, tag);
    const unsigned top = (fp_.swd >> 11) & 7;
    for (unsigned i = 0; i < 8; i++) {
        uint8_t raw[16] = {};
        std::memcpy(raw, &fp_.st_space[4 * i], 10);
        if (uc_reg_write(m.engine(), int(UC_X86_REG_FP0 + (top + i) % 8), raw) != UC_ERR_OK)
            throw EngineError("native engine: cannot hand over the x87 registers");
    }
    m.set_reg(UC_X86_REG_MXCSR, fp_.mxcsr);
    for (int i = 0; i < 8; i++)
        if (uc_reg_write(m.engine(), UC_X86_REG_XMM0 + i, &fp_.xmm_space[4 * i]) != UC_ERR_OK)
            throw EngineError("native engine: cannot hand over the SSE registers");
}

void NativeMachine::from_helper()
{
    Machine &m = *helper_;
    regs_.rax = m.reg(UC_X86_REG_EAX);
    regs_.rbx = m.reg(UC_X86_REG_EBX);
    regs_.rcx = m.reg(UC_X86_REG_ECX);
    regs_.rdx = m.reg(UC_X86_REG_EDX);
    regs_.rsi = m.reg(UC_X86_REG_ESI);
    regs_.rdi = m.reg(UC_X86_REG_EDI);
    regs_.rbp = m.reg(UC_X86_REG_EBP);
    regs_.rsp = m.reg(UC_X86_REG_ESP);
    regs_.rip = m.reg(UC_X86_REG_EIP);
    // Only the flags a user program can change.
    regs_.eflags = (regs_.eflags & ~0x0DD5ull) | (m.reg(UC_X86_REG_EFLAGS) & 0x0DD5u);
    regs_dirty_ = true;
    fp_.cwd = uint16_t(m.reg(UC_X86_REG_FPCW));
    fp_.swd = uint16_t(m.reg(UC_X86_REG_FPSW));
    uint32_t tag = m.reg(UC_X86_REG_FPTAG);
    fp_.ftw = 0;
    for (int i = 0; i < 8; i++)
        if (((tag >> (2 * i)) & 3) != 3)
            fp_.ftw |= uint16_t(1u << i);
    const unsigned top = (fp_.swd >> 11) & 7;
    for (unsigned i = 0; i < 8; i++) {
        uint8_t raw[16] = {};
        if (uc_reg_read(m.engine(), int(UC_X86_REG_FP0 + (top + i) % 8), raw) != UC_ERR_OK)
            throw EngineError("native engine: cannot take back the x87 registers");
        std::memcpy(&fp_.st_space[4 * i], raw, 10);
    }
    fp_.mxcsr = m.reg(UC_X86_REG_MXCSR);
    for (int i = 0; i < 8; i++)
        if (uc_reg_read(m.engine(), UC_X86_REG_XMM0 + i, &fp_.xmm_space[4 * i]) != UC_ERR_OK)
            throw EngineError("native engine: cannot take back the SSE registers");
    fp_valid_ = fp_dirty_ = true;
}

std::optional<Outcome> NativeMachine::emulate(uint32_t eip, uint32_t until)
{
    to_helper(eip);
    Machine &m = *helper_;
    // The faulting instruction alone, so that a fault is its own; code the
    // host cannot map then runs on here a stretch at a time.
    for (uint64_t count = 1;; count = 4096) {
        helper_gate_ = false;
        Outcome o = m.run_from(eip, until, count);
        if (o.kind != Outcome::Returned)
            return o;  // the fault, as the emulator reports it
        from_helper();
        if (helper_gate_) {
            gate_();
            return std::exchange(pending_, std::nullopt);
        }
        eip = uint32_t(regs_.rip);
        if (eip >= low_limit_ || eip == until || (timer_ && std::chrono::steady_clock::now() >= deadline_))
            return std::nullopt;
    }
}

} // namespace zelkos
