// A debugger stub: the remote serial protocol over TCP, driving one process
// through its machine's debugging methods.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emu/process.hpp"

namespace zelkos {

// Splits "[HOST:]PORT" (HOST 127.0.0.1 when left out, a bracketed IPv6
// address unwrapped, PORT decimal up to 65535); nullopt when it is neither.
std::optional<std::pair<std::string, std::string>> gdb_address(const std::string &where);

// Listens at `where` ("[HOST:]PORT"; HOST defaults to 127.0.0.1, PORT 0
// picks a free port), says on `log` where it waits, accepts one debugger
// and runs the process from before its first instruction under that
// debugger's control. Returns how the run ended: the guest's exit or fault,
// whatever the run came to after a detach or a lost connection, or Error
// when the debugger killed it. Throws EngineError when it cannot listen.
Outcome run_under_gdb(Process &p, const std::vector<std::string> &argv, const std::string &where,
                      FILE *log = stderr);

// The same over a connection already made (a stream socket of any kind,
// which the caller keeps and closes).
Outcome serve_gdb(Process &p, const std::vector<std::string> &argv, int fd);

} // namespace zelkos
