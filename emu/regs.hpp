// The i386 register file as a debugger sees it: one table, in the order of
// the debugger's register numbers. The target description sent to the
// debugger and the register packets are both built from it, so the two
// cannot disagree about a register's number or size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zelkos {

struct RegInfo {
    const char *name;
    uint16_t bits;
    const char *type;     // a type of the target description
    const char *group;    // nullptr: the debugger's default for the type
    const char *feature;  // the feature the register belongs to
    int engine;           // the Unicorn register behind it; -1: none (reads all ones)
};

std::span<const RegInfo> debug_regs();

// Bytes a register takes on the wire (and in a register buffer).
inline size_t reg_bytes(const RegInfo &r) { return r.bits / 8; }

// Sum of reg_bytes over the table: the size of a whole register file.
size_t regs_total_bytes();

// The target description document (one file, no includes).
const std::string &target_description();

} // namespace zelkos
