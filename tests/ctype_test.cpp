// Character classes, run as i386 code in the stand-in, for every value
// from EOF to 255 against the host's classes in the "C" locale, which are
// ASCII's: nothing from 128 to 255 belongs to any class.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "harness.hpp"

namespace {

using zt::Guest;

TEST(Ctype, EveryValueFromEofTo255)
{
    struct Class {
        const char *name;
        int (*host)(int);
    };
    const Class classes[] = {
        {"isalnum", isalnum}, {"isalpha", isalpha}, {"isblank", isblank}, {"iscntrl", iscntrl},
        {"isdigit", isdigit}, {"isgraph", isgraph}, {"islower", islower}, {"isprint", isprint},
        {"ispunct", ispunct}, {"isspace", isspace}, {"isupper", isupper}, {"isxdigit", isxdigit},
    };
    Guest g;
    for (int c = -1; c <= 255; c++) {
        SCOPED_TRACE(c);
        for (const Class &k : classes)
            EXPECT_EQ(g.call(k.name, {c}) != 0, k.host(c) != 0) << k.name;
        EXPECT_EQ(int32_t(g.call("tolower", {c})), tolower(c));
        EXPECT_EQ(int32_t(g.call("toupper", {c})), toupper(c));
    }
}

} // namespace
