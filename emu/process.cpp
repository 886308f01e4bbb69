#include "emu/process.hpp"

#include <chrono>
#include <map>

namespace zelkos {
namespace {

uint32_t perms_of(uint32_t elf_flags)
{
    uint32_t p = 0;
    if (elf_flags & PF_R) p |= kProtRead;
    if (elf_flags & PF_W) p |= kProtWrite;
    if (elf_flags & PF_X) p |= kProtExec;
    return p;
}

} // namespace

Process::Process(std::shared_ptr<const Image> img, const ProcessOptions &opt)
    : img_(std::move(img)), m_(make_engine(opt.engine)), kernel_(*m_, opt), limits_(opt.limits)
{
    if (limits_.instructions && !m_->can_count())
        throw EngineError("an instruction limit needs the emulator engine: the native engine cannot count");
    load();
    m_->on_gate([this] { kernel_.gate(); });
    kernel_.on_guards([this] { guard(); });
}

Machine &Process::machine()
{
    auto *m = dynamic_cast<Machine *>(m_.get());
    if (!m)
        throw EngineError("this process does not run on the emulator");
    return *m;
}

void Process::load()
{
    // A page shared by two segments gets the permissions of both.
    std::map<uint32_t, uint32_t> pages;
    for (auto &s : img_->segments)
        for (uint64_t p = s.vaddr & ~(kPage - 1); p < uint64_t(s.vaddr) + s.memsz; p += kPage)
            pages[uint32_t(p)] |= s.flags;
    // Without guards the kernel protects nothing: the null page is there
    // and every image page can be written.
    m_->map(0, kPage, kProtAll, "null page");
    // One mapping per run of pages with the same permissions: the engine's
    // cost grows with the number of mappings, and a 1 MiB .bss would
    // otherwise be 256 of them.
    for (auto it = pages.begin(); it != pages.end();) {
        uint32_t start = it->first, flags = it->second, end = start + kPage;
        while (++it != pages.end() && it->first == end && it->second == flags)
            end += kPage;
        m_->map(start, end - start, kProtAll, "image");
        runs_.push_back({start, end - start, flags});
    }
    for (auto &s : img_->segments)
        if (!m_->write(s.vaddr, s.bytes.data(), s.bytes.size()))
            throw EngineError("cannot load segment at " + hex32(s.vaddr));
    m_->map(kStackTop - kStackSize, kStackSize, kProtRead | kProtWrite, "stack");
    m_->map(kSentinel, kPage, kProtRead | kProtExec, "return sentinel");
    std::string hlt(kPage, '\xF4');
    m_->write(kSentinel, hlt.data(), hlt.size());
}

void Process::guard()
{
    m_->unmap(0, kPage);
    for (auto &r : runs_)
        m_->protect(r.addr, r.size, perms_of(r.flags));
}

Outcome Process::run(const std::vector<std::string> &argv)
{
    start(argv);
    return resume();
}

void Process::start(const std::vector<std::string> &argv)
{
    // Strings at the top, then the vector (null-terminated), then the count;
    // the program keeps at least kStackReserve of its stack for itself.
    uint64_t need = 4 * (uint64_t(argv.size()) + 2);
    for (auto &a : argv)
        need += a.size() + 1;
    if (need > kStackSize - kStackReserve)
        throw EngineError("arguments too long: " + std::to_string(need) + " bytes, and the guest's stack takes at most " +
                          std::to_string(kStackSize - kStackReserve));
    uint32_t sp = kStackTop;
    std::vector<uint32_t> ptrs;
    for (auto &a : argv) {
        sp -= uint32_t(a.size() + 1);
        m_->write(sp, a.c_str(), a.size() + 1);
        ptrs.push_back(sp);
    }
    ptrs.push_back(0);
    sp &= ~15u;
    sp -= uint32_t(4 * (ptrs.size() + 1));
    uint32_t argc = uint32_t(argv.size());
    m_->write(sp, &argc, 4);
    m_->write(sp + 4, ptrs.data(), 4 * ptrs.size());
    for (Reg r : {Reg::Eax, Reg::Ebx, Reg::Ecx, Reg::Edx, Reg::Esi, Reg::Edi, Reg::Ebp})
        m_->set_reg(r, 0);
    m_->set_reg(Reg::Esp, sp);
    m_->set_reg(Reg::Eip, img_->entry);
    m_->reset_fpu();
    insns_at_start_ = m_->instructions();
    run_us_ = 0;
}

Outcome Process::resume()
{
    Limits left = limits_;
    if (left.instructions) {
        uint64_t used = m_->instructions() - insns_at_start_;
        if (used >= left.instructions)
            return insn_limit_outcome(limits_.instructions, m_->reg(Reg::Eip));
        left.instructions -= used;
    }
    // The time limit is on the guest's own running time: a debugger's stops
    // do not use it up, and each resume gets what is left of it.
    if (left.timeout_us) {
        if (run_us_ >= left.timeout_us)
            return time_limit_outcome(limits_.timeout_us, m_->reg(Reg::Eip));
        left.timeout_us -= run_us_;
    }
    kernel_.set_time_limit(left.timeout_us);
    const auto t0 = std::chrono::steady_clock::now();
    Outcome o = m_->run(m_->reg(Reg::Eip), kSentinel, left);
    run_us_ += uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
    // The report names the whole limit, not what was left of it after the
    // debugger's earlier stops.
    if (o.kind == Outcome::Limit && left.instructions && o.report.rfind("instruction", 0) == 0)
        o = insn_limit_outcome(limits_.instructions, o.eip);
    if (o.kind == Outcome::Limit && left.timeout_us && o.report.rfind("time", 0) == 0)
        o = time_limit_outcome(limits_.timeout_us, o.eip);
    // Only a guest call returns to the sentinel: a program that gets there
    // has run into its hlt bytes.
    if (o.kind == Outcome::Returned)
        o = halt_outcome(o.eip);
    return o;
}

Outcome Process::call(uint32_t addr, const std::vector<uint32_t> &words)
{
    // Arguments start on a 16-byte boundary, as at any call in the i386 ABI.
    uint32_t sp = (kStackTop - 256 - 4 * uint32_t(words.size())) & ~15u;
    m_->write(sp, words.data(), 4 * words.size());
    sp -= 4;
    uint32_t ret = kSentinel;
    m_->write(sp, &ret, 4);
    m_->set_reg(Reg::Esp, sp);
    m_->set_reg(Reg::Ebp, 0);
    m_->reset_fpu();
    kernel_.set_time_limit(limits_.timeout_us);
    return m_->run(addr, kSentinel, limits_);
}

} // namespace zelkos
