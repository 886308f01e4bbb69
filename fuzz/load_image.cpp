// The loader on arbitrary bytes, and everything either tool then reads: a
// refusal with a one-line message, or an image whose optional tables are
// whole or left out with a one-line reason, whose records read or refuse
// cleanly, and whose mappings are exactly the pages it validated.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "emu/meta.hpp"
#include "emu/process.hpp"

using namespace zelkos;

namespace {

void one_line(const std::string &why)
{
    if (why.empty() || why.find('\n') != std::string::npos)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Image img;
    try {
        img = parse_image(std::vector<uint8_t>(data, data + size));
    } catch (const ImageError &e) {
        one_line(e.what());
        return 0;
    }
    // What zelkos-meta reads, and what the harness looks up.
    if (!img.sections_ignored.empty()) {
        one_line(img.sections_ignored);
        if (!img.sections.empty() || !img.symbols.empty())
            abort();
    }
    if (!img.symbols_ignored.empty()) {
        one_line(img.symbols_ignored);
        if (!img.symbols.empty())
            abort();
    }
    for (auto [section, magic] : {std::pair{".zelkos.cmdmeta", "ZCMD"}, {".zelkos.pkgmeta", "ZPKG"}}) {
        try {
            MetaRecord r = read_meta(img, section, magic);
            if (r.magic != magic || r.version != 1)
                abort();
        } catch (const ImageError &e) {
            one_line(e.what());
        }
    }
    for (auto &s : img.sections)
        if (img.section_bytes(s).size() != (s.type == 8 ? 0 : s.size))
            abort();
    (void)img.symbol("_start");

    std::set<uint32_t> allowed{0, kSentinel};
    for (uint32_t p = kStackTop - kStackSize; p < kStackTop; p += kPage)
        allowed.insert(p);
    for (auto &s : img.segments)
        for (uint64_t p = s.vaddr & ~(kPage - 1); p < uint64_t(s.vaddr) + s.memsz; p += kPage)
            allowed.insert(uint32_t(p));
    ProcessOptions opt;
    opt.limits.instructions = 2000;
    Process proc(std::move(img), opt);
    uc_mem_region *regions;
    uint32_t count;
    if (uc_mem_regions(proc.machine().engine(), &regions, &count) != UC_ERR_OK)
        abort();
    for (uint32_t i = 0; i < count; i++)
        for (uint64_t p = regions[i].begin; p < regions[i].end; p += kPage)
            if (!allowed.count(uint32_t(p)))
                abort();
    uc_free(regions);
    // Whatever the code does, the run ends with an outcome, not a crash,
    // and never runs past its limit.
    Outcome o = proc.run({"fuzz"});
    if (proc.machine().instructions() > 2000 || (o.kind == Outcome::Limit && proc.machine().instructions() != 2000))
        abort();
    return 0;
}
