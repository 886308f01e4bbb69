/*
 * Implements the remote serial protocol in stages. Decoder::feed scans raw bytes into events,
 * checking each packet's checksum and handing its body to decode_body, which expands run-length
 * codes and then removes escapes. parse turns a decoded payload into a Request through small
 * per-packet helpers built on cut, hex_u32 and addr_length; the helpers answer bad text with
 * kMalformed and unknown text with an Unsupported request. Replies go the other way through hex or
 * escape, then frame, which run-length encodes the payload and appends the checksum.
 */
#include "emu/rsp.hpp"

namespace zelkos::rsp {
namespace {

// Gives the value of one hex digit of either case, or -1, which each caller checks before using
// the value.
int digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Splits at the first `sep`; the second half is empty when there is none.
std::pair<std::string_view, std::string_view> cut(std::string_view s, char sep)
{
    // The second half is empty both when `sep` is missing and when it ends the text, so callers
    // that need the separator look for it again with find.
    size_t i = s.find(sep);
    if (i == std::string_view::npos)
        return {s, {}};
    return {s.substr(0, i), s.substr(i + 1)};
}

// "addr,length" as in m, M, X, Z and qXfer.
bool addr_length(std::string_view s, uint32_t &addr, uint32_t &length)
{
    // Both fields must be present and hex: "1000,20" gives 0x1000 and 0x20, while "1000" and
    // "1000," fail because the empty length does not parse.
    auto [a, l] = cut(s, ',');
    auto av = hex_u32(a), lv = hex_u32(l);
    if (!av || !lv)
        return false;
    addr = *av;
    length = *lv;
    return true;
}

// A thread id as the debugger writes one: "1", "-1", "0", "p1.1", "p1.-1".
// There is one thread, so any well-formed id names it.
bool thread_id(std::string_view s)
{
    // "-1" is the only signed form accepted; "0" and other hex numbers pass through hex_u32, and
    // an empty id fails.
    auto ok = [](std::string_view t) { return t == "-1" || hex_u32(t).has_value(); };
    if (starts(s, "p")) {
        // After 'p' the process id is required and the thread part may be absent, so "p1" is
        // accepted as well as "p1.1".
        auto [pid, tid] = cut(s.substr(1), '.');
        return ok(pid) && (tid.empty() || ok(tid));
    }
    return ok(s);
}

Request make(Request::Kind k)
{
    // Starts from a default Request, so the fields a kind does not use stay zero or empty.
    Request r;
    r.kind = k;
    return r;
}

// One shared value that callers return by copy and never change.
const Request kMalformed = make(Request::Malformed);

// c [addr], s [addr], C sig[;addr], S sig[;addr]
Request resume(std::string_view p)
{
    Request r = make(Request::Resume);
    // Either case of 's' steps; the letter's case says whether a signal number follows.
    r.step = p[0] == 's' || p[0] == 'S';
    std::string_view rest = p.substr(1);
    if (p[0] == 'C' || p[0] == 'S') {
        auto [sig, addr] = cut(rest, ';');
        auto s = hex_u32(sig);
        // The signal must fit in a byte, and a ';' must be followed by an address: "C05" and
        // "C05;1000" parse, but "C05;" does not.
        if (!s || *s > 0xFF || (rest.find(';') != std::string_view::npos && addr.empty()))
            return kMalformed;
        r.signal = int(*s);
        rest = addr;
    }
    // The remaining text is the resume address: "c1000" sets addr to 0x1000 and sets has_addr.
    if (!rest.empty()) {
        auto a = hex_u32(rest);
        if (!a)
            return kMalformed;
        r.addr = *a;
        r.has_addr = true;
    }
    return r;
}

// vCont;action[:thread]... The leftmost action naming our thread (or all
// threads) applies.
Request vcont(std::string_view p)
{
    // At least one action is needed, so "vCont;" alone is refused.
    if (p.empty())
        return kMalformed;
    std::optional<Request> chosen;
    while (!p.empty()) {
        // For "vCont;s:1;c" the actions are "s:1" and then "c"; the step is chosen, but the
        // continue is still checked and can make the whole packet malformed.
        auto [action, rest] = cut(p, ';');
        p = rest;
        auto [what, thread] = cut(action, ':');
        if (action.find(':') != std::string_view::npos && !thread_id(thread))
            return kMalformed;
        if (what.empty() || (what[0] != 'c' && what[0] != 's' && what[0] != 'C' && what[0] != 'S'))
            return kMalformed;
        // In vCont the lowercase actions take no argument, so "c1000" is refused here although it
        // is a valid c packet.
        if (what.size() > 1 && (what[0] == 'c' || what[0] == 's'))
            return kMalformed;
        Request r = resume(what);
        // resume parses the action text alone; an address is refused because vCont actions carry
        // none.
        if (r.kind != Request::Resume || r.has_addr)
            return kMalformed;
        if (!chosen)
            chosen = r;
    }
    // chosen always holds a value here: the loop ran at least once, and each pass either returned
    // or left chosen set.
    return *chosen;
}

// Z type,addr,kind[;conditions]
Request point(std::string_view p, Request::Kind k)
{
    // substr(1) drops the 'Z' or 'z'.
    auto [fields, conditions] = cut(p.substr(1), ';');
    (void)conditions;   // not advertised; never evaluated
    auto [type, rest] = cut(fields, ',');
    Request r = make(k);
    auto t = hex_u32(type);
    // "Z0,8048000,1" gives type 0, addr 0x8048000 and length 1.
    if (!t || !addr_length(rest, r.addr, r.length))
        return kMalformed;
    // A type above 4 gets an empty reply rather than an error, so the debugger treats it as not
    // supported.
    if (*t > 4)
        return make(Request::Unsupported);
    r.number = *t;
    return r;
}

// M addr,length:hex and X addr,length:binary
Request write_memory(std::string_view p, bool binary)
{
    auto [where, data] = cut(p.substr(1), ':');
    Request r = make(Request::WriteMemory);
    // The ':' is required even with no data, so "M1000,0:" is a valid zero-length write and
    // "M1000,0" is not.
    if (p.find(':') == std::string_view::npos || !addr_length(where, r.addr, r.length))
        return kMalformed;
    if (binary) {
        // X data needs no decoding here, because decode_body has already removed its escapes.
        r.data = std::string(data);
    } else {
        auto b = unhex(data);
        if (!b)
            return kMalformed;
        r.data = std::move(*b);
    }
    // The declared length must match the data: "M1000,2:abcd" writes two bytes, while "M1000,2:ab"
    // is malformed.
    if (r.data.size() != r.length)
        return kMalformed;
    return r;
}

Request query(std::string_view p)
{
    if (p == "qC")
        return make(Request::CurrentThread);
    if (p == "qfThreadInfo")
        return make(Request::FirstThreads);
    if (p == "qsThreadInfo")
        return make(Request::MoreThreads);
    if (p == "qAttached" || starts(p, "qAttached:"))
        return make(Request::Attached);
    if (p == "qSupported" || starts(p, "qSupported:"))
        return make(Request::Supported);
    if (starts(p, "qXfer:features:read:")) {
        // 20 is the length of "qXfer:features:read:". "qXfer:features:read:target.xml:0,fff" puts
        // "target.xml" in data, offset 0 in addr and 0xfff in length.
        auto [annex, range] = cut(p.substr(20), ':');
        Request r = make(Request::ReadFeatures);
        if (p.find(':', 20) == std::string_view::npos || !addr_length(range, r.addr, r.length))
            return kMalformed;
        r.data = std::string(annex);
        return r;
    }
    // Other queries get the empty reply, which the debugger reads as not supported.
    return make(Request::Unsupported);
}

// QCatchSyscalls:0 or QCatchSyscalls:1[;nr]...
Request catch_syscalls(std::string_view p)
{
    Request r = make(Request::CatchSyscalls);
    auto [flag, list] = cut(p, ';');
    // has_list is tracked apart from list because "1" and "1;" both leave list empty, but only
    // "1;" promises numbers.
    bool has_list = p.find(';') != std::string_view::npos;
    // A bare "0" turns catching off; "0" followed by a list is malformed.
    if (flag == "0" && !has_list)
        return r;
    if (flag != "1")
        return kMalformed;
    r.on = true;
    // Numbers are hex. "1;25;2a" reads nr "25" with more to come, then nr "2a" with none, giving
    // syscalls {0x25, 0x2a}; "1;" fails on its empty number.
    while (has_list) {
        auto [nr, rest] = cut(list, ';');
        auto v = hex_u32(nr);
        if (!v)
            return kMalformed;
        r.syscalls.push_back(*v);
        has_list = list.find(';') != std::string_view::npos;
        list = rest;
    }
    return r;
}

} // namespace

std::string hex(std::string_view bytes)
{
    // Writes two lowercase digits per byte, high nibble first: byte 0x1f becomes "1f".
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::optional<std::string> unhex(std::string_view text)
{
    // Odd-length text cannot form whole bytes.
    if (text.size() % 2)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += char(hi << 4 | lo);
    }
    return out;
}

std::optional<uint32_t> hex_u32(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    // Leading zeros do not count against the eight digits.
    while (text.size() > 1 && text[0] == '0')
        text.remove_prefix(1);
    // Stripping stops at one digit, so "0" and "00" still give 0. Eight significant digits fit 32
    // bits, so the shifts below lose nothing: "00000000ffffffff" gives 0xffffffff, while
    // "100000000" fails.
    if (text.size() > 8)
        return std::nullopt;
    uint32_t v = 0;
    for (char c : text) {
        int d = digit(c);
        if (d < 0)
            return std::nullopt;
        v = v << 4 | uint32_t(d);
    }
    return v;
}

std::string escape(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        // None of the four specials is special after xor 0x20: '#' (0x23) becomes '}' followed by
        // 0x03, so an escaped byte cannot end or restart the packet.
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            out += '}';
            out += char(c ^ 0x20);
        } else {
            out += c;
        }
    }
    return out;
}

std::string frame(std::string_view payload)
{
    std::string body;
    body.reserve(payload.size());
    for (size_t i = 0; i < payload.size();) {
        char c = payload[i];
        size_t run = 1;
        while (i + run < payload.size() && payload[i + run] == c)
            run++;
        i += run;
        body += c;
        // A count is used only for three or more repeats, since '*' and its count take two bytes.
        // For a run of eight 'a's, extra is 7; n skips 7 and 6 and becomes 5, giving "a*" with
        // count byte 34, then "aa".
        size_t extra = run - 1;
        while (extra >= 3) {
            // The count is a printable byte, 29 more than the repeats; the
            // ones that would read as '#', '$', '+' or '-' are avoided.
            size_t n = std::min<size_t>(extra, 126 - 29);
            while (n == 6 || n == 7 || n == 14 || n == 16)
                n--;
            body += '*';
            body += char(n + 29);
            extra -= n;
        }
        // Fewer than three leftover repeats are written out as plain bytes.
        body.append(extra, c);
    }
    // The checksum is the byte sum modulo 256 of the body as sent, run-length codes included,
    // written as two lowercase hex digits.
    uint8_t sum = 0;
    for (char c : body)
        sum = uint8_t(sum + uint8_t(c));
    static const char digits[] = "0123456789abcdef";
    return "$" + body + "#" + digits[sum >> 4] + digits[sum & 15];
}

std::optional<std::string> decode_body(std::string_view body)
{
    // Run lengths first, on the bytes as sent; escapes after, as the
    // sender applied them in the other order.
    std::string expanded;
    for (size_t i = 0; i < body.size(); i++) {
        if (body[i] != '*') {
            expanded += body[i];
        } else {
            // A '*' at the start of the expansion has no byte to repeat, and a '*' at the end has
            // no count.
            if (expanded.empty() || i + 1 >= body.size())
                return std::nullopt;
            // The count byte minus 29 is the number of extra copies, from 1 to 97, matching what
            // frame produces.
            int n = int(uint8_t(body[++i])) - 29;
            if (n < 1 || n > 126 - 29)
                return std::nullopt;
            expanded.append(size_t(n), expanded.back());
        }
        // The size is checked after each byte or run, so a short body of run codes is rejected as
        // soon as its expansion passes kMaxPacket.
        if (expanded.size() > kMaxPacket)
            return std::nullopt;
    }
    std::string out;
    out.reserve(expanded.size());
    for (size_t i = 0; i < expanded.size(); i++) {
        if (expanded[i] != '}') {
            out += expanded[i];
        } else {
            // A '}' at the very end has no byte to escape.
            if (i + 1 >= expanded.size())
                return std::nullopt;
            out += char(expanded[++i] ^ 0x20);
        }
    }
    return out;
}

// The state persists across calls, so a packet split over several reads is assembled whole; events
// are appended to out in the order they complete.
void Decoder::feed(std::string_view bytes, std::vector<Event> &out)
{
    for (char c : bytes) {
        switch (state_) {
        case Idle:
            // Acks and stray bytes between packets are ignored.
            if (c == '$') {
                state_ = Body;
                body_.clear();
                sum_ = 0;
                oversized_ = false;
            } else if (c == '\x03') {
                out.push_back({Event::Interrupt, {}});
            } else if (c == '-') {
                out.push_back({Event::Nack, {}});
            }
            break;
        case Body:
            if (c == '#') {
                state_ = Sum1;
            } else if (c == '$') {
                // A packet cut short by a new one: the first is lost.
                body_.clear();
                sum_ = 0;
                oversized_ = false;
            } else {
                // The sum covers every body byte, including those dropped after kMaxPacket, so an
                // oversized packet is still read through to its '#'.
                sum_ = uint8_t(sum_ + uint8_t(c));
                if (body_.size() < kMaxPacket)
                    body_ += c;
                else
                    oversized_ = true;
            }
            break;
        case Sum1:
            // The first checksum character is kept raw; both characters are validated together in
            // Sum2.
            sum_hi_ = c;
            state_ = Sum2;
            break;
        case Sum2: {
            state_ = Idle;
            int hi = digit(sum_hi_), lo = digit(c);
            // Oversize is tested before the checksum, so a packet that is too long is reported as
            // Malformed even when its sum is also wrong.
            if (oversized_) {
                out.push_back({Event::Malformed, {}});
            } else if (hi < 0 || lo < 0 || uint8_t(hi << 4 | lo) != sum_) {
                out.push_back({Event::BadChecksum, {}});
            } else if (auto p = decode_body(body_)) {
                out.push_back({Event::Packet, std::move(*p)});
            } else {
                out.push_back({Event::Malformed, {}});
            }
            // Clearing the body here means a finished packet's text is not kept.
            body_.clear();
            break;
        }
        }
    }
}

Request parse(std::string_view p)
{
    // An empty payload gets the empty reply.
    if (p.empty())
        return make(Request::Unsupported);
    switch (p[0]) {
    case '?':
        return make(p.size() == 1 ? Request::WhyStopped : Request::Malformed);
    case 'g':
        return make(p.size() == 1 ? Request::ReadRegisters : Request::Malformed);
    case 'G': {
        auto b = unhex(p.substr(1));
        if (!b)
            return kMalformed;
        Request r = make(Request::WriteRegisters);
        r.data = std::move(*b);
        return r;
    }
    case 'p': {
        auto n = hex_u32(p.substr(1));
        if (!n)
            return kMalformed;
        Request r = make(Request::ReadRegister);
        r.number = *n;
        return r;
    }
    case 'P': {
        auto [n, value] = cut(p.substr(1), '=');
        auto nv = hex_u32(n);
        auto b = unhex(value);
        // The '=' is checked on its own because "P8" leaves an empty value that unhex would
        // accept; "P8=00100000" gives register 8 and four bytes.
        if (!nv || !b || p.find('=') == std::string_view::npos)
            return kMalformed;
        Request r = make(Request::WriteRegister);
        r.number = *nv;
        r.data = std::move(*b);
        return r;
    }
    case 'm': {
        Request r = make(Request::ReadMemory);
        return addr_length(p.substr(1), r.addr, r.length) ? r : kMalformed;
    }
    case 'M':
        return write_memory(p, false);
    case 'X':
        return write_memory(p, true);
    case 'c': case 's': case 'C': case 'S':
        return resume(p);
    case 'Z':
        return point(p, Request::InsertPoint);
    case 'z':
        return point(p, Request::RemovePoint);
    case 'H':
        // "Hg0" and "Hc-1" are accepted. Any valid id names the single thread, so the request
        // carries no id.
        return p.size() > 2 && (p[1] == 'g' || p[1] == 'c') && thread_id(p.substr(2)) ? make(Request::SetThread)
                                                                                     : kMalformed;
    case 'T':
        return thread_id(p.substr(1)) ? make(Request::ThreadAlive) : kMalformed;
    case 'k':
        // Any text after 'k' is ignored.
        return make(Request::Kill);
    case 'D':
        // "D" and "D;pid" both detach; the pid is not read.
        return make(p.size() == 1 || p[1] == ';' ? Request::Detach : Request::Malformed);
    case 'q':
        return query(p);
    case 'Q':
        if (p == "QStartNoAckMode")
            return make(Request::NoAck);
        if (starts(p, "QCatchSyscalls:"))
            return catch_syscalls(p.substr(15));
        return make(Request::Unsupported);
    case 'v':
        if (p == "vCont?")
            return make(Request::ResumeActions);
        // 6 is the length of "vCont;".
        if (starts(p, "vCont;"))
            return vcont(p.substr(6));
        if (p == "vKill" || starts(p, "vKill;"))
            return make(Request::Kill);
        return make(Request::Unsupported);
    default:
        return make(Request::Unsupported);
    }
}

std::string error(int code)
{
    static const char digits[] = "0123456789abcdef";
    // Gives two hex digits of the code's low byte: error(1) gives "E01".
    return std::string("E") + digits[(code >> 4) & 15] + digits[code & 15];
}

} // namespace zelkos::rsp
