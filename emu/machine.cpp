#include "emu/machine.hpp"

#include <capstone/capstone.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <x86intrin.h>
#include <tuple>

#include "emu/regs.hpp"

namespace zelkos {
namespace {

void check(uc_err err, const char *what)
{
    if (err != UC_ERR_OK)
        throw EngineError(std::string(what) + ": " + uc_strerror(err));
}

const char *access_kind(uc_mem_type t)
{
    switch (t) {
    case UC_MEM_READ_UNMAPPED: return "read of unmapped";
    case UC_MEM_WRITE_UNMAPPED: return "write to unmapped";
    case UC_MEM_FETCH_UNMAPPED: return "execute of unmapped";
    case UC_MEM_READ_PROT: return "read of protected";
    case UC_MEM_WRITE_PROT: return "write to read-only";
    case UC_MEM_FETCH_PROT: return "execute of non-executable";
    default: return "access to";
    }
}

const char *exception_name(uint32_t intno)
{
    switch (intno) {
    case 0: return "divide error";
    case 1: return "debug trap";
    case 3: return "breakpoint (int3)";
    case 4: return "overflow (into)";
    case 5: return "bound range exceeded";
    case 6: return "invalid instruction";
    case 7: return "device not available";
    case 8: return "double fault";
    case 10: return "invalid TSS";
    case 11: return "segment not present";
    case 12: return "stack fault";
    case 13: return "general protection fault";
    case 14: return "page fault";
    case 16: return "x87 floating-point error";
    case 17: return "alignment check";
    case 19: return "SIMD floating-point error";
    default: return nullptr;
    }
}

// The signal a Unix kernel on i386 sends for each CPU exception; an
// interrupt gate a program may not use raises a protection fault.
int signal_for(uint32_t intno)
{
    switch (intno) {
    case 0: case 16: case 19: return SIGFPE;
    case 1: case 3: return SIGTRAP;
    case 6: return SIGILL;
    case 17: return SIGBUS;
    default: return SIGSEGV;
    }
}

} // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The engine gives a page whose translated code the guest overwrites a
// bitmap of its own, and does not free it when it is closed (a guest that
// writes and runs the null page before the guards does this). The leak is
// the library's, bounded by the pages of one engine; every other leak is
// still reported.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:tb_invalidate_phys_page_fast_x86_64\n";
}
#endif
#endif

Outcome insn_limit_outcome(uint64_t limit, uint32_t eip)
{
    Outcome o;
    o.kind = Outcome::Limit;
    o.eip = eip;
    o.report = "instruction limit reached: " + std::to_string(limit) + " instructions, stopped at eip " + hex32(eip);
    return o;
}

Outcome halt_outcome(uint32_t eip)
{
    // hlt faults in user mode, as a protection fault does.
    return {Outcome::Halted, 0, eip, 0, SIGSEGV, "halted (hlt) at eip " + hex32(eip)};
}

std::string hex32(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// Nothing may unwind through the engine's frames, which are C and would be
// left mid-run: an exception in a hook (the kernel failing to protect a
// page, memory running out) ends the run as an error of the stand-in.
template <class R, class... A, R (*Hook)(A...)>
struct Guarded<Hook> {
    static R call(A... a) noexcept
    {
        void *self = std::get<sizeof...(A) - 1>(std::tuple<A...>(a...));
        try {
            return Hook(a...);
        } catch (const std::exception &e) {
            Machine::hook_failed(self, e.what());
        } catch (...) {
            Machine::hook_failed(self, "unknown exception");
        }
        return R();
    }
};

void Machine::hook_failed(void *self, const char *what) noexcept
{
    auto *m = static_cast<Machine *>(self);
    try {
        m->pending_.reset();  // whatever the hook meant to report did not happen
        m->stop({Outcome::Error, 0, m->reg(UC_X86_REG_EIP), 0, 0, std::string("stand-in error: ") + what});
    } catch (...) {
        uc_emu_stop(m->uc_);
    }
}

static_assert(kProtRead == UC_PROT_READ && kProtWrite == UC_PROT_WRITE && kProtExec == UC_PROT_EXEC);

Machine::Machine(std::shared_ptr<GuestMemory> mem) : Engine(std::move(mem))
{
    check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), "uc_open");
    csh cs;
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &cs) != CS_ERR_OK) {
        uc_close(uc_);
        throw EngineError("cs_open failed");
    }
    cs_ = cs;
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, (void *)Guarded<on_invalid>::call, this, 1, 0),
          "memory hook");
    // With any access hook present the engine keeps eip exact at every
    // load and store, so a fault names its own instruction and not the
    // start of its block. The hook itself covers one byte and does nothing;
    // what it costs is the engine's slow path, which every store in this
    // engine version takes anyway.
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, (void *)Guarded<on_access>::call, this, 1,
                      1),
          "access hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, (void *)Guarded<on_intr>::call, this, 1, 0), "interrupt hook");
    // The engine would run these as no-ops; a user program faults on them.
    check(uc_hook_add(uc_, &h, UC_HOOK_INSN, (void *)Guarded<on_system_call>::call, this, 1, 0,
                      UC_X86_INS_SYSCALL),
          "syscall hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INSN, (void *)Guarded<on_sysenter>::call, this, 1, 0,
                      UC_X86_INS_SYSENTER),
          "sysenter hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INSN, (void *)Guarded<on_in>::call, this, 1, 0, UC_X86_INS_IN), "in hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INSN, (void *)Guarded<on_out>::call, this, 1, 0, UC_X86_INS_OUT), "out hook");
    enter_user_mode();
    reset_fpu();
    for (auto &[addr, r] : mem_->regions())
        check(uc_mem_map_ptr(uc_, addr, r.size, r.perms, mem_->host(addr)), ("map " + r.label).c_str());
}

void Machine::enter_user_mode()
{
    // The engine starts in the processor's most privileged level, where
    // cli, sti, in, out, hlt, moves to and from control registers and
    // descriptor-table loads all succeed. A user program runs at level 3:
    // an iret with a descriptor table of user segments takes the engine
    // there, with the selectors the host gives 32-bit code (cs 0x23,
    // ds 0x2b). The table and the iret live in a page the guest never
    // sees: it is gone before the guest runs, and the table's limit ends
    // below the 64-bit code selector, so a far jump there faults.
    constexpr uint64_t kKernelDataDesc = 0x00CF92000000FFFFull, kUserCode = 0x00CFFA000000FFFFull,
                       kUserData = 0x00CFF2000000FFFFull;
    constexpr uint32_t kPageAddr = 0xFFFFE000, kKernelData = 0x10, kCs = 0x23, kDs = 0x2b, kTableLimit = 0x2F;
    check(uc_mem_map(uc_, kPageAddr, kPage, UC_PROT_ALL), "map the mode switch");
    const uint64_t table[6] = {0, 0, kKernelDataDesc, 0, kUserCode, kUserData};
    const uint32_t frame[5] = {kPageAddr + 0x101, kCs, 0x202, kPageAddr + 0x800, kDs};  // eip cs eflags esp ss
    const uint8_t iret = 0xCF;
    check(uc_mem_write(uc_, kPageAddr, table, sizeof table), "write the mode switch");
    check(uc_mem_write(uc_, kPageAddr + 0x200, frame, sizeof frame), "write the mode switch");
    check(uc_mem_write(uc_, kPageAddr + 0x100, &iret, 1), "write the mode switch");
    uc_x86_mmr gdtr{0, kPageAddr, kTableLimit, 0};
    check(uc_reg_write(uc_, UC_X86_REG_GDTR, &gdtr), "load the descriptor table");
    set_reg(UC_X86_REG_SS, kKernelData);
    set_reg(UC_X86_REG_DS, kDs);
    set_reg(UC_X86_REG_ES, kDs);
    set_reg(UC_X86_REG_ESP, kPageAddr + 0x200);
    check(uc_emu_start(uc_, kPageAddr + 0x100, kPageAddr + 0x101, 0, 0), "switch to user mode");
    check(uc_mem_unmap(uc_, kPageAddr, kPage), "unmap the mode switch");
    set_reg(UC_X86_REG_ESP, 0);
    // rdtsc and rdtscp fault in user mode (the time-stamp disable bit), so
    // that the stand-in answers each one wherever it is: the host's counter
    // or the fixed value of --tsc.
    constexpr uint32_t kCr4Tsd = 1u << 2;
    set_reg(UC_X86_REG_CR4, reg(UC_X86_REG_CR4) | kCr4Tsd);
    check(uc_context_alloc(uc_, &user_mode_), "allocate a context");
    check(uc_context_save(uc_, user_mode_), "save the user-mode state");
}

void Machine::forget_exception()
{
    // The engine keeps the last exception as still in flight, so that the
    // next one would be reported as a double fault, and a third would reset
    // the processor. The state saved on entering user mode has none; it is
    // put back with the guest's registers carried over.
    if (!excepted_)
        return;
    excepted_ = false;
    static constexpr int kCarried[] = {UC_X86_REG_EAX,    UC_X86_REG_EBX,  UC_X86_REG_ECX,  UC_X86_REG_EDX,
                                       UC_X86_REG_ESI,    UC_X86_REG_EDI,  UC_X86_REG_EBP,  UC_X86_REG_ESP,
                                       UC_X86_REG_EIP,    UC_X86_REG_EFLAGS, UC_X86_REG_FPCW, UC_X86_REG_FPSW,
                                       UC_X86_REG_FPTAG,  UC_X86_REG_MXCSR};
    uint32_t v[std::size(kCarried)];
    uint8_t wide[16][16] = {};  // FP0..FP7, XMM0..XMM7
    for (size_t i = 0; i < std::size(kCarried); i++)
        v[i] = reg(kCarried[i]);
    for (int i = 0; i < 8; i++) {
        check(uc_reg_read(uc_, UC_X86_REG_FP0 + i, wide[i]), "read x87 register");
        check(uc_reg_read(uc_, UC_X86_REG_XMM0 + i, wide[8 + i]), "read SSE register");
    }
    check(uc_context_restore(uc_, user_mode_), "restore the user-mode state");
    for (size_t i = 0; i < std::size(kCarried); i++)
        set_reg(kCarried[i], v[i]);
    for (int i = 0; i < 8; i++) {
        check(uc_reg_write(uc_, UC_X86_REG_FP0 + i, wide[i]), "write x87 register");
        check(uc_reg_write(uc_, UC_X86_REG_XMM0 + i, wide[8 + i]), "write SSE register");
    }
}

Machine::~Machine()
{
    if (user_mode_)
        uc_context_free(user_mode_);
    csh cs = cs_;
    cs_close(&cs);
    uc_close(uc_);
}

void Machine::count_instructions()
{
    if (counting_)
        return;
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, (void *)Guarded<on_block>::call, this, 1, 0), "block hook");
    // Blocks translated before the hook existed would not report. (The
    // engine walks the range page by page: skip it when nothing ran yet.)
    if (ran_)
        check(uc_ctl_remove_cache(uc_, 0, 0xFFFFFFFFull), "flush translations");
    counting_ = true;
}

void Machine::map(uint32_t addr, uint32_t size, uint32_t perms, std::string label)
{
    if (addr % kPage || size % kPage || size == 0)
        throw EngineError("unaligned mapping " + label + " at " + hex32(addr));
    check(uc_mem_map_ptr(uc_, addr, size, perms, mem_->host(addr)), ("map " + label + " at " + hex32(addr)).c_str());
    mem_->add(addr, size, perms, std::move(label));
}

void Machine::unmap(uint32_t addr, uint32_t size)
{
    check(uc_mem_unmap(uc_, addr, size), ("unmap " + hex32(addr)).c_str());
    mem_->remove(addr, size);
}

void Machine::protect(uint32_t addr, uint32_t size, uint32_t perms)
{
    check(uc_mem_protect(uc_, addr, size, perms), ("protect " + hex32(addr)).c_str());
    mem_->set_perms(addr, size, perms);
}

bool Machine::write(uint32_t addr, const void *src, size_t n)
{
    if (n == 0)
        return true;
    if (n > UINT32_MAX || uc_mem_write(uc_, addr, src, n) != UC_ERR_OK)
        return false;
    // The engine keeps code it translated from these bytes: a program that
    // reads code over code it ran, or a test that writes new code, would
    // run the old.
    forget_code(addr, uint32_t(n));
    return true;
}

uint32_t Machine::reg(int id) const
{
    uint32_t v = 0;
    check(uc_reg_read(uc_, id, &v), "read register");
    return v;
}

void Machine::set_reg(int id, uint32_t v)
{
    check(uc_reg_write(uc_, id, &v), "write register");
}

namespace {
int uc_id(Reg r)
{
    switch (r) {
    case Reg::Eax: return UC_X86_REG_EAX;
    case Reg::Ebx: return UC_X86_REG_EBX;
    case Reg::Ecx: return UC_X86_REG_ECX;
    case Reg::Edx: return UC_X86_REG_EDX;
    case Reg::Esi: return UC_X86_REG_ESI;
    case Reg::Edi: return UC_X86_REG_EDI;
    case Reg::Ebp: return UC_X86_REG_EBP;
    case Reg::Esp: return UC_X86_REG_ESP;
    case Reg::Eip: return UC_X86_REG_EIP;
    case Reg::Eflags: return UC_X86_REG_EFLAGS;
    }
    return UC_X86_REG_INVALID;
}
} // namespace

uint32_t Machine::reg(Reg r) const { return reg(uc_id(r)); }

void Machine::set_reg(Reg r, uint32_t v) { set_reg(uc_id(r), v); }

X87 Machine::st0() const
{
    // FP0..FP7 are the physical registers; ST(0) is the one TOP names.
    uint32_t fpsw = reg(UC_X86_REG_FPSW);
    unsigned top = (fpsw >> 11) & 7;
    // The engine stores the significand, then the sign and exponent.
    uint8_t raw[16] = {};
    check(uc_reg_read(uc_, UC_X86_REG_FP0 + top, raw), "read x87 register");
    X87 x;
    std::memcpy(&x.mantissa, raw, 8);
    std::memcpy(&x.sign_exp, raw + 8, 2);
    return x;
}

void Machine::reset_fpu()
{
    set_reg(UC_X86_REG_FPCW, 0x037F);
    set_reg(UC_X86_REG_FPSW, 0);
    set_reg(UC_X86_REG_FPTAG, 0xFFFF);
    set_reg(UC_X86_REG_MXCSR, 0x1F80);
}

void Machine::at_address(uint32_t addr, std::function<void()> fn)
{
    bool fresh = !at_.count(addr);
    at_[addr] = std::move(fn);
    if (fresh) {
        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_CODE, (void *)Guarded<on_code>::call, this, addr, addr), "code hook");
    }
}

void Machine::stop(Outcome o)
{
    if (!pending_)
        pending_ = std::move(o);
    uc_emu_stop(uc_);
}

uint32_t Machine::count_block(uint32_t addr, uint32_t size)
{
    uint64_t key = (uint64_t(addr) << 32) | size;
    auto it = block_insns_.find(key);
    if (it != block_insns_.end())
        return it->second;
    const uint32_t n = std::max(insns_between(addr, addr + size), 1u);
    block_insns_[key] = n;
    return n;
}

void Machine::on_block(uc_engine *, uint64_t addr, uint32_t size, void *self)
{
    auto *m = static_cast<Machine *>(self);
    m->block_ = {uint32_t(addr), size};
    if (m->finishing_)
        return;
    uint32_t n = m->count_block(uint32_t(addr), size);
    if (m->insn_limit_ && m->insns_ + n > m->insn_limit_) {
        // Stopping here keeps the whole block from running; run() then
        // takes the few instructions left one by one.
        m->crossing_ = uint32_t(addr);
        m->entered_ = Entered{uint32_t(addr), size, 0};
        uc_emu_stop(m->uc_);
        return;
    }
    m->insns_ += n;
    m->entered_ = Entered{uint32_t(addr), size, n};
}

// A run that a hook ended inside a block (a debugger's step, breakpoint or
// watch, a fault) counted that block whole when it entered it: only the
// instructions before eip ran.
void Machine::settle_count()
{
    if (!entered_)
        return;
    const Entered b = *std::exchange(entered_, std::nullopt);
    const uint32_t eip = reg(UC_X86_REG_EIP);
    if (eip - b.addr >= b.size)
        return;  // the block was left whole
    insns_ = insns_ - b.counted + insns_between(b.addr, eip);
}

// The instructions in [from, to), straight-line code within one block.
uint32_t Machine::insns_between(uint32_t from, uint32_t to) const
{
    uint32_t n = 0;
    std::vector<uint8_t> code(to - from);
    if (!code.empty() && read(from, code.data(), code.size())) {
        const uint8_t *p = code.data();
        size_t left = code.size();
        uint64_t pc = from;
        cs_insn *insn = cs_malloc(cs_);
        while (left && cs_disasm_iter(cs_, &p, &left, &pc, insn))
            n++;
        cs_free(insn, 1);
    }
    return n;
}

// The limit falls inside the block at crossing_: run exactly the
// instructions left before it with the engine's own count, which is costly
// per instruction but only ever covers part of one block.
Outcome Machine::finish_to_limit(uint32_t until, const Limits &limits)
{
    uint32_t at = *std::exchange(crossing_, std::nullopt);
    uint64_t left = insn_limit_ - insns_;
    if (left) {
        finishing_ = true;
        uc_err err;
        if (debug_hooks_.empty()) {
            // The block was translated without the engine's counting hook.
            check(uc_ctl_remove_cache(uc_, uint64_t(at), uint64_t(at) + 1), "flush translations");
            err = start(at, until, limits.timeout_us, size_t(left));
        } else {
            // The debugger's code hook sees every instruction and stops at
            // the limit itself. The engine's count hook would be removed by
            // the next run, and that drops every translation: seconds, and
            // a gigabyte of memory touched, for each step near the limit.
            finish_at_ = at;
            finish_left_ = left;
            err = start(at, until, limits.timeout_us, 0);
            finish_left_ = 0;
            if (std::exchange(finished_, false))
                err = UC_ERR_OK;
        }
        finishing_ = false;
        if (pending_) {
            settle_count();
            return *std::exchange(pending_, std::nullopt);
        }
        check(err, "run to the instruction limit");
        insns_ += left;
    }
    entered_.reset();
    return insn_limit_outcome(limits.instructions, reg(UC_X86_REG_EIP));
}

void Machine::on_access(uc_engine *, uc_mem_type, uint64_t, int, int64_t, void *) {}  // see the constructor

bool Machine::on_invalid(uc_engine *, uc_mem_type type, uint64_t addr, int size, int64_t, void *self)
{
    auto *m = static_cast<Machine *>(self);
    // A breakpoint on code that cannot be fetched (a debugger's return trap
    // on the stack after a function it called) is met before the fetch,
    // unless the run starts there.
    bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    if (fetch && !m->resumed_ && !m->pending_ && m->breakpoints_.count(uint32_t(addr))) {
        m->debug_stop_at(uint32_t(addr), {DebugStop::Breakpoint});
        return false;
    }
    Outcome o;
    o.kind = Outcome::Fault;
    o.address = uint32_t(addr);
    o.eip = m->reg(UC_X86_REG_EIP);
    o.signal = SIGSEGV;
    std::string where = m->label_of(o.address);
    o.report = std::string("page fault: ") + access_kind(type) + " address " + hex32(o.address) +
               (where.empty() ? "" : " (" + where + ")") + ", " + std::to_string(size) +
               " bytes, at eip " + hex32(o.eip);
    if (!m->pending_)
        m->pending_ = o;
    return false;
}

void Machine::on_intr(uc_engine *, uint32_t intno, void *self)
{
    auto *m = static_cast<Machine *>(self);
    if (intno == 0x80 && (m->interrupt_ || m->gate_)) {
        uint32_t nr = m->reg(UC_X86_REG_EAX);
        if (m->interrupt_)
            m->interrupt_(intno);
        else
            m->gate_();
        if (m->catches(nr))
            m->syscall_return_ = nr;
        return;
    }
    m->excepted_ = true;
    Outcome o;
    o.kind = Outcome::Fault;
    o.eip = m->reg(UC_X86_REG_EIP);
    o.signal = signal_for(intno);
    uint8_t code[3] = {};
    if (intno == 13 && m->read(o.eip, code, 2) && code[0] == 0x0F &&
        (code[1] == 0x31 || (code[1] == 0x01 && m->read(o.eip + 2, code + 2, 1) && code[2] == 0xF9))) {
        // The engine would go on at the instruction again: start() answers
        // it and goes on after it.
        m->tsc_at_ = TscTrap{o.eip, code[1] == 0x31 ? 2u : 3u};
        uc_emu_stop(m->uc_);
        return;
    }
    uint8_t op = 0;
    if (intno == 13 && m->read(o.eip, &op, 1) && op == 0xF4) {
        // hlt faults in user mode; it still ends the run as a halt.
        m->stop(halt_outcome(o.eip));
        return;
    }
    const char *name = exception_name(intno);
    o.report = (name ? std::string(name) : "unexpected interrupt " + std::to_string(intno)) +
               " at eip " + hex32(o.eip);
    m->stop(o);
}

void Machine::on_system_call(uc_engine *, void *self)
{
    auto *m = static_cast<Machine *>(self);
    uint32_t eip = m->reg(UC_X86_REG_EIP);
    m->stop({Outcome::Fault, 0, eip, 0, SIGILL, "invalid instruction at eip " + hex32(eip)});
}

// The engine calls the sysenter, in and out hooks with eip where it last
// kept it: the start of the running block when blocks are counted, else the
// last memory access or block entry before the instruction. The instruction
// is the first of its kind on the way from there (nothing before it was
// one, or the run would have stopped there): straight on, or through a
// direct jmp or call. Past a jump whose target only the run knew the way
// is lost, and the kept eip is reported.
uint32_t Machine::hooked_insn(std::initializer_list<unsigned> ids)
{
    const uint32_t kept = counting_ && block_.size ? block_.addr : reg(UC_X86_REG_EIP);
    uint32_t pc = kept, at = kept;
    cs_insn *insn = cs_malloc(cs_);
    for (int i = 0; i < 512; i++) {  // no block is longer
        uint8_t b[16];
        size_t n = sizeof b;
        while (n && !read(pc, b, n))
            n--;  // the last instructions of a mapping
        const uint8_t *p = b;
        uint64_t next = pc;
        if (!n || !cs_disasm_iter(cs_, &p, &n, &next, insn))
            break;
        if (std::find(ids.begin(), ids.end(), insn->id) != ids.end()) {
            at = pc;
            break;
        }
        int32_t rel = 0;
        if (b[0] == 0xEB)
            rel = int8_t(b[1]);
        else if ((b[0] == 0xE9 || b[0] == 0xE8) && insn->size == 5)
            std::memcpy(&rel, b + 1, 4);
        else if (insn->id == X86_INS_JMP || insn->id == X86_INS_CALL || insn->id == X86_INS_RET ||
                 insn->id == X86_INS_LJMP || insn->id == X86_INS_LCALL || insn->id == X86_INS_INT)
            break;
        pc = uint32_t(next) + uint32_t(rel);
    }
    cs_free(insn, 1);
    // What a debugger and the count see once the run is over: written now,
    // it would send the engine on from there.
    hooked_eip_ = at;
    return at;
}

uc_err Machine::start(uint32_t begin, uint32_t until, uint64_t timeout_us, size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_us);
    const bool bounded = count > 0;
    for (;;) {
        hooked_eip_.reset();
        tsc_at_.reset();
        uc_err err = uc_emu_start(uc_, begin, until, timeout_us, count);
        if (hooked_eip_)
            set_reg(UC_X86_REG_EIP, *std::exchange(hooked_eip_, std::nullopt));
        if (!tsc_at_ || pending_)
            return err;
        // An rdtsc or rdtscp: counted, answered, and the run goes on after
        // it. (Finishing to a limit counts its instructions when done.)
        const TscTrap t = *std::exchange(tsc_at_, std::nullopt);
        set_reg(UC_X86_REG_EIP, t.eip);
        if (!finishing_) {
            settle_count();
            if (counting_)
                insns_++;
        }
        forget_exception();
        const uint64_t v = tsc_ ? *tsc_ : __rdtsc();
        set_reg(UC_X86_REG_EAX, uint32_t(v));
        set_reg(UC_X86_REG_EDX, uint32_t(v >> 32));
        if (t.size == 3)
            set_reg(UC_X86_REG_ECX, 0);  // rdtscp: processor 0
        const uint32_t from = begin;
        begin = t.eip + t.size;
        set_reg(UC_X86_REG_EIP, begin);
        if (bounded) {
            // Exact for straight-line code (what is left of one block, one
            // instruction); otherwise a bound that still ends.
            const uint64_t ran = t.eip >= from ? uint64_t(insns_between(from, t.eip)) + 1 : 1;
            if (ran >= count)
                return UC_ERR_OK;
            count -= size_t(ran);
        }
        if (begin == until)
            return UC_ERR_OK;
        if (timeout_us) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return UC_ERR_OK;  // the caller finds its time is up
            timeout_us = std::max<uint64_t>(
                1, uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count()));
        }
    }
}

void Machine::on_sysenter(uc_engine *, void *self)
{
    auto *m = static_cast<Machine *>(self);
    uint32_t eip = m->hooked_insn({X86_INS_SYSENTER});
    m->stop({Outcome::Fault, 0, eip, 0, SIGILL, "invalid instruction at eip " + hex32(eip)});
}

// Port I/O: the engine skips the permission check a user program meets.
uint32_t Machine::on_in(uc_engine *, uint32_t, int, void *self)
{
    auto *m = static_cast<Machine *>(self);
    uint32_t eip = m->hooked_insn({X86_INS_IN, X86_INS_OUT, X86_INS_INSB, X86_INS_INSW, X86_INS_INSD,
                                   X86_INS_OUTSB, X86_INS_OUTSW, X86_INS_OUTSD});
    m->stop({Outcome::Fault, 0, eip, 0, SIGSEGV, "general protection fault at eip " + hex32(eip)});
    return 0;
}

void Machine::on_out(uc_engine *uc, uint32_t port, int size, uint32_t, void *self) { on_in(uc, port, size, self); }

void Machine::on_code(uc_engine *, uint64_t addr, uint32_t, void *self)
{
    auto *m = static_cast<Machine *>(self);
    auto it = m->at_.find(uint32_t(addr));
    if (it != m->at_.end() && it->second)
        it->second();
}

Outcome Machine::run(uint32_t begin, uint32_t until, Limits limits)
{
    forget_exception();
    pending_.reset();
    watch_hit_.reset();
    syscall_return_.reset();
    resumed_ = true;
    if (limits.instructions)
        count_instructions();
    // Saturated: a limit beyond what a counter can reach is no limit.
    insn_limit_ = !limits.instructions ? 0
                  : limits.instructions > UINT64_MAX - insns_ ? UINT64_MAX
                                                              : insns_ + limits.instructions;
    ran_ = true;
    entered_.reset();
    auto t0 = std::chrono::steady_clock::now();
    uc_err err = start(begin, until, limits.timeout_us, 0);
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    if (crossing_ && !pending_)
        return finish_to_limit(until, limits);
    crossing_.reset();
    uint32_t eip = reg(UC_X86_REG_EIP);
    if (pending_) {
        settle_count();
        return *std::exchange(pending_, std::nullopt);
    }
    Outcome o;
    o.eip = eip;
    if (err == UC_ERR_INSN_INVALID) {
        o.kind = Outcome::Fault;
        o.signal = SIGILL;
        o.report = "invalid instruction at eip " + hex32(eip);
        return o;
    }
    if (err != UC_ERR_OK) {
        o.kind = Outcome::Fault;
        o.signal = SIGSEGV;
        o.report = std::string("processor fault (") + uc_strerror(err) + ") at eip " + hex32(eip);
        return o;
    }
    if (eip == until) {
        o.kind = Outcome::Returned;
        return o;
    }
    uint8_t prev = 0;
    if (eip > 0 && read(eip - 1, &prev, 1) && prev == 0xF4) {
        // Every Halted outcome names the hlt itself.
        return halt_outcome(eip - 1);
    }
    if (limits.timeout_us && uint64_t(elapsed.count()) >= limits.timeout_us)
        return time_limit_outcome(limits.timeout_us, eip);
    o.kind = Outcome::Error;
    o.report = "emulation stopped unexpectedly at eip " + hex32(eip);
    return o;
}

// ---------------------------------------------------------------- debugging

void Machine::enable_debug(bool on)
{
    if (on == !debug_hooks_.empty())
        return;
    if (on) {
        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_CODE, (void *)Guarded<on_debug_code>::call, this, 1, 0),
              "debug code hook");
        debug_hooks_.push_back(h);
        check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, (void *)Guarded<on_debug_access>::call,
                          this, 1, 0),
              "watch hook");
        debug_hooks_.push_back(h);
    } else {
        for (uc_hook h : debug_hooks_)
            check(uc_hook_del(uc_, h), "remove debug hook");
        debug_hooks_.clear();
        breakpoints_.clear();
        watches_.clear();
        catch_.reset();
        stepping_ = false;
    }
    // Code translated before the change keeps calling (or not calling) the
    // hooks it was translated with.
    if (ran_)
        check(uc_ctl_remove_cache(uc_, 0, 0xFFFFFFFFull), "flush translations");
}

void Machine::set_breakpoint(uint32_t addr, bool on)
{
    if (on)
        breakpoints_.insert(addr);
    else
        breakpoints_.erase(addr);
}

void Machine::add_watch(uint32_t addr, uint32_t len, WatchKind kind) { watches_.push_back({addr, len, kind}); }

bool Machine::remove_watch(uint32_t addr, uint32_t len, WatchKind kind)
{
    for (auto it = watches_.begin(); it != watches_.end(); ++it)
        if (it->addr == addr && it->len == len && it->kind == kind) {
            watches_.erase(it);
            return true;
        }
    return false;
}

void Machine::forget_code(uint32_t addr, uint32_t len)
{
    if (ran_ && len)
        check(uc_ctl_remove_cache(uc_, addr, uint64_t(addr) + len), "flush translations");
}

void Machine::debug_stop_at(uint32_t eip, DebugStop s)
{
    stop_ = s;
    Outcome o;
    o.kind = Outcome::Stopped;
    o.eip = eip;
    o.address = s.address;
    o.report = "stopped by the debugger at eip " + hex32(eip);
    stop(o);
}

void Machine::on_debug_code(uc_engine *, uint64_t addr, uint32_t, void *self)
{
    auto *m = static_cast<Machine *>(self);
    uint32_t eip = uint32_t(addr);
    // What the previous instruction did comes first: its watch or its call.
    if (m->watch_hit_)
        return m->debug_stop_at(eip, *std::exchange(m->watch_hit_, std::nullopt));
    if (m->syscall_return_) {
        uint32_t nr = *std::exchange(m->syscall_return_, std::nullopt);
        return m->debug_stop_at(eip, {DebugStop::SyscallReturn, 0, WatchKind::Write, nr});
    }
    if (m->break_in_.exchange(false))
        return m->debug_stop_at(eip, {DebugStop::Interrupt});
    if (m->finish_left_ && m->insns_between(m->finish_at_, eip) >= m->finish_left_) {
        m->finished_ = true;
        uc_emu_stop(m->uc_);
        return;
    }
    if (std::exchange(m->resumed_, false))
        return;
    if (m->stepping_)
        return m->debug_stop_at(eip, {DebugStop::Step});
    if (m->breakpoints_.count(eip))
        return m->debug_stop_at(eip, {DebugStop::Breakpoint});
    if (m->catch_) {
        uint8_t insn[2];
        uint32_t nr = m->reg(UC_X86_REG_EAX);
        if (m->read(eip, insn, 2) && insn[0] == 0xCD && insn[1] == 0x80 && m->catches(nr))
            return m->debug_stop_at(eip, {DebugStop::SyscallEntry, 0, WatchKind::Write, nr});
    }
}

void Machine::on_debug_access(uc_engine *, uc_mem_type type, uint64_t addr, int size, int64_t, void *self)
{
    auto *m = static_cast<Machine *>(self);
    if (m->watch_hit_ || size <= 0)
        return;
    bool write = type == UC_MEM_WRITE;
    uint64_t lo = addr, hi = addr + uint64_t(size);
    for (const Watch &w : m->watches_) {
        bool kind = w.kind == WatchKind::Access || (w.kind == WatchKind::Write) == write;
        if (kind && lo < uint64_t(w.addr) + w.len && w.addr < hi) {
            m->watch_hit_ = DebugStop{DebugStop::Watch, uint32_t(std::max<uint64_t>(lo, w.addr)), w.kind};
            return;
        }
    }
}

void Machine::read_debug_reg(size_t i, uint8_t *out) const
{
    const RegInfo &r = debug_regs()[i];
    std::memset(out, r.engine < 0 ? 0xFF : 0, reg_bytes(r));
    if (r.engine < 0)
        return;
    if (r.engine >= UC_X86_REG_FP0 && r.engine <= UC_X86_REG_FP7) {
        // The engine stores the significand, then the sign and exponent:
        // the debugger's 80-bit layout.
        unsigned top = (reg(UC_X86_REG_FPSW) >> 11) & 7;
        uint8_t raw[16] = {};
        check(uc_reg_read(uc_, UC_X86_REG_FP0 + ((r.engine - UC_X86_REG_FP0 + top) & 7), raw),
              "read x87 register");
        std::memcpy(out, raw, 10);
    } else if (reg_bytes(r) == 16) {
        check(uc_reg_read(uc_, r.engine, out), "read vector register");
    } else {
        uint32_t v = reg(r.engine);
        std::memcpy(out, &v, 4);
    }
}

bool Machine::write_debug_reg(size_t i, const uint8_t *in)
{
    const RegInfo &r = debug_regs()[i];
    if (r.engine < 0)
        return true;
    if (r.engine >= UC_X86_REG_FP0 && r.engine <= UC_X86_REG_FP7) {
        unsigned top = (reg(UC_X86_REG_FPSW) >> 11) & 7;
        uint8_t raw[16] = {};
        std::memcpy(raw, in, 10);
        return uc_reg_write(uc_, UC_X86_REG_FP0 + ((r.engine - UC_X86_REG_FP0 + top) & 7), raw) == UC_ERR_OK;
    }
    if (reg_bytes(r) == 16)
        return uc_reg_write(uc_, r.engine, in) == UC_ERR_OK;
    uint32_t v;
    std::memcpy(&v, in, 4);
    bool segment = r.engine == UC_X86_REG_CS || r.engine == UC_X86_REG_SS || r.engine == UC_X86_REG_DS ||
                   r.engine == UC_X86_REG_ES || r.engine == UC_X86_REG_FS || r.engine == UC_X86_REG_GS;
    // The flat model has no descriptor table to load another selector from.
    if (segment)
        return v == reg(r.engine);
    return uc_reg_write(uc_, r.engine, &v) == UC_ERR_OK;
}

Outcome Machine::run_from(uint32_t eip, uint32_t until, uint64_t count)
{
    forget_exception();
    pending_.reset();
    // The other engine may have rewritten the code since it was translated
    // here, and the engine only sees writes that go through it.
    check(uc_ctl_remove_cache(uc_, eip & ~(kPage - 1), std::min<uint64_t>(uint64_t(eip) + 2 * kPage, 0xFFFFF000ull)),
          "flush translations");
    uc_err err = start(eip, until, 0, count);
    if (pending_)
        return *std::exchange(pending_, std::nullopt);
    Outcome o;
    o.eip = reg(UC_X86_REG_EIP);
    o.kind = Outcome::Fault;
    if (err == UC_ERR_INSN_INVALID) {
        o.signal = SIGILL;
        o.report = "invalid instruction at eip " + hex32(o.eip);
    } else if (err != UC_ERR_OK) {
        o.signal = SIGSEGV;
        o.report = std::string("processor fault (") + uc_strerror(err) + ") at eip " + hex32(o.eip);
    } else {
        o.kind = Outcome::Returned;
    }
    return o;
}

} // namespace zelkos
