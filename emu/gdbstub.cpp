/*
 * Serves the GDB remote serial protocol for one process over one TCP connection. run_under_gdb
 * listens, accepts a single peer and hands the socket to a Stub. The Stub's serve loop starts the
 * process, turns on the machine's debug mode and answers decoded packets while the guest is
 * stopped. A resume request runs the guest through run_watched, where a second thread polls the
 * socket: a Ctrl-C interrupts the machine, and any other packet queues in events_ for the loop.
 * fatal_ remembers a fault, hlt or limit the guest stands at, so a kill, a fatal signal or a lost
 * debugger ends the run with that outcome.
 */
#include "emu/gdbstub.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <set>
#include <thread>

#include "emu/regs.hpp"
#include "emu/rsp.hpp"

namespace zelkos {
namespace {

// Signal numbers of the protocol. They match Linux's up to 9 and for
// SIGSEGV; SIGBUS is where they part.
constexpr int kSigInt = 2, kSigKill = 9, kSigBus = 10, kSigSegv = 11, kSigXcpu = 24;

// Packets a peer may send while the guest runs before it is cut off.
constexpr size_t kMaxQueued = 16;
// Every point costs a little memory and every watch a test on each
// access: far more than a debugger sets, far less than a peer could ask.
constexpr size_t kMaxBreakpoints = 1 << 16, kMaxWatches = 64;

// Host signal numbers go out unchanged except SIGBUS, which the protocol numbers 10.
int wire_signal(int host)
{
    return host == SIGBUS ? kSigBus : host;
}

// Signals whose default action is to be ignored; any other one a debugger
// passes ends the guest, which has no handlers.
bool ignored_by_default(int sig)
{
    return sig == 16 /* URG */ || sig == 19 /* CONT */ || sig == 20 /* CHLD */ || sig == 28 /* WINCH */;
}

// Lower-case hex with no padding, the form numbers take in replies.
std::string hex8(uint32_t v)
{
    char b[12];
    snprintf(b, sizeof b, "%x", v);
    return b;
}

// Exactly two hex digits of the low byte, as carried by stop and exit packets.
std::string hex2(int v)
{
    char b[4];
    snprintf(b, sizeof b, "%02x", v & 0xFF);
    return b;
}

// Owns one descriptor and closes it on reset or destruction; reset() with no argument only closes
// it.
class FdCloser {
public:
    explicit FdCloser(int fd = -1) : fd_(fd) {}
    ~FdCloser() { reset(); }
    FdCloser(const FdCloser &) = delete;
    FdCloser &operator=(const FdCloser &) = delete;
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// "[HOST:]PORT" to a listening socket; `shown` gets the address it bound.
int listen_at(const std::string &where, std::string &shown)
{
    auto address = gdb_address(where);
    if (!address)
        throw EngineError("--gdb: not [HOST:]PORT: " + where);
    const auto &[host, port] = *address;
    addrinfo hints{}, *found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    // AI_NUMERICSERV: the port must be digits, so no service-name lookup happens.
    if (int e = getaddrinfo(host.c_str(), port.c_str(), &hints, &found))
        throw EngineError("--gdb: " + host + ": " + gai_strerror(e));
    int fd = -1, err = 0;
    // Each address getaddrinfo returns is tried until one binds and listens; err keeps the last
    // failure for the message.
    for (addrinfo *a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        int one = 1;
        // SO_REUSEADDR lets a new run bind the port while an old connection still lingers in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // One debugger at a time: no queue of waiting ones.
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 1) != 0) {
            err = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0)
        throw EngineError("--gdb: cannot listen on " + where + ": " + strerror(err));
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // The bound address is read back, so port 0 shows the port the kernel chose.
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    char name[INET6_ADDRSTRLEN] = "?";
    unsigned bound = 0;
    if (ss.ss_family == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &in->sin_addr, name, sizeof name);
        bound = ntohs(in->sin_port);
        shown = name;
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        inet_ntop(AF_INET6, &in6->sin6_addr, name, sizeof name);
        bound = ntohs(in6->sin6_port);
        shown = std::string("[") + name + "]";
    }
    shown += ":" + std::to_string(bound);
    return fd;
}

// One debugger's session over one process: a packet loop while the guest
// is stopped, a watched run while it is not.
class Stub {
public:
    // m_ refers to the process's own machine; the wake pipe is how run_watched ends its watcher
    // thread.
    Stub(Process &p, int fd) : p_(p), m_(p.machine()), fd_(fd)
    {
        if (pipe2(wake_, O_CLOEXEC) != 0)
            throw EngineError(std::string("--gdb: pipe: ") + strerror(errno));
    }
    ~Stub()
    {
        close(wake_[0]);
        close(wake_[1]);
    }
    Outcome serve(const std::vector<std::string> &argv);

private:
    using Request = rsp::Request;

    std::optional<rsp::Event> next_event();
    void send_raw(const std::string &bytes);
    void reply(const std::string &payload);
    std::optional<Outcome> handle(const Request &r);
    std::optional<Outcome> resume(bool step, int signal);
    Outcome run_watched();
    void watch();
    Outcome release();
    std::string stop_text(const Outcome &o);
    std::string read_memory(uint32_t addr, uint32_t len);
    std::string point(const Request &r, bool insert);
    std::string read_features(const Request &r);
    // A guest the debugger moved away from its fault no longer stands at it.
    void moved_from(uint32_t eip)
    {
        if (m_.reg(UC_X86_REG_EIP) != eip)
            fatal_.reset();
    }

    Process &p_;
    Machine &m_;
    int fd_;
    int wake_[2] = {-1, -1};
    rsp::Decoder decoder_;
    std::deque<rsp::Event> events_;
    std::string last_reply_;
    bool ack_ = true;
    bool lost_ = false;
    // What '?' and a finished resume report; it starts as signal 5 for thread 1.
    std::string stop_reply_ = "T05thread:1;";
    std::optional<Outcome> fatal_;    // the fault, hlt or limit the guest stands at
    // Multisets, so an address inserted twice stays a breakpoint until each insert has been
    // matched by a remove.
    std::multiset<uint32_t> soft_, hard_;
    size_t watches_ = 0;
};

std::optional<rsp::Event> Stub::next_event()
{
    // Events already queued come first, including those the watcher queued during a run; otherwise
    // recv blocks. A closed peer or an error marks the connection lost, and after that only
    // nullopt is returned.
    while (events_.empty()) {
        if (lost_)
            return std::nullopt;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            lost_ = true;
            return std::nullopt;
        }
        std::vector<rsp::Event> got;
        decoder_.feed({buf, size_t(n)}, got);
        events_.insert(events_.end(), got.begin(), got.end());
    }
    rsp::Event e = std::move(events_.front());
    events_.pop_front();
    return e;
}

void Stub::send_raw(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size() && !lost_) {
        // MSG_NOSIGNAL makes a closed peer fail with an error here instead of raising SIGPIPE in
        // the host.
        ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            lost_ = true;
        else
            done += size_t(n);
    }
}

void Stub::reply(const std::string &payload)
{
    // The framed reply is kept so that a '-' from the debugger can be answered by sending it
    // again.
    last_reply_ = rsp::frame(payload);
    send_raw(last_reply_);
}

Outcome Stub::serve(const std::vector<std::string> &argv)
{
    p_.start(argv);
    // Debug mode lets breakpoints, watches and interrupts end a run with a Stopped outcome.
    m_.enable_debug(true);
    for (;;) {
        auto e = next_event();
        // With the debugger gone, release lets the guest run on to its end.
        if (!e)
            return release();
        switch (e->kind) {
        case rsp::Event::Packet:
            // In ack mode each good packet is acknowledged before it is handled, a bad checksum
            // asks for a resend, and a Nack repeats last_reply_; after QStartNoAckMode none of
            // these are sent.
            if (ack_)
                send_raw("+");
            if (auto end = handle(rsp::parse(e->payload)))
                return *end;
            break;
        case rsp::Event::BadChecksum:
            if (ack_)
                send_raw("-");
            break;
        case rsp::Event::Malformed:
            // The packet's framing arrived, so it is acknowledged, but its content is answered
            // with an error.
            if (ack_)
                send_raw("+");
            reply(rsp::error(1));
            break;
        case rsp::Event::Nack:
            if (ack_)
                send_raw(last_reply_);
            break;
        case rsp::Event::Interrupt:
            break;  // already stopped
        }
    }
}

std::optional<Outcome> Stub::handle(const Request &r)
{
    // The debugger's register list; its order and sizes fix the byte layout of the whole-set read
    // and write packets.
    auto regs = debug_regs();
    switch (r.kind) {
    case Request::WhyStopped:
        reply(stop_reply_);
        break;
    case Request::ReadRegisters: {
        std::string all(regs_total_bytes(), '\0');
        size_t at = 0;
        // at grows by each register's size, so register i's bytes start at the sum of the sizes
        // before it.
        for (size_t i = 0; i < regs.size(); at += reg_bytes(regs[i]), i++)
            m_.read_debug_reg(i, reinterpret_cast<uint8_t *>(&all[at]));
        reply(rsp::hex(all));
        break;
    }
    case Request::WriteRegisters: {
        // A whole-set write must match the exact total size, or nothing is written.
        if (r.data.size() != regs_total_bytes()) {
            reply(rsp::error(1));
            break;
        }
        bool ok = true;
        size_t at = 0;
        // eip is read first, so moved_from can tell whether the debugger moved the guest off a
        // fault it stood at.
        uint32_t eip = m_.reg(UC_X86_REG_EIP);
        // The &= keeps going past a failed register, so the others are still written and the reply
        // is a single error.
        for (size_t i = 0; i < regs.size(); at += reg_bytes(regs[i]), i++)
            ok &= m_.write_debug_reg(i, reinterpret_cast<const uint8_t *>(&r.data[at]));
        moved_from(eip);
        reply(ok ? "OK" : rsp::error(1));
        break;
    }
    case Request::ReadRegister:
        if (r.number >= regs.size()) {
            reply(rsp::error(1));
        } else {
            uint8_t b[16];
            m_.read_debug_reg(r.number, b);
            reply(rsp::hex({reinterpret_cast<char *>(b), reg_bytes(regs[r.number])}));
        }
        break;
    case Request::WriteRegister: {
        uint32_t eip = m_.reg(UC_X86_REG_EIP);
        bool ok = r.number < regs.size() && r.data.size() == reg_bytes(regs[r.number]) &&
                  m_.write_debug_reg(r.number, reinterpret_cast<const uint8_t *>(r.data.data()));
        moved_from(eip);
        reply(ok ? "OK" : rsp::error(1));
        break;
    }
    case Request::ReadMemory:
        reply(read_memory(r.addr, r.length));
        break;
    case Request::WriteMemory:
        // 14 is EFAULT's number, the reply for memory that is not mapped.
        if (!m_.accessible(r.addr, r.length, 0) || !m_.write(r.addr, r.data.data(), r.data.size()))
            reply(rsp::error(14));
        else
            reply("OK");
        break;
    case Request::Resume:
        // A resume with an address moves eip there first.
        if (r.has_addr) {
            uint32_t eip = m_.reg(UC_X86_REG_EIP);
            m_.set_reg(UC_X86_REG_EIP, r.addr);
            moved_from(eip);
        }
        // resume returns an outcome only when the run is over for good; otherwise the new stop
        // reply goes out here.
        if (auto end = resume(r.step, r.signal))
            return end;
        reply(stop_reply_);
        break;
    case Request::ResumeActions:
        reply("vCont;c;C;s;S");
        break;
    case Request::InsertPoint:
        reply(point(r, true));
        break;
    case Request::RemovePoint:
        reply(point(r, false));
        break;
    case Request::Supported:
        // The packet size is given in hex, as the protocol reads it.
        reply("PacketSize=" + hex8(uint32_t(rsp::kMaxPacket)) +
              ";qXfer:features:read+;QStartNoAckMode+;swbreak+;hwbreak+;vContSupported+;QCatchSyscalls+");
        break;
    case Request::ReadFeatures:
        reply(read_features(r));
        break;
    case Request::Attached:
        // The stub started the process: quitting the debugger kills it.
        reply("0");
        break;
    case Request::CurrentThread:
        // The guest is shown as one thread with id 1, so the thread queries get fixed answers.
        reply("QC1");
        break;
    case Request::FirstThreads:
        reply("m1");
        break;
    case Request::MoreThreads:
        reply("l");
        break;
    case Request::SetThread:
    case Request::ThreadAlive:
        reply("OK");
        break;
    case Request::Kill: {
        reply("OK");
        // Killing a guest that stands at a fault ends with that fault; otherwise it ends with an
        // Error at the current eip.
        if (fatal_)
            return fatal_;
        Outcome o;
        o.kind = Outcome::Error;
        o.eip = m_.reg(UC_X86_REG_EIP);
        o.report = "killed by the debugger at eip " + hex32(o.eip);
        return o;
    }
    case Request::Detach:
        reply("OK");
        return release();
    case Request::NoAck:
        reply("OK");
        // Turned off only after the OK, which the debugger still expects to be acknowledged.
        ack_ = false;
        break;
    case Request::CatchSyscalls:
        // Turning catching off passes nullopt, which is distinct from an empty set.
        if (r.on)
            m_.catch_syscalls(std::set<uint32_t>(r.syscalls.begin(), r.syscalls.end()));
        else
            m_.catch_syscalls(std::nullopt);
        reply("OK");
        break;
    case Request::Malformed:
        reply(rsp::error(1));
        break;
    case Request::Unsupported:
        // An empty reply is how the protocol says a packet is not supported.
        reply("");
        break;
    }
    return std::nullopt;
}

// Up to `len` bytes; a read that runs into unmapped memory returns what
// came before it, and one that starts there an error.
std::string Stub::read_memory(uint32_t addr, uint32_t len)
{
    // Each byte takes two hex digits in the reply, so the length is capped at half the packet size
    // less 16.
    len = std::min<uint32_t>(len, rsp::kMaxPacket / 2 - 16);
    std::string out;
    uint64_t at = addr, end = uint64_t(addr) + len;
    while (at < end) {
        // Reads page by page, so a range running into unmapped memory still yields the pages
        // before it. Example: addr 0x1FF8 with len 0x10 reads 0x1FF8 to 0x2000, then 0x2000 to
        // 0x2008.
        uint64_t stop = std::min<uint64_t>(end, (at | (kPage - 1)) + 1);
        std::string chunk(size_t(stop - at), '\0');
        // Past the top of the address space the read stops instead of wrapping to 0.
        if (at > 0xFFFFFFFFull || !m_.read(uint32_t(at), chunk.data(), chunk.size()))
            break;
        out += chunk;
        at = stop;
    }
    if (out.empty())
        return rsp::error(14);
    return rsp::hex(out);
}

std::string Stub::point(const Request &r, bool insert)
{
    // Types 0 and 1 are software and hardware breakpoints; 2 is a write watch, 3 a read watch, and
    // any higher type an access watch.
    if (r.number <= 1) {
        auto &set = r.number == 0 ? soft_ : hard_;
        if (insert) {
            if (soft_.size() + hard_.size() >= kMaxBreakpoints)
                return rsp::error(1);
            set.insert(r.addr);
        } else {
            auto it = set.find(r.addr);
            if (it == set.end())
                return rsp::error(1);
            set.erase(it);
        }
        // The machine keeps one flag per address, on while either set still holds that address.
        m_.set_breakpoint(r.addr, soft_.count(r.addr) || hard_.count(r.addr));
        return "OK";
    }
    if (r.length == 0)
        return rsp::error(1);
    WatchKind kind = r.number == 2 ? WatchKind::Write : r.number == 3 ? WatchKind::Read : WatchKind::Access;
    if (insert) {
        if (watches_ >= kMaxWatches)
            return rsp::error(1);
        // watches_ counts only successful inserts and removes, and bounds how many watches the
        // machine must test.
        m_.add_watch(r.addr, r.length, kind);
        watches_++;
        return "OK";
    }
    if (m_.remove_watch(r.addr, r.length, kind)) {
        watches_--;
        return "OK";
    }
    return rsp::error(1);
}

std::string Stub::read_features(const Request &r)
{
    const std::string &xml = target_description();
    // Only target.xml is served; r.addr and r.length are the offset and length requested within
    // it.
    if (r.data != "target.xml")
        return rsp::error(0);
    if (r.addr >= xml.size())
        return "l";
    size_t n = std::min<size_t>(r.length, rsp::kMaxPacket / 2 - 16);
    std::string chunk = xml.substr(r.addr, n);
    // 'm' means more remains and 'l' marks the last chunk. Example: a 3000-byte description read
    // 1000 bytes at a time gets 'm' at offsets 0 and 1000 and 'l' at 2000.
    return (r.addr + chunk.size() < xml.size() ? "m" : "l") + rsp::escape(chunk);
}

std::string Stub::stop_text(const Outcome &o)
{
    if (o.kind != Outcome::Stopped) {
        // A stop that is not a debug stop is reported as a signal: XCPU for a limit, the fault's
        // own signal, and SEGV otherwise, as for hlt.
        int sig = o.kind == Outcome::Limit ? kSigXcpu : o.kind == Outcome::Fault ? wire_signal(o.signal) : kSigSegv;
        return "T" + hex2(sig) + "thread:1;";
    }
    const DebugStop &s = m_.debug_stop();
    switch (s.reason) {
    case DebugStop::Interrupt:
        return "T" + hex2(kSigInt) + "thread:1;";
    case DebugStop::Breakpoint:
        // Both breakpoint kinds share one machine flag, so the reply tells swbreak from hwbreak by
        // whether the software set holds eip.
        return "T05" + std::string(soft_.count(o.eip) ? "swbreak" : "hwbreak") + ":;thread:1;";
    case DebugStop::Watch: {
        const char *kind = s.watch == WatchKind::Write ? "watch" : s.watch == WatchKind::Read ? "rwatch" : "awatch";
        return "T05" + std::string(kind) + ":" + hex8(s.address) + ";thread:1;";
    }
    case DebugStop::SyscallEntry:
        return "T05syscall_entry:" + hex8(s.syscall) + ";thread:1;";
    case DebugStop::SyscallReturn:
        return "T05syscall_return:" + hex8(s.syscall) + ";thread:1;";
    default:
        return "T05thread:1;";
    }
}

// Runs the guest while a second thread watches the connection for the
// debugger's Ctrl-C; whatever else arrives meanwhile waits its turn.
Outcome Stub::run_watched()
{
    // Woken through the pipe and joined however the run ends.
    struct Watcher {
        Stub *s;
        std::thread t;
        ~Watcher()
        {
            // A byte on the wake pipe ends the watcher's poll; it is read back after the join so
            // the pipe is empty for the next run.
            char c = 1;
            (void)!write(s->wake_[1], &c, 1);
            t.join();
            (void)!read(s->wake_[0], &c, 1);
        }
    } w{this, std::thread([this] { watch(); })};
    // The Watcher is destroyed when resume returns, or when it throws, so the thread is always
    // joined before the stub goes on.
    return p_.resume();
}

void Stub::watch()
{
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (!lost_) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Any event on the wake pipe means the run is over.
        if (fds[1].revents)
            return;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            lost_ = true;
            return;
        }
        std::vector<rsp::Event> got;
        decoder_.feed({buf, size_t(n)}, got);
        for (auto &e : got) {
            // A Ctrl-C interrupts the running machine at once; any other event waits in events_
            // for the packet loop after the run.
            if (e.kind == rsp::Event::Interrupt)
                m_.interrupt();
            else
                events_.push_back(std::move(e));
        }
        // A debugger waits for the stop before it says more; a peer that
        // keeps talking is not one, and gets no memory for it.
        if (events_.size() > kMaxQueued) {
            lost_ = true;
            shutdown(fd_, SHUT_RDWR);
            return;
        }
    }
}

std::optional<Outcome> Stub::resume(bool step, int signal)
{
    // Signal 0 or an ignored signal only resumes; any other signal ends the guest with an X reply.
    if (signal && !ignored_by_default(signal)) {
        // The guest has no handlers: the signal ends it.
        reply("X" + hex2(signal));
        if (fatal_)
            return fatal_;
        Outcome o;
        o.kind = Outcome::Error;
        o.eip = m_.reg(UC_X86_REG_EIP);
        o.report = "ended by signal " + std::to_string(signal) + " from the debugger at eip " + hex32(o.eip);
        return o;
    }
    // A Ctrl-C that came in with the resume request itself.
    for (auto it = events_.begin(); it != events_.end();)
        if (it->kind == rsp::Event::Interrupt) {
            // Queued interrupts are applied before the run, so the guest stops at once instead of
            // running on.
            m_.interrupt();
            it = events_.erase(it);
        } else {
            ++it;
        }
    m_.set_stepping(step);
    Outcome o = run_watched();
    switch (o.kind) {
    case Outcome::Stopped:
        // A debug stop means the guest has moved on, so any fault it stood at is forgotten; a
        // debugger lost during the run hands over to release.
        fatal_.reset();
        if (lost_)
            return release();
        stop_reply_ = stop_text(o);
        return std::nullopt;
    case Outcome::Exited:
        reply("W" + hex2(o.status));
        return o;
    case Outcome::Fault:
    case Outcome::Halted:
    case Outcome::Limit:
        // hlt faults in user mode: the guest stands at it, not after it.
        if (o.kind == Outcome::Halted)
            m_.set_reg(UC_X86_REG_EIP, o.eip);
        // The one-line report goes to the debugger's console now, and to
        // stderr when the run ends.
        reply("O" + rsp::hex("zelkos-run: " + o.report + "\n"));
        // The guest stays stopped at the fault. The debugger can inspect it, move eip away, which
        // clears fatal_, or kill it to end the run with this outcome.
        fatal_ = o;
        stop_reply_ = stop_text(o);
        return std::nullopt;
    default:
        // Any other end is reported and then shown to the debugger as the guest killed.
        reply("O" + rsp::hex("zelkos-run: " + o.report + "\n"));
        reply("X" + hex2(kSigKill));
        return o;
    }
}

// The debugger is gone or let go: the guest runs on, unwatched, to its end
// (at once, when it stands at a fault or a limit).
Outcome Stub::release()
{
    // Debug mode is turned off so breakpoints and watches no longer stop the run.
    m_.enable_debug(false);
    return fatal_ ? *fatal_ : p_.resume();
}

} // namespace

std::optional<std::pair<std::string, std::string>> gdb_address(const std::string &where)
{
    // Without a host, the loopback address is used; splitting at the last colon lets a bracketed
    // IPv6 host keep its own colons. Example: "[::1]:1234" gives ::1 and 1234, while ":1234" and
    // "1234" give 127.0.0.1.
    std::string host = "127.0.0.1", port = where;
    size_t colon = where.rfind(':');
    if (colon != std::string::npos) {
        if (colon > 0)
            host = where.substr(0, colon);
        port = where.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
    }
    // The length and digit checks come before stoul, so it never sees a number too big for it;
    // ports above 65535 and an empty host are refused.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535 || host.empty())
        return std::nullopt;
    return std::pair{host, port};
}

Outcome run_under_gdb(Process &p, const std::vector<std::string> &argv, const std::string &where, FILE *log)
{
    std::string shown;
    FdCloser listener(listen_at(where, shown));
    fprintf(log, "zelkos-run: waiting for gdb on %s\n", shown.c_str());
    fflush(log);
    int fd;
    // accept is retried when a signal interrupts it; any other error throws.
    while ((fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)) < 0)
        if (errno != EINTR)
            throw EngineError(std::string("--gdb: accept: ") + strerror(errno));
    FdCloser conn(fd);
    // The listener closes once a debugger connects, so no second one can connect.
    listener.reset();
    int one = 1;
    // TCP_NODELAY sends small packets at once instead of holding them back to batch.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return serve_gdb(p, argv, fd);
}

Outcome serve_gdb(Process &p, const std::vector<std::string> &argv, int fd)
{
    Stub stub(p, fd);
    return stub.serve(argv);
}

} // namespace zelkos
