// The debugger's remote serial protocol, on its own: framing, checksums,
// escapes, run-length encoding, hex, and the parser that turns a packet
// into a request. Nothing here knows the machine; nothing here trusts the
// bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkos::rsp {

// The largest packet body either side sends, escapes and run-length
// encoding included; advertised to the debugger as PacketSize.
constexpr size_t kMaxPacket = 0x4000;

// ------------------------------------------------------------------ hex

std::string hex(std::string_view bytes);
// Even-length hex text to bytes; nullopt on anything else.
std::optional<std::string> unhex(std::string_view text);
// A hex number of at most 8 digits (no sign, no prefix, not empty).
std::optional<uint32_t> hex_u32(std::string_view text);

// ------------------------------------------------------------------ framing

// Binary data inside a packet: '#', '$', '}' and '*' become '}' and the
// byte xor 0x20.
std::string escape(std::string_view bytes);

// "$<body>#<checksum>", the body run-length encoded. The payload must not
// hold a bare '$' or '#': binary payloads are escaped first.
std::string frame(std::string_view payload);

struct Event {
    enum Kind {
        Packet,       // a whole packet, checksum right; payload decoded
        Interrupt,    // 0x03 outside a packet: the debugger's Ctrl-C
        Nack,         // '-': the last reply is to be sent again
        BadChecksum,  // a packet to be asked for again
        Malformed,    // a bad escape or run-length code, or an oversized body
    };
    Kind kind;
    std::string payload;
};

// Turns the byte stream from the debugger into events. Memory stays
// bounded whatever arrives: an oversized packet is consumed and dropped.
class Decoder {
public:
    void feed(std::string_view bytes, std::vector<Event> &out);

private:
    enum State { Idle, Body, Sum1, Sum2 } state_ = Idle;
    std::string body_;
    bool oversized_ = false;
    uint8_t sum_ = 0;
    char sum_hi_ = 0;
};

// The body of a framed packet, its run-length codes expanded and its
// escapes removed; nullopt when it is malformed or expands too far.
std::optional<std::string> decode_body(std::string_view body);

// ------------------------------------------------------------------ requests

struct Request {
    enum Kind {
        Unsupported,      // answered with an empty packet
        Malformed,        // a known packet that does not parse: an error reply
        WhyStopped,       // ?
        ReadRegisters,    // g
        WriteRegisters,   // G data
        ReadRegister,     // p number
        WriteRegister,    // P number=data
        ReadMemory,       // m addr,length
        WriteMemory,      // M addr,length:hex   X addr,length:binary
        Resume,           // c s C S vCont;...
        ResumeActions,    // vCont?
        InsertPoint,      // Z type,addr,kind
        RemovePoint,      // z type,addr,kind
        Supported,        // qSupported
        ReadFeatures,     // qXfer:features:read:annex:offset,length
        Attached,         // qAttached
        CurrentThread,    // qC
        FirstThreads,     // qfThreadInfo
        MoreThreads,      // qsThreadInfo
        SetThread,        // H
        ThreadAlive,      // T
        Kill,             // k vKill
        Detach,           // D
        NoAck,            // QStartNoAckMode
        CatchSyscalls,    // QCatchSyscalls:0 / :1[;nr]...
    };
    Kind kind = Unsupported;
    uint32_t addr = 0;          // memory, points, resume address, xfer offset
    uint32_t length = 0;        // memory, point kind (bytes), xfer length
    uint32_t number = 0;        // register number, point type
    std::string data;           // bytes to write, xfer annex
    bool step = false;          // Resume
    int signal = 0;             // Resume: signal to deliver, 0 none
    bool has_addr = false;      // Resume: c/s with an address
    bool on = false;            // CatchSyscalls
    std::vector<uint32_t> syscalls;  // CatchSyscalls: empty means all
};

Request parse(std::string_view payload);

// "E01"-style error reply.
std::string error(int code);

} // namespace zelkos::rsp
