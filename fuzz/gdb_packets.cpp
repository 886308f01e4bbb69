// The debugger protocol's packet layer on arbitrary bytes: the decoder
// keeps its memory bounded and hands on only packets that fit, the parser
// takes whatever comes, and framing round-trips any bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "emu/rsp.hpp"

using namespace zelkos;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view in(reinterpret_cast<const char *>(data), size);

    // The stream as it might arrive from the network, in two reads split
    // where the first byte says.
    size_t split = size ? data[0] % (size + 1) : 0;
    rsp::Decoder d;
    std::vector<rsp::Event> events;
    d.feed(in.substr(0, split), events);
    d.feed(in.substr(split), events);
    for (auto &e : events) {
        if (e.payload.size() > rsp::kMaxPacket || (e.kind != rsp::Event::Packet && !e.payload.empty()))
            abort();
        if (e.kind == rsp::Event::Packet)
            rsp::parse(e.payload);
    }

    // The input as a payload: parsed as it is, and framed and decoded back.
    rsp::Request r = rsp::parse(in);
    if (r.kind == rsp::Request::WriteMemory && r.data.size() != r.length)
        abort();
    std::string escaped = rsp::escape(in);
    std::string framed = rsp::frame(escaped);
    if (framed.find_first_of("$#", 1) != framed.size() - 3)
        abort();
    rsp::Decoder back;
    events.clear();
    back.feed(framed, events);
    if (events.size() != 1)
        abort();
    bool fits = escaped.size() <= rsp::kMaxPacket;
    if (fits && (events[0].kind != rsp::Event::Packet || events[0].payload != in))
        abort();
    if (!fits && events[0].kind != rsp::Event::Malformed)
        abort();
    return 0;
}
