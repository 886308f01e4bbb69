/*
 * Describes the registers a debugger sees for an i386 guest and builds the target description it
 * reads. Each kRegs entry gives a register's name, bit width, type, optional group, feature and
 * the unicorn register it maps to. describe() walks the table in order, opening a feature element
 * whenever the feature changes, writing that feature's named types first and numbering registers
 * by their table position. debug_regs() and regs_total_bytes() expose the same table, so the
 * numbering, the byte total and the XML all follow one order.
 */
#include "emu/regs.hpp"

#include <unicorn/unicorn.h>

namespace zelkos {
namespace {

// Feature names compared against each entry's feature, both to group registers and to pick the
// type definitions types_of() emits.
constexpr const char *kCore = "org.gnu.gdb.i386.core";
constexpr const char *kSse = "org.gnu.gdb.i386.sse";
constexpr const char *kLinux = "org.gnu.gdb.i386.linux";

// st0..st7 name the x87 stack from its top, as the instructions do; the
// machine turns them into physical registers through the status word's TOP.
constexpr RegInfo kRegs[] = {
    {"eax", 32, "int32", nullptr, kCore, UC_X86_REG_EAX},
    {"ecx", 32, "int32", nullptr, kCore, UC_X86_REG_ECX},
    {"edx", 32, "int32", nullptr, kCore, UC_X86_REG_EDX},
    {"ebx", 32, "int32", nullptr, kCore, UC_X86_REG_EBX},
    {"esp", 32, "data_ptr", nullptr, kCore, UC_X86_REG_ESP},
    {"ebp", 32, "data_ptr", nullptr, kCore, UC_X86_REG_EBP},
    {"esi", 32, "int32", nullptr, kCore, UC_X86_REG_ESI},
    {"edi", 32, "int32", nullptr, kCore, UC_X86_REG_EDI},
    {"eip", 32, "code_ptr", nullptr, kCore, UC_X86_REG_EIP},
    {"eflags", 32, "i386_eflags", nullptr, kCore, UC_X86_REG_EFLAGS},
    {"cs", 32, "int32", nullptr, kCore, UC_X86_REG_CS},
    {"ss", 32, "int32", nullptr, kCore, UC_X86_REG_SS},
    {"ds", 32, "int32", nullptr, kCore, UC_X86_REG_DS},
    {"es", 32, "int32", nullptr, kCore, UC_X86_REG_ES},
    {"fs", 32, "int32", nullptr, kCore, UC_X86_REG_FS},
    {"gs", 32, "int32", nullptr, kCore, UC_X86_REG_GS},
    {"st0", 80, "i387_ext", nullptr, kCore, UC_X86_REG_FP0},
    {"st1", 80, "i387_ext", nullptr, kCore, UC_X86_REG_FP1},
    {"st2", 80, "i387_ext", nullptr, kCore, UC_X86_REG_FP2},
    {"st3", 80, "i387_ext", nullptr, kCore, UC_X86_REG_FP3},
    {"st4", 80, "i387_ext", nullptr, kCore, UC_X86_REG_FP4},
    {"st5", 80, "i387_ext", nullptr, kCore, UC_X86_REG_FP5},
    {"st6", 80, "i387_ext", nullptr, kCore, UC_X86_REG_FP6},
    {"st7", 80, "i387_ext", nullptr, kCore, UC_X86_REG_FP7},
    {"fctrl", 32, "int", "float", kCore, UC_X86_REG_FPCW},
    {"fstat", 32, "int", "float", kCore, UC_X86_REG_FPSW},
    {"ftag", 32, "int", "float", kCore, UC_X86_REG_FPTAG},
    {"fiseg", 32, "int", "float", kCore, UC_X86_REG_FCS},
    {"fioff", 32, "int", "float", kCore, UC_X86_REG_FIP},
    {"foseg", 32, "int", "float", kCore, UC_X86_REG_FDS},
    {"fooff", 32, "int", "float", kCore, UC_X86_REG_FDP},
    {"fop", 32, "int", "float", kCore, UC_X86_REG_FOP},
    {"xmm0", 128, "vec128", nullptr, kSse, UC_X86_REG_XMM0},
    {"xmm1", 128, "vec128", nullptr, kSse, UC_X86_REG_XMM1},
    {"xmm2", 128, "vec128", nullptr, kSse, UC_X86_REG_XMM2},
    {"xmm3", 128, "vec128", nullptr, kSse, UC_X86_REG_XMM3},
    {"xmm4", 128, "vec128", nullptr, kSse, UC_X86_REG_XMM4},
    {"xmm5", 128, "vec128", nullptr, kSse, UC_X86_REG_XMM5},
    {"xmm6", 128, "vec128", nullptr, kSse, UC_X86_REG_XMM6},
    {"xmm7", 128, "vec128", nullptr, kSse, UC_X86_REG_XMM7},
    {"mxcsr", 32, "i386_mxcsr", "vector", kSse, UC_X86_REG_MXCSR},
    // No processor register: the debugger's Unix ABI for i386, the only
    // one under which it catches kernel calls, wants the call number a
    // kernel keeps aside. It reads -1, "no call in progress".
    {"orig_eax", 32, "int", "system", kLinux, -1},
};

// The named types each feature's registers use, written out before them.
const char *types_of(const std::string &feature)
{
    // The eflags type names the bits the core feature's eflags entry refers to through its
    // "i386_eflags" type.
    if (feature == kCore)
        return R"(<flags id="i386_eflags" size="4">
<field name="CF" start="0" end="0"/><field name="" start="1" end="1"/>
<field name="PF" start="2" end="2"/><field name="AF" start="4" end="4"/>
<field name="ZF" start="6" end="6"/><field name="SF" start="7" end="7"/>
<field name="TF" start="8" end="8"/><field name="IF" start="9" end="9"/>
<field name="DF" start="10" end="10"/><field name="OF" start="11" end="11"/>
<field name="NT" start="14" end="14"/><field name="RF" start="16" end="16"/>
<field name="VM" start="17" end="17"/><field name="AC" start="18" end="18"/>
<field name="VIF" start="19" end="19"/><field name="VIP" start="20" end="20"/>
<field name="ID" start="21" end="21"/>
</flags>
)";
    // The xmm registers use the vec128 union, and mxcsr uses the i386_mxcsr flags; both must be
    // defined before any register of this feature names them.
    if (feature == kSse)
        return R"(<vector id="v4f" type="ieee_single" count="4"/>
<vector id="v2d" type="ieee_double" count="2"/>
<vector id="v16i8" type="int8" count="16"/>
<vector id="v8i16" type="int16" count="8"/>
<vector id="v4i32" type="int32" count="4"/>
<vector id="v2i64" type="int64" count="2"/>
<union id="vec128">
<field name="v4_float" type="v4f"/><field name="v2_double" type="v2d"/>
<field name="v16_int8" type="v16i8"/><field name="v8_int16" type="v8i16"/>
<field name="v4_int32" type="v4i32"/><field name="v2_int64" type="v2i64"/>
<field name="uint128" type="uint128"/>
</union>
<flags id="i386_mxcsr" size="4">
<field name="IE" start="0" end="0"/><field name="DE" start="1" end="1"/>
<field name="ZE" start="2" end="2"/><field name="OE" start="3" end="3"/>
<field name="UE" start="4" end="4"/><field name="PE" start="5" end="5"/>
<field name="DAZ" start="6" end="6"/><field name="IM" start="7" end="7"/>
<field name="DM" start="8" end="8"/><field name="ZM" start="9" end="9"/>
<field name="OM" start="10" end="10"/><field name="UM" start="11" end="11"/>
<field name="PM" start="12" end="12"/><field name="FZ" start="15" end="15"/>
</flags>
)";
    // Any other feature, here the Linux one that holds orig_eax, uses only built-in types, so
    // nothing is written before its registers.
    return "";
}

std::string describe()
{
    std::string x = "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
                    "<target version=\"1.0\">\n<architecture>i386</architecture>\n";
    std::string feature;
    // Counts across all features, so every register's regnum equals its index in kRegs and in
    // debug_regs().
    int regnum = 0;
    for (const RegInfo &r : kRegs) {
        // A feature opens only when it differs from the previous entry's, so registers of one
        // feature must stay contiguous in kRegs, or the feature would be opened a second time; the
        // empty starting value makes the first entry always open one.
        if (r.feature != feature) {
            // Nothing is open before the first register, so the closing tag is skipped then.
            if (!feature.empty())
                x += "</feature>\n";
            feature = r.feature;
            x += "<feature name=\"" + feature + "\">\n";
            x += types_of(feature);
        }
        // For instance eax yields name "eax", bitsize 32, type int32 and regnum 0, while fctrl
        // also gets group "float" because its group is set.
        x += "<reg name=\"" + std::string(r.name) + "\" bitsize=\"" + std::to_string(r.bits) + "\" type=\"" +
             r.type + "\" regnum=\"" + std::to_string(regnum++) + "\"";
        if (r.group)
            x += " group=\"" + std::string(r.group) + "\"";
        x += "/>\n";
    }
    // Closes the last feature opened in the loop; this relies on kRegs holding at least one entry.
    x += "</feature>\n</target>\n";
    return x;
}

} // namespace

std::span<const RegInfo> debug_regs() { return kRegs; }

size_t regs_total_bytes()
{
    size_t n = 0;
    // The sum of every register's byte size, orig_eax included, in table order.
    for (const RegInfo &r : kRegs)
        n += reg_bytes(r);
    return n;
}

const std::string &target_description()
{
    // Built once, on the first call; every later call returns a reference to the same string.
    static const std::string xml = describe();
    return xml;
}

} // namespace zelkos
