// The console behind descriptor 1: keeps every write raw and in order, and
// shows it on the host if asked to.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelkos {

// When the stand-in stops waiting on the host for the guest: the run's
// time limit, if it has one.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Whether host descriptor fd is ready for `events` (or has an end or an
// error for the transfer to report) before `until`; without a deadline,
// waits for it.
bool ready_by(int fd, short events, Deadline until);

enum class ConsoleMode {
    Quiet,  // record only (the test harness)
    Raw,    // pass every byte to the host unchanged
    Ansi,   // render attribute records as terminal colours
};

class Console {
public:
    explicit Console(ConsoleMode mode = ConsoleMode::Quiet, int host_fd = 1) : mode_(mode), host_fd_(host_fd) {}

    // Shown on the host until `until` at most: false when the time ran out
    // first (the rest is not shown; a host that no longer reads at all is
    // not the guest's problem and counts as shown).
    bool write(const std::string &bytes, Deadline until = std::nullopt);
    // Ends the rendering cleanly: a record cut off at exit is dropped and
    // the host terminal's colours are reset.
    void finish();

    const std::vector<std::string> &writes() const { return writes_; }
    // Forgets the recorded writes, for a long-lived process that is checked
    // piece by piece (a fuzz target).
    void clear_writes() { writes_.clear(); }
    std::string text() const;

    // An attribute record: 0xFF, then foreground, background and attribute
    // bytes. Returns the terminal escape sequence it stands for.
    static std::string ansi_for(uint8_t fg, uint8_t bg, uint8_t attr);

private:
    bool emit(const std::string &s, Deadline until = std::nullopt);
    ConsoleMode mode_;
    int host_fd_;
    std::vector<std::string> writes_;
    std::string pending_;   // an attribute record still being received
    bool coloured_ = false;
};

} // namespace zelkos
