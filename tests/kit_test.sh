#!/usr/bin/env bash
# The kit as a zelkos developer uses it: installed into a prefix that is
# then moved, programs built with the installed driver and through the
# installed toolchain file, and run under the installed zelkos-run.
#
#   kit_test.sh STEP BUILD_DIR SOURCE_DIR CMAKE NINJA AR
#
# STEP is install (install and move the kit), examples, driver, cmake, headers or
# cleanup; every step but install uses the moved kit.
set -euo pipefail

step=$1 build=$2 src=$3 cmake=$4 ninja=$5 ar=$6
work=$build/kit-test
kit=$work/moved
cc=$kit/bin/zelkos-cc
cxx=$kit/bin/zelkos-c++
run=$kit/bin/zelkos-run

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# expect NAME STATUS OUTPUT COMMAND...: the command's status and its whole
# output (stdout and stderr) must be exactly these.
expect() {
    local name=$1 want_status=$2 want_out=$3
    shift 3
    local out status=0
    out=$("$@" 2>&1) || status=$?
    if [ "$status" != "$want_status" ] || [ "$out" != "$want_out" ]; then
        fail "$name: status $status (want $want_status), output:"
        printf '%s\n--- wanted:\n%s\n---\n' "$out" "$want_out" >&2
    fi
}

# fails NAME PATTERN COMMAND...: the command must fail with PATTERN in its
# output.
fails() {
    local name=$1 pattern=$2
    shift 2
    local out status=0
    out=$("$@" 2>&1) || status=$?
    if [ "$status" = 0 ] || ! grep -qF -- "$pattern" <<<"$out"; then
        fail "$name: status $status, wanted a failure with '$pattern', output:"
        printf '%s\n' "$out" >&2
    fi
}

finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$step: $failures failure(s)" >&2
        exit 1
    fi
    echo "$step: ok"
}

case $step in
install)
    rm -rf "$work"
    mkdir -p "$work"
    "$cmake" --install "$build" --prefix "$work/staging" >/dev/null
    mv "$work/staging" "$kit"
    for f in bin/zelkos-cc bin/zelkos-c++ bin/zelkos-run bin/zelkos-meta lib/zelkos/libc.a \
             lib/zelkos/crt0.o lib/zelkos/zelkos.ld lib/zelkos/include/stdio.h \
             lib/zelkos/include/zelkos/records.h share/zelkos/toolchain.cmake; do
        [ -e "$kit/$f" ] || fail "missing $f"
    done
    # The moved kit answers from its new place, not from the build tree.
    for f in libc.a crt0.o zelkos.ld; do
        expect "-print-file-name=$f" 0 "$kit/lib/zelkos/$f" "$cc" -print-file-name=$f
    done
    finish
    ;;

examples)
    root=$work/root
    rm -rf "$root" "$work/examples"
    mkdir -p "$root/docs" "$work/examples"
    printf 'one two  three\nfour\tfive\n\nsix' >"$root/poem.txt"
    : >"$root/empty.txt"
    printf 'a\n' >"$root/docs/a.txt"

    in_root() { "$run" --root "$root" "$@"; }

    # Each example twice: the driver by hand at -O2, and CMake through the
    # toolchain file with its default flags (-O0).
    for way in driver cmake; do
        out=$work/examples/$way
        mkdir -p "$out"
        if [ $way = driver ]; then
            "$cc" -O2 -Wall -Wextra -o "$out/wc" "$src/examples/wordcount/wc.c"
            "$cc" -O2 -Wall -Wextra -o "$out/calc" "$src/examples/calc/calc.c"
            "$cxx" -O2 -Wall -Wextra -o "$out/hexdump" "$src/examples/hexdump/hexdump.cpp"
        else
            for ex in wordcount/wc calc/calc hexdump/hexdump; do
                project=${ex%/*} tree=$out/build-${ex%/*}
                "$cmake" -S "$src/examples/$project" -B "$tree" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" \
                    -DCMAKE_TOOLCHAIN_FILE="$kit/share/zelkos/toolchain.cmake" >"$tree.log" 2>&1 ||
                    { cat "$tree.log" >&2; fail "$way: configuring $project"; continue; }
                "$cmake" --build "$tree" >>"$tree.log" 2>&1 ||
                    { cat "$tree.log" >&2; fail "$way: building $project"; continue; }
                ln -s "$tree/${ex#*/}" "$out/${ex#*/}"
            done
        fi
        expect "$way wc poem" 0 "3 6 29 poem.txt" in_root "$out/wc" poem.txt
        expect "$way wc empty" 0 "0 0 0 empty.txt" in_root "$out/wc" empty.txt
        expect "$way wc subfolder" 0 "1 1 2 docs/a.txt" in_root "$out/wc" docs/a.txt
        expect "$way wc missing" 1 "wc: nope.txt: cannot open" in_root "$out/wc" nope.txt
        expect "$way wc usage" 2 "usage: wc FILE" in_root "$out/wc"

        # status, output, arguments (split on spaces, never globbed)
        set -f
        while IFS='|' read -r status want args; do
            # shellcheck disable=SC2086
            expect "$way calc $args" "$status" "$want" "$run" "$out/calc" $args
        done <<'EOF'
0|7|1 + 2 x 3
0|9|(1+2)*3
0|-3|-7 / 2
0|-1|-7 % 2
0|232|1000000000000 / 4294967297
0|-9223372036854775808|-9223372036854775808
0|9223372030926249001|3037000499 x 3037000499
0|0|-9223372036854775808 % -1
2|calc: result out of range at the end|9223372036854775807 + 1
2|calc: result out of range at the end|3037000500 x 3037000500
2|calc: result out of range at the end|-9223372036854775808 / -1
2|calc: number out of range at "9223372036854775808"|9223372036854775808
2|calc: number out of range at "99999999999999999999 + 1"|99999999999999999999 + 1
2|calc: expected a number at "+ 2"|1 x + 2
2|calc: division by zero at the end|7 / 0
2|calc: expected ')' at the end|2 x (3
2|calc: unexpected text at "y"|2 y
2|usage: calc EXPRESSION...|
EOF
        set +f

        expect "$way hexdump" 0 "00000000  6f 6e 65 20 74 77 6f 20  20 74 68 72 65 65 0a 66  |one two  three.f|
00000010  6f 75 72 09 66 69 76 65  0a 0a 73 69 78           |our.five..six|" in_root "$out/hexdump" poem.txt
        expect "$way hexdump empty" 0 "" in_root "$out/hexdump" empty.txt
        expect "$way hexdump missing" 1 "hexdump: nope: cannot open" in_root "$out/hexdump" nope

        # Each program describes itself through its records.
        for prog in wc:"Count the lines, words and bytes of a file." \
                    calc:"Evaluate an integer expression." \
                    hexdump:"Show a file in hexadecimal and as text."; do
            name=${prog%%:*}
            expect "$way zelkos-meta $name" 0 "command (ZCMD version 1)
  description: ${prog#*:}
  name:        $name
package (ZPKG version 1)
  name:        $name
  release:     1" "$kit/bin/zelkos-meta" "$out/$name"
        done
    done
    finish
    ;;

driver)
    t=$work/driver
    rm -rf "$t"
    mkdir -p "$t/inc" "$t/lib"
    cd "$t"

    printf '#include <stdio.h>\nint main(void) { puts("hello"); }\n' >hello.c
    # Falling off the end of main is status 0, in C as in C++.
    expect "build tree" 0 hello sh -c "'$build/zelkos-cc' -o hello-build hello.c && '$run' hello-build"
    expect "installed" 0 hello sh -c "'$cc' -o hello hello.c && '$run' hello"

    # C++ main is the C symbol main, in both forms.
    printf '#include <stdio.h>\nint main() { puts("c++"); return 3; }\n' >main0.cpp
    printf '#include <stdio.h>\nint main(int argc, char **argv) { puts(argv[argc - 1]); }\n' >main2.cpp
    expect "c++ main()" 3 "c++" sh -c "'$cxx' -o main0 main0.cpp && '$run' main0"
    expect "c++ main(int, char **)" 0 "last" sh -c "'$cxx' -o main2 main2.cpp && '$run' main2 first last"

    # Mixed inputs on one line: C, C++, assembly, a ready object, and a
    # user archive through -L/-l, with -I, -D and -U on the way.
    printf '#define PART 2\n' >inc/part.h
    cat >main.c <<'EOF'
#include <stdio.h>
#include "part.h"
#ifdef GONE
#error -U did not remove GONE
#endif
int from_cpp(void); int from_asm(void); int from_obj(void); int from_lib(void);
int main(void) {
    printf("%d %d %d %d %d %d\n", VALUE, PART, from_cpp(), from_asm(), from_obj(), from_lib());
    return 0;
}
EOF
    # C++ through zelkos-cc is the same C++ as through zelkos-c++: no
    # exceptions or RTTI for a virtual function to drag in.
    printf 'struct K { virtual int v() const { return 10; } };\nint use(const K &k) { return k.v(); }\nextern "C" int from_cpp() { K *k = new K; int v = use(*k); delete k; return v; }\n' >part.cpp
    printf '\t.text\n\t.globl from_asm\nfrom_asm:\n\tmovl $20, %%eax\n\tret\n\t.section .note.GNU-stack,"",@progbits\n' >part.S
    printf 'int from_obj(void) { return 30; }\n' >obj.c
    printf 'int from_lib(void) { return 40; }\n' >lib.c
    "$cc" -c obj.c -o obj.o
    "$cc" -c lib.c -o lib/lib.o
    "$ar" rcs lib/libmine.a lib/lib.o
    expect "mixed inputs" 0 "1 2 10 20 30 40" sh -c "'$cc' -O1 -g -Iinc -DVALUE=1 -DGONE -UGONE main.c part.cpp part.S obj.o \
        -Llib -lmine -Wl,-Map=map.txt -o mixed && '$run' mixed"
    [ -s map.txt ] || fail "-Wl,-Map wrote no map"
    # Position-independent code has no place in a fixed image: the flags
    # that build systems add for libraries change nothing.
    expect "-fPIC and -fPIE" 0 "1 2 10 20 30 40" sh -c "'$cc' -fPIC -fpie -Iinc -DVALUE=1 main.c part.cpp part.S obj.o \
        -Llib -lmine -o pic && '$run' pic"

    # -v shows what runs.
    out=$("$cc" -v -o hello hello.c 2>&1)
    grep -q "ld.lld -T $kit/lib/zelkos/zelkos.ld .* $kit/lib/zelkos/crt0.o .* $kit/lib/zelkos/libc.a -o hello" <<<"$out" ||
        fail "-v shows no ld.lld line with the kit's files: $out"
    grep -q "clang .*--target=i386-unknown-none-elf .* -c hello.c" <<<"$out" || fail "-v shows no clang line: $out"

    # Compile-only modes, and a depfile naming the runtime's header.
    "$cc" -c hello.c -MD -MF hello.d -o hello.o && [ -s hello.o ] || fail "-c"
    grep -qF "$kit/lib/zelkos/include/stdio.h" hello.d || fail "depfile: $(cat hello.d)"
    "$cc" -S -O2 hello.c -o hello.s && grep -q '^main:' hello.s || fail "-S"
    expect "-E" 0 "x = 7;" sh -c "printf 'x = N;\n' | '$cc' -E -P -DN=7 -x c -"

    # Host headers and libraries never leak in.
    printf '#include <math.h>\n' >host.c
    fails "host header" "'math.h' file not found" "$cc" -fsyntax-only host.c
    printf 'double sin(double);\nint main(void) { return (int)sin(0.0); }\n' >hostlib.c
    fails "host library" "undefined symbol: sin" "$cc" hostlib.c -lc -o hostlib
    fails "host library, -lm" "unable to find library -lm" "$cc" hostlib.c -lm -o hostlib

    # Warnings reach clang.
    printf 'int main(void) { int unused; return 0; }\n' >warn.c
    fails "-Werror" "unused variable" "$cc" -Wall -Werror -c warn.c -o warn.o

    # Constructors never run on zelkos: a global that needs one fails the
    # link instead of staying silently unconstructed, and the message names
    # the source and says why. Thread-locals likewise.
    printf 'int f();\nint g = f();\nint f() { return 1; }\nint main() { return g; }\n' >ctor.cpp
    fails "global constructor" "ctor.cpp:(.init_array) is being placed" "$cxx" ctor.cpp -o ctor
    fails "global constructor, note" "zelkos-c++: note: .init_array holds constructors" "$cxx" ctor.cpp -o ctor
    printf '_Thread_local int t;\nint main(void) { return t; }\n' >tls.c
    fails "thread-local" "zelkos-cc: note: .tbss holds thread-local variables" "$cc" -O2 tls.c -o tls

    # C++ as programs write it: classes with virtual destructors, templates,
    # new and delete in their forms, a lambda, a function-local static with
    # a destructor, and an abstract base (whose vtable needs the
    # pure-virtual routine at -O0). A plain new that cannot allocate ends
    # the program with a line instead of constructing at null.
    cat >objects.cpp <<'EOF'
#include <new>
#include <stdio.h>
#include <stdlib.h>
struct Shape {
    virtual ~Shape() {}
    virtual long long area() const = 0;
};
struct Rect : Shape {
    long long w, h;
    Rect(long long w_, long long h_) : w(w_), h(h_) {}
    long long area() const override { return w * h; }
};
struct alignas(64) Block { int v[4]; };
template <typename T> T *make_array(unsigned n) { return new T[n](); }
struct Registry {
    int n = 0;
    ~Registry() { puts("never printed"); }
};
static Registry &registry() { static Registry r; return r; }
int main(int argc, char **argv)
{
    Shape *s = new Rect(100000, 300000);
    long long total = s->area();
    delete s;
    int *arr = make_array<int>(4);
    auto sum = [&](int k) { for (int i = 0; i < 4; i++) total += arr[i] + k; };
    sum(1);
    delete[] arr;
    Block *b = new Block{};
    Block *bs = new Block[3];
    int aligned = (unsigned long)b % 64 == 0 && (unsigned long)bs % 64 == 0;
    delete b;
    delete[] bs;
    alignas(8) unsigned char buf[sizeof(Rect)];
    Rect *r = new (buf) Rect(2, 3);
    total += r->area();
    r->~Rect();
    char *none = new (std::nothrow) char[2000000];
    registry().n++;
    printf("%lld %d %d %d\n", total, aligned, none == nullptr, registry().n);
    if (argc > 1)
        (void)new char[(unsigned)atoi(argv[1])];
    return 0;
}
EOF
    # A program may replace some forms of new and delete and keep the
    # runtime's other forms.
    cat >replace.cpp <<'EOF'
#include <stdio.h>
#include <stdlib.h>
static int g_news;
void *operator new(unsigned n) { g_news++; return malloc(n); }
int main() { int *p = new int(4); int v = *p; delete p; delete[] new char[3]; printf("%d %d\n", g_news, v); }
EOF
    expect "replaced new" 0 "1 4" sh -c "'$cxx' -o replace replace.cpp && '$run' replace"

    for level in -O0 -O2; do
        "$cxx" $level -Wall -Wextra -o objects objects.cpp || { fail "C++ objects at $level: no build"; continue; }
        for engine in emulator native; do
            expect "C++ objects $level $engine" 0 "30000000010 1 1 1" "$run" --engine $engine objects
            expect "C++ new out of memory $level $engine" 1 "30000000010 1 1 1
operator new: cannot allocate 3000000 bytes" "$run" --engine $engine objects 3000000
        done
    done

    # Answers for build systems.
    expect "-dumpmachine" 0 "i386-unknown-none-elf" "$cc" -dumpmachine
    expect "-print-libgcc-file-name" 0 "$kit/lib/zelkos/libc.a" "$cc" -print-libgcc-file-name
    expect "-print-prog-name=ld" 0 "$("$cc" -print-prog-name=ld.lld)" "$cc" -print-prog-name=ld
    grep -q "clang version" <<<"$("$cc" --version)" || fail "--version"
    grep -q "^libraries: =$kit/lib/zelkos$" <<<"$("$cc" -print-search-dirs)" || fail "-print-search-dirs"
    fails "no input" "no input files" "$cc" -O2
    fails "wrong target" "the target is always i386-unknown-none-elf" "$cc" --target=x86_64-linux-gnu -c hello.c
    finish
    ;;

cmake)
    # A project of C, C++ and assembly through the toolchain file, with the
    # configure checks projects make, under both generators: a check that
    # runs a program and the project's own tests run under zelkos-run.
    t=$work/cmake
    rm -rf "$t"
    mkdir -p "$t/src"
    cat >"$t/src/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(probe C CXX ASM)
include(CheckIncludeFile)
include(CheckSymbolExists)
include(CheckCSourceRuns)
include(CheckCXXSourceCompiles)
check_include_file(assert.h HAVE_ASSERT_H)
check_include_file(math.h HAVE_MATH_H)
check_symbol_exists(strtok_r string.h HAVE_STRTOK_R)
check_c_source_runs("int main(void) { return sizeof(long) != 4; }" LONG_IS_32)
check_cxx_source_compiles("#include <new>\nint main() { int b; return *new (&b) int(0); }" HAVE_PLACEMENT_NEW)
foreach(v HAVE_ASSERT_H HAVE_MATH_H HAVE_STRTOK_R LONG_IS_32 HAVE_PLACEMENT_NEW)
  message(STATUS "check ${v}=${${v}}")
endforeach()
add_executable(probe main.c part.cpp nine.S)
enable_testing()
add_test(NAME runs COMMAND probe 42)
set_tests_properties(runs PROPERTIES PASS_REGULAR_EXPRESSION "^42 9 7\n$")
EOF
    printf '#include <stdio.h>\n#include <stdlib.h>\nint nine(void); int seven(void);\nint main(int argc, char **argv) { printf("%%d %%d %%d\\n", argc > 1 ? atoi(argv[1]) : 0, nine(), seven()); return 0; }\n' >"$t/src/main.c"
    printf 'struct S { virtual int v() { return 7; } };\nextern "C" int seven() { S *s = new S; int v = s->v(); delete s; return v; }\n' >"$t/src/part.cpp"
    printf '\t.text\n\t.globl nine\nnine:\n\tmovl $9, %%eax\n\tret\n' >"$t/src/nine.S"
    for gen in Ninja "Unix Makefiles"; do
        tree=$t/${gen// /-}
        if [ "$gen" = Ninja ]; then maker=$ninja; else maker=$(command -v make); fi
        "$cmake" -S "$t/src" -B "$tree" -G "$gen" -DCMAKE_MAKE_PROGRAM="$maker" \
            -DCMAKE_TOOLCHAIN_FILE="$kit/share/zelkos/toolchain.cmake" >"$tree.log" 2>&1 ||
            { cat "$tree.log" >&2; fail "$gen: configuring"; continue; }
        want="-- check HAVE_ASSERT_H=1
-- check HAVE_MATH_H=
-- check HAVE_STRTOK_R=1
-- check LONG_IS_32=1
-- check HAVE_PLACEMENT_NEW=1"
        [ "$(grep '^-- check ' "$tree.log")" = "$want" ] || fail "$gen: configure checks: $(grep '^-- check ' "$tree.log")"
        "$cmake" --build "$tree" >>"$tree.log" 2>&1 || { cat "$tree.log" >&2; fail "$gen: building"; continue; }
        expect "$gen: the image" 0 "5 9 7" "$run" "$tree/probe" 5
        (cd "$tree" && "$(dirname "$cmake")/ctest" --output-on-failure >>"$tree.log" 2>&1) ||
            { cat "$tree.log" >&2; fail "$gen: ctest"; }
    done
    finish
    ;;

headers)
    t=$work/headers
    rm -rf "$t"
    mkdir -p "$t"
    headers=(stdarg.h stddef.h stdint.h stdbool.h limits.h float.h stdalign.h stdnoreturn.h)
    while IFS= read -r h; do
        headers+=("$h")
    done < <(cd "$kit/lib/zelkos/include" && find . -name '*.h' | sed 's|^\./||' | sort)
    c_units=() cxx_units=()
    for h in "${headers[@]}"; do
        name=$(tr '/.' '__' <<<"$h")
        # Twice, for the include guard; and one declaration, which ISO C
        # requires of a translation unit.
        printf '#include <%s>\n#include <%s>\ntypedef int unit;\n' "$h" "$h" >"$t/$name.c"
        cp "$t/$name.c" "$t/$name.cpp"
        c_units+=("$t/$name.c")
        cxx_units+=("$t/$name.cpp")
    done
    strict=(-Wall -Wextra -pedantic -Werror -fsyntax-only)
    "$cc" -std=c99 "${strict[@]}" "${c_units[@]}" || fail "headers under -std=c99"
    "$cc" -std=c11 "${strict[@]}" "${c_units[@]}" || fail "headers under -std=c11"
    # <new> is C++ alone.
    printf '#include <new>\n#include <new>\ntypedef int unit;\n' >"$t/new.cpp"
    cxx_units+=("$t/new.cpp")
    "$cxx" -std=c++17 "${strict[@]}" "${cxx_units[@]}" || fail "headers under -std=c++17"
    finish
    ;;

cleanup)
    rm -rf "$work"
    ;;

*)
    echo "unknown step $step" >&2
    exit 2
    ;;
esac
