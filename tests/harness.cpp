/*
 * Runs guest ELF images for the tests on the native engine or the emulator. Guest wraps a Session
 * and installs a kernel script that answers each guest call first from a FIFO queue of replies
 * kept per call number, then from an optional user script. It offers symbol lookup, calls with
 * argument words, and scratch allocation and memory access, recording gtest failures without
 * aborting. run_image runs a whole program with argv built from the image name and collects the
 * exit status, console text and call log.
 */
#include "harness.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>

#include "emu/session.hpp"

namespace zt {
namespace {

// The native engine is bounded by wall-clock time (20 s in microseconds), every other engine by an
// instruction count.
constexpr uint64_t kDefaultInsnLimit = 200'000'000;
constexpr uint64_t kNativeTimeLimitUs = 20'000'000;

zelkos::Limits default_limits(EngineKind engine)
{
    zelkos::Limits l;
    if (engine == EngineKind::Native)
        l.timeout_us = kNativeTimeLimitUs;
    else
        l.instructions = kDefaultInsnLimit;
    return l;
}

} // namespace

std::string runtime_image() { return ZELKOS_BUILD_DIR "/runtime.elf"; }
std::string lumbrel_image() { return ZELKOS_BUILD_DIR "/lumbrel"; }
std::string probe_image() { return ZELKOS_BUILD_DIR "/tests/probe.elf"; }
zelkos::Process probe_process(const zelkos::ProcessOptions &opt)
{
    return zelkos::Process(zelkos::cached_image(probe_image()), opt);
}

zelkos::Process probe_process(EngineKind engine)
{
    zelkos::ProcessOptions opt;
    opt.engine = engine;
    return probe_process(opt);
}

std::string c_program_image() { return ZELKOS_BUILD_DIR "/tests/c_program.elf"; }
std::string user_image(int level)
{
    return ZELKOS_BUILD_DIR "/tests/user_O" + std::to_string(level) + ".elf";
}

// answers maps a call number to replies queued by answer(); user_script is consulted only when
// that queue is empty.
struct Guest::Impl {
    Impl(std::shared_ptr<const zelkos::Image> img, const zelkos::ProcessOptions &opt)
        : session(std::move(img), opt) {}
    zelkos::Session session;
    std::map<int, std::deque<Reply>> answers;
    std::function<std::optional<int32_t>(const CallRecord &)> user_script;
};

std::string engine_name(EngineKind e) { return e == EngineKind::Native ? "native" : "emulator"; }

namespace {
zelkos::ProcessOptions guest_options(const std::string &root, EngineKind engine)
{
    zelkos::ProcessOptions o;
    o.root = root;
    o.engine = engine;
    o.limits = default_limits(engine);
    return o;
}
} // namespace

Guest::Guest(const std::string &path, const std::string &root, EngineKind engine)
    : p_(std::make_unique<Impl>(zelkos::cached_image(path), guest_options(root, engine)))
{
    // Captures this, so it relies on p_ already holding the session, which the member initializer
    // guarantees. Order: a queued reply, then the user script, else no answer.
    process().kernel().set_script([this](const CallRecord &rec) -> std::optional<zelkos::Answer> {
        auto &q = p_->answers[rec.nr];
        if (!q.empty()) {
            Reply r = q.front();
            q.pop_front();
            return zelkos::Answer{r.value, r.bytes};
        }
        if (p_->user_script)
            if (auto v = p_->user_script(rec))
                return zelkos::Answer{*v, std::nullopt};
        return std::nullopt;
    });
}

Guest::~Guest() = default;

zelkos::Process &Guest::process() { return p_->session.process(); }

bool Guest::has_sym(std::string_view name) { return p_->session.symbol(name).has_value(); }

// A missing symbol records a non-fatal failure and yields 0, which call_full treats as "no
// function" and answers with a default CallResult.
uint32_t Guest::sym(std::string_view name)
{
    auto v = p_->session.symbol(name);
    if (!v)
        ADD_FAILURE() << "no symbol " << name << " in " << process().image().path;
    return v.value_or(0);
}

CallResult Guest::call_addr(uint32_t addr, const std::vector<Arg> &args)
{
    // Flattens the arguments in order, each Arg giving its first n words. A two-word Arg followed
    // by a one-word Arg makes three stack words.
    std::vector<uint32_t> words;
    for (auto &a : args)
        for (int i = 0; i < a.n; i++)
            words.push_back(a.w[i]);
    auto o = p_->session.call(addr, words);
    CallResult r;
    r.outcome = o.outcome;
    r.eax = o.eax;
    r.edx = o.edx;
    r.st0 = o.st0;
    return r;
}

CallResult Guest::call_full(std::string_view fn, std::initializer_list<Arg> args)
{
    uint32_t addr = sym(fn);
    if (!addr)
        return {};
    return call_addr(addr, args);
}

namespace {
// Reports a call that did not return but still hands back its result, so callers read eax, edx:eax
// or st0 regardless.
const CallResult &expect_return(const CallResult &r, std::string_view fn)
{
    if (!r.returned())
        ADD_FAILURE() << fn << " did not return: " << r.outcome.report;
    return r;
}
} // namespace

uint32_t Guest::call(std::string_view fn, std::initializer_list<Arg> args)
{
    return expect_return(call_full(fn, args), fn).eax;
}

uint64_t Guest::call64(std::string_view fn, std::initializer_list<Arg> args)
{
    return expect_return(call_full(fn, args), fn).edx_eax();
}

X87 Guest::call_x87(std::string_view fn, std::initializer_list<Arg> args)
{
    return expect_return(call_full(fn, args), fn).st0;
}

uint32_t Guest::alloc(uint32_t size, uint8_t fill)
{
    // An exhausted scratch area records a failure and returns address 0.
    auto a = p_->session.alloc(size, fill);
    if (!a)
        ADD_FAILURE() << "harness scratch exhausted";
    return a.value_or(0);
}

uint32_t Guest::put(std::string_view bytes)
{
    uint32_t a = alloc(uint32_t(bytes.size()));
    write(a, bytes);
    return a;
}

// Appends the terminating NUL that the guest expects.
uint32_t Guest::str(std::string_view s) { return put(std::string(s) + '\0'); }

uint32_t Guest::put_at_page_end(std::string_view bytes) { return p_->session.put_at_page_end(bytes); }

std::string Guest::read(uint32_t addr, uint32_t n)
{
    std::string b(n, '\0');
    if (!process().engine().read(addr, b.data(), n))
        ADD_FAILURE() << "cannot read " << n << " bytes of guest memory at " << zelkos::hex32(addr);
    return b;
}

std::string Guest::read_str(uint32_t addr, uint32_t max)
{
    std::string s;
    char c;
    // Stops at a NUL, at max bytes, or at the first unreadable byte, the last without reporting a
    // failure.
    while (s.size() < max && process().engine().read(addr + uint32_t(s.size()), &c, 1) && c)
        s += c;
    return s;
}

uint32_t Guest::read32(uint32_t addr)
{
    uint32_t v = 0;
    // After a failed read the buffer is still zeros, so the result is 0.
    std::string b = read(addr, 4);
    std::memcpy(&v, b.data(), 4);
    return v;
}

uint64_t Guest::read64(uint32_t addr)
{
    uint64_t v = 0;
    std::string b = read(addr, 8);
    std::memcpy(&v, b.data(), 8);
    return v;
}

void Guest::write(uint32_t addr, std::string_view bytes)
{
    if (!process().engine().write(addr, bytes.data(), bytes.size()))
        ADD_FAILURE() << "cannot write " << bytes.size() << " bytes of guest memory at " << zelkos::hex32(addr);
}

// Copies v's host bytes as they lie in memory.
void Guest::write32(uint32_t addr, uint32_t v) { write(addr, std::string_view(reinterpret_cast<char *>(&v), 4)); }

const std::vector<CallRecord> &Guest::calls() { return process().kernel().log(); }

std::vector<CallRecord> Guest::calls(int nr)
{
    std::vector<CallRecord> out;
    for (auto &c : calls())
        if (c.nr == nr)
            out.push_back(c);
    return out;
}

void Guest::clear_calls() { process().kernel().clear_log(); }

void Guest::answer(int nr, std::vector<Reply> replies)
{
    // Appends, so repeated calls accumulate replies, and each matching guest call consumes one.
    auto &q = p_->answers[nr];
    q.insert(q.end(), replies.begin(), replies.end());
}

// Replaces any earlier script.
void Guest::script(std::function<std::optional<int32_t>(const CallRecord &)> fn) { p_->user_script = std::move(fn); }

void Guest::set_input(int fd, std::string bytes) { process().kernel().files().set_input(fd, std::move(bytes)); }

void Guest::attach_pipe(int fd) { process().kernel().files().attach_pipe(fd); }

std::string Guest::pipe_bytes(int fd) { return process().kernel().files().pipe_bytes(fd); }

std::string Guest::console() { return process().kernel().console().text(); }

std::vector<std::string> Guest::console_writes() { return process().kernel().console().writes(); }

void Guest::set_tsc(uint64_t value) { process().set_tsc(value); }

void Guest::install_guards() { process().install_guards(); }

// Changes the limit of the live process, so it takes effect on later calls.
void Guest::set_insn_limit(uint64_t n) { process().limits().instructions = n; }

RunResult run_image(const std::string &path, const RunOptions &opt)
{
    zelkos::ProcessOptions po;
    po.guards_answer = opt.guards_answer;
    po.engine = opt.engine;
    po.limits = default_limits(opt.engine);
    zelkos::Process proc(zelkos::cached_image(path), po);
    if (opt.setup)
        opt.setup(proc);
    // argv[0] is the image's base name. "/b/tests/probe.elf" becomes "probe.elf", and a path
    // without '/' stays whole because npos + 1 is 0.
    std::vector<std::string> argv{path.substr(path.rfind('/') + 1)};
    argv.insert(argv.end(), opt.args.begin(), opt.args.end());
    RunResult r;
    r.outcome = proc.run(argv);
    // status is set only for a normal exit; any other outcome leaves it at its default.
    if (r.outcome.kind == Outcome::Exited)
        r.status = r.outcome.status;
    r.console = proc.kernel().console().text();
    r.console_writes = proc.kernel().console().writes();
    r.calls = proc.kernel().log();
    return r;
}

} // namespace zt
