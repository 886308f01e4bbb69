#include "emu/console.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zelkos {
namespace {

// Colour numbers follow the classic 16-colour text-mode palette (0 black,
// 1 blue, 2 green, 3 cyan, 4 red, 5 magenta, 6 brown, 7 light grey, and the
// bright variants 8-15); the terminal orders red and blue the other way.
constexpr int kToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

std::string colour(uint8_t c, int base, int bright_base)
{
    if (c == 0xFF)
        return std::to_string(base + 9);   // the terminal's default colour
    c &= 15;
    return std::to_string((c & 8 ? bright_base : base) + kToAnsi[c & 7]);
}

} // namespace

bool ready_by(int fd, short events, Deadline until)
{
    for (;;) {
        int64_t ms = -1;
        if (until)
            ms = std::clamp<int64_t>(
                std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now()).count(), 0,
                INT32_MAX);
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, int(ms));
        if (r > 0 || (r < 0 && errno != EINTR))
            return true;
        if (r == 0 && ms == 0)
            return false;
    }
}

std::string Console::ansi_for(uint8_t fg, uint8_t bg, uint8_t attr)
{
    std::string s = "\x1b[0;" + colour(fg, 30, 90) + ";" + colour(bg, 40, 100);
    if (attr & 1) s += ";1";   // bold
    if (attr & 2) s += ";4";   // underline
    if (attr & 4) s += ";7";   // reverse
    if (attr & 8) s += ";5";   // blink
    return s + "m";
}

bool Console::write(const std::string &bytes, Deadline until)
{
    writes_.push_back(bytes);
    if (mode_ == ConsoleMode::Quiet)
        return true;
    if (mode_ == ConsoleMode::Raw)
        return emit(bytes, until);
    // A record may in principle be split across writes: keep state.
    std::string out;
    for (char ch : bytes) {
        if (!pending_.empty() || uint8_t(ch) == 0xFF) {
            pending_ += ch;
            if (pending_.size() == 4) {
                out += ansi_for(uint8_t(pending_[1]), uint8_t(pending_[2]), uint8_t(pending_[3]));
                coloured_ = true;
                pending_.clear();
            }
            continue;
        }
        out += ch;
    }
    return emit(out, until);
}

void Console::finish()
{
    pending_.clear();
    if (coloured_)
        emit("\x1b[0m");
    coloured_ = false;
}

// The host's descriptor is shared with other processes, so its mode stays
// as it is: with a time limit each write waits for room in poll and is no
// larger than what room for one write guarantees (a full pipe nobody reads
// must not hold the stand-in past the limit).
bool Console::emit(const std::string &s, Deadline until)
{
    size_t done = 0;
    while (done < s.size()) {
        if (until && !ready_by(host_fd_, POLLOUT, until))
            return false;
        size_t chunk = s.size() - done;
        if (until)
            chunk = std::min<size_t>(chunk, PIPE_BUF);
        ssize_t n = ::write(host_fd_, s.data() + done, chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return true;  // a closed host terminal is not the guest's problem
        done += size_t(n);
    }
    return true;
}

std::string Console::text() const
{
    std::string s;
    for (auto &w : writes_)
        s += w;
    return s;
}

} // namespace zelkos
