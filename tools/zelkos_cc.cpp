// zelkos-cc and zelkos-c++: a cc for zelkos programs. Compiles with clang
// for i386 against the runtime's headers only, and links with ld.lld:
// crt0.o, the user's objects and archives, libc.a and the image layout
// zelkos.ld. Installed as P/bin/zelkos-cc it finds the kit in P/lib/zelkos
// (so P can be moved); in the build tree it finds the build's own files.
// Invoked under a name ending in "++" it compiles C++.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace {

constexpr const char *TARGET = "i386-unknown-none-elf";

std::string g_name = "zelkos-cc";

[[noreturn]] void fail(const std::string &msg)
{
    fprintf(stderr, "%s: error: %s\n", g_name.c_str(), msg.c_str());
    exit(1);
}

// --------------------------------------------------------------- the kit

struct Kit {
    fs::path include;   // the runtime's headers
    fs::path libdir;    // searched for -lc and answered by -print-file-name
    fs::path libc, crt0, script;
};

// The installed layout is tried first, so an installed kit never falls
// back on the build tree it came from; the build tree's paths serve only
// the driver that sits in that build tree.
Kit find_kit(const fs::path &exe_dir)
{
    fs::path lib = exe_dir.parent_path() / "lib" / "zelkos";
    if (fs::exists(lib / "libc.a"))
        return {lib / "include", lib, lib / "libc.a", lib / "crt0.o", lib / "zelkos.ld"};
    std::error_code ec;
    if (fs::equivalent(exe_dir, ZELKOS_KIT_BUILD_DIR, ec)) {
        fs::path build = ZELKOS_KIT_BUILD_DIR, src = ZELKOS_KIT_SOURCE_DIR;
        return {src / "libc" / "include", build, build / "libc.a", build / "crt0.o", src / "link" / "zelkos.ld"};
    }
    fail("no kit beside " + exe_dir.string() + ": expected " + (lib / "libc.a").string());
}

std::optional<std::string> on_path(const std::string &name)
{
    const char *path = getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        fs::path p = fs::path(dir.empty() ? "." : dir) / name;
        if (access(p.c_str(), X_OK) == 0)
            return p.string();
    }
    return std::nullopt;
}

// The compiler and linker the project was configured with, or the first of
// that name on PATH when the kit has moved to a machine without them.
std::string find_tool(const char *configured, const char *name)
{
    if (access(configured, X_OK) == 0)
        return configured;
    if (auto p = on_path(name))
        return *p;
    fail(std::string("cannot find ") + name + " (looked for " + configured + " and on PATH)");
}

// ---------------------------------------------------------- running tools

std::string quote(const std::string &arg)
{
    if (!arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789-_=+./,:@%") == std::string::npos)
        return arg;
    std::string q = "'";
    for (char c : arg)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

void show(const std::vector<std::string> &cmd)
{
    std::string line;
    for (const auto &a : cmd)
        line += " " + quote(a);
    fprintf(stderr, "%s\n", line.c_str());
}

pid_t spawn(const std::vector<std::string> &cmd, const posix_spawn_file_actions_t *actions)
{
    std::vector<char *> argv;
    for (const auto &a : cmd)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int err = posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), environ);
    if (err != 0)
        fail("cannot run " + cmd[0] + ": " + strerror(err));
    return pid;
}

// The exit status, or 128 and the signal's number for a killed child.
int wait_for(pid_t pid)
{
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            fail(std::string("waitpid: ") + strerror(errno));
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

int run(const std::vector<std::string> &cmd, bool verbose)
{
    if (verbose)
        show(cmd);
    fflush(stdout);
    return wait_for(spawn(cmd, nullptr));
}

// Runs a command with one of its output streams (1 or 2) captured.
struct Captured {
    int status;
    std::string text;
};

Captured capture(const std::vector<std::string> &cmd, int fd)
{
    int fds[2];
    if (pipe(fds) != 0)
        fail(std::string("pipe: ") + strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], fd);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = spawn(cmd, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, size_t(n));
    close(fds[0]);
    return {wait_for(pid), out};
}

// What a command prints on its standard output, without the last newline.
std::string output_of(const std::vector<std::string> &cmd)
{
    std::string out = capture(cmd, 1).text;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// ------------------------------------------------------ the command line

// Response files as the GNU tools read them: whitespace separates, quotes
// and backslashes protect. Build systems fall back on them for long links.
std::vector<std::string> read_response_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot read response file " + path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string cur;
    bool have = false;
    char quote_ch = 0;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            cur += text[++i];
            have = true;
        } else if (quote_ch) {
            if (c == quote_ch)
                quote_ch = 0;
            else
                cur += c;
        } else if (c == '\'' || c == '"') {
            quote_ch = c;
            have = true;
        } else if (isspace(static_cast<unsigned char>(c))) {
            if (have)
                args.push_back(cur);
            cur.clear();
            have = false;
        } else {
            cur += c;
            have = true;
        }
    }
    if (have)
        args.push_back(cur);
    return args;
}

std::vector<std::string> expand_args(int argc, char **argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] == '@' && argv[i][1] != '\0' && fs::exists(argv[i] + 1)) {
            auto more = read_response_file(argv[i] + 1);
            args.insert(args.end(), more.begin(), more.end());
        } else {
            args.push_back(argv[i]);
        }
    }
    return args;
}

bool starts_with(const std::string &s, const char *prefix)
{
    return s.rfind(prefix, 0) == 0;
}

// Compiler options whose value is the next argument; that argument is
// never an input file.
bool takes_value(const std::string &a)
{
    static const char *const names[] = {"-I", "-D", "-U", "-include", "-imacros", "-isystem", "-iquote",
                                        "-idirafter", "-iprefix", "-iwithprefix", "-iwithprefixbefore",
                                        "-isysroot", "--sysroot", "-MF", "-MT", "-MQ", "-Xclang",
                                        "-Xassembler", "-Xpreprocessor", "-mllvm", "-arch"};
    for (const char *n : names)
        if (a == n)
            return true;
    return false;
}

std::string extension(const std::string &path)
{
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    return path.substr(dot);
}

bool is_source(const std::string &path)
{
    static const char *const exts[] = {".c",   ".i",  ".cc", ".cp", ".cxx", ".cpp", ".CPP",
                                       ".c++", ".C",  ".ii", ".s",  ".S",   ".sx"};
    std::string ext = extension(path);
    for (const char *e : exts)
        if (ext == e)
            return true;
    return path == "-";
}

struct Item {
    enum Kind { source, link_input, link_arg } kind;
    std::string text;
    std::string lang;   // the -x in force for a source, if any
};

struct Command {
    bool link = true;
    bool verbose = false;
    bool start_files = true, default_libs = true;
    std::optional<std::string> output;
    std::optional<std::string> script;                 // a user's own -T
    std::vector<std::string> compile;                  // flags for every compile
    std::vector<std::string> passthrough;              // the line for a compile-only run
    std::vector<Item> items;                           // inputs and link arguments, in order
    std::vector<std::string> queries;                  // -print-..., --version and the like
    bool has_input() const
    {
        for (const auto &i : items)
            if (i.kind != Item::link_arg)
                return true;
        return false;
    }
};

bool is_query(const std::string &a)
{
    return starts_with(a, "-print-") || starts_with(a, "--print-") || a == "-dumpmachine" ||
           a == "-dumpversion" || a == "-dumpfullversion" || a == "--version";
}

Command parse(const std::vector<std::string> &args)
{
    Command c;
    std::string lang;
    auto link_arg = [&](const std::string &a) { c.items.push_back({Item::link_arg, a, ""}); };
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size())
                fail("missing argument to " + a);
            return args[++i];
        };
        if (a == "-" || a[0] != '-') {
            bool src = !lang.empty() || is_source(a);
            c.items.push_back({src ? Item::source : Item::link_input, a, lang});
            c.passthrough.push_back(a);
        } else if (a == "-o") {
            c.output = value();
        } else if (starts_with(a, "-o")) {
            c.output = a.substr(2);
        } else if (a == "-x" || (starts_with(a, "-x") && a.size() > 2)) {
            lang = a == "-x" ? value() : a.substr(2);
            if (lang == "none")
                lang.clear();
            c.passthrough.push_back("-x");
            c.passthrough.push_back(lang.empty() ? "none" : lang);
        } else if (a == "-c" || a == "-S" || a == "-E" || a == "-M" || a == "-MM" || a == "-fsyntax-only") {
            c.link = false;
            c.passthrough.push_back(a);
        } else if (a == "-v") {
            c.verbose = true;
        } else if (is_query(a)) {
            c.queries.push_back(a);
        } else if (starts_with(a, "-Wl,")) {
            std::stringstream parts(a.substr(4));
            std::string p;
            while (std::getline(parts, p, ','))
                link_arg(p);
        } else if (a == "-Xlinker") {
            link_arg(value());
        } else if (a == "-L" || a == "-l" || a == "-u" || a == "-e") {
            link_arg(a);
            link_arg(value());
        } else if (starts_with(a, "-L") || starts_with(a, "-l")) {
            link_arg(a);
        } else if (a == "-T") {
            c.script = value();
        } else if (starts_with(a, "-T")) {
            c.script = a.substr(2);
        } else if (a == "-s") {
            link_arg("--strip-all");
        } else if (a == "-nostdlib") {
            c.start_files = c.default_libs = false;
        } else if (a == "-nostartfiles") {
            c.start_files = false;
        } else if (a == "-nodefaultlibs" || a == "-nolibc") {
            c.default_libs = false;
        } else if (a == "-shared" || a == "-r" || a == "-dynamic") {
            fail(a + ": zelkos images are static executables");
        } else if (a == "-static" || a == "-m32" || a == "-no-pie" || a == "-rdynamic" ||
                   a == "-static-libgcc" || a == "-static-libstdc++" || starts_with(a, "-fuse-ld=")) {
            // What these ask for is what every zelkos link is already.
        } else if (a == "-fPIC" || a == "-fpic" || a == "-fPIE" || a == "-fpie") {
            // An image is linked at one fixed address and nothing relocates
            // it: position-independent code would only need a global offset
            // table, which the image layout has no place for. Build systems
            // ask for it for static libraries too.
        } else if (a == "-m64" || a == "-mx32" || a == "-pie" || a == "-static-pie") {
            fail(a + ": zelkos programs are 32-bit static executables");
        } else if (a == "-target" || starts_with(a, "--target=")) {
            std::string t = a == "-target" ? value() : a.substr(9);
            if (t != TARGET)
                fail("the target is always " + std::string(TARGET) + ", not " + t);
        } else {
            c.compile.push_back(a);
            c.passthrough.push_back(a);
            if (takes_value(a)) {
                std::string v = value();
                c.compile.push_back(v);
                c.passthrough.push_back(v);
            }
        }
    }
    return c;
}

// ld.lld's messages name the scratch objects; the user knows the sources.
void replace_all(std::string &text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// What a section the layout refuses to place holds, and what to do instead:
// nothing on zelkos runs constructors or sets up thread-local storage.
const char *orphan_hint(const std::string &linker_messages)
{
    struct Hint {
        const char *section, *text;   // "(" and the section's name or its prefix
    };
    static const Hint hints[] = {
        {"(.init_array", ".init_array holds constructors: of a global or static object whose initialiser is "
                          "not a constant, or of a function marked constructor. Nothing runs them on zelkos. "
                          "Give the object a constexpr constructor, build it on first use (a static inside a "
                          "function), or call an initialisation function from main"},
        {"(.fini_array", ".fini_array holds functions marked destructor. Nothing runs them on zelkos: call "
                          "them before main returns"},
        {"(.ctors", ".ctors holds constructors. Nothing runs them on zelkos: call an initialisation function "
                     "from main"},
        {"(.dtors", ".dtors holds destructors. Nothing runs them on zelkos"},
        {"(.tdata", ".tdata holds thread-local variables. zelkos programs have one thread and no thread-local "
                     "storage: drop _Thread_local/thread_local"},
        {"(.tbss", ".tbss holds thread-local variables. zelkos programs have one thread and no thread-local "
                    "storage: drop _Thread_local/thread_local"},
    };
    std::stringstream lines(linker_messages);
    std::string line;
    while (std::getline(lines, line))
        if (line.find(" is being placed in ") != std::string::npos)
            for (const Hint &h : hints)
                if (line.find(h.section) != std::string::npos)
                    return h.text;
    return nullptr;
}

// ----------------------------------------------------------------- driver

struct Driver {
    bool cxx;
    Kit kit;
    std::string clang, lld, resource_include;

    std::vector<std::string> clang_front(const std::vector<std::string> &user) const
    {
        std::vector<std::string> cmd = {clang};
        if (cxx)
            cmd.push_back("--driver-mode=g++");
        // The ABI of every object must match the runtime's build. Programs
        // are compiled hosted, so that main is the C symbol also in C++ and
        // falling off its end returns 0; -fno-builtin keeps the compiler
        // from calling library functions the program did not call, which
        // the runtime may not have. The runtime's headers come before the
        // compiler's own, and nothing after them, so <stdio.h> is ours and
        // a compiler header's #include_next finds no host header.
        cmd.insert(cmd.end(), {std::string("--target=") + TARGET, "-march=pentium4", "-nostdinc", "-isystem",
                               kit.include.string(), "-isystem", resource_include, "-fno-builtin",
                               "-fno-stack-protector", "-fno-pic", "-fno-pie", "-fno-asynchronous-unwind-tables",
                               "-fno-unwind-tables", "-ffunction-sections", "-fdata-sections"});
        // C++ has no exceptions or RTTI here, whichever name compiles it:
        // zelkos-cc takes .cpp sources too, and C and assembly ignore these.
        // The runtime has the aligned forms of new and delete; without
        // -faligned-allocation a type aligned beyond 4 bytes gets the plain
        // form before C++17, clang's default here, and lands misaligned.
        cmd.insert(cmd.end(), {"-fno-exceptions", "-fno-rtti", "-fno-threadsafe-statics", "-faligned-allocation"});
        cmd.insert(cmd.end(), user.begin(), user.end());
        return cmd;
    }

    // Builds the image: each source to an object in a scratch folder, then
    // one ld.lld run. Sources and objects keep their places on the line.
    int link(const Command &c) const
    {
        std::vector<std::string> cmd = {lld, "-T", c.script ? *c.script : kit.script.string(),
                                        // A section the layout does not place (constructors,
                                        // thread-locals, a section of the program's own) fails
                                        // the link rather than being put in a segment that
                                        // may have the wrong protection.
                                        "--orphan-handling=error", "--build-id=none", "-static", "-nostdlib",
                                        "--gc-sections"};
        if (c.start_files)
            cmd.push_back(kit.crt0.string());
        std::optional<fs::path> scratch;
        std::vector<std::pair<std::string, std::string>> sources;   // object, the source it came from
        int status = 0;
        int n = 0;
        for (const auto &item : c.items) {
            if (item.kind != Item::source) {
                cmd.push_back(item.text);
                continue;
            }
            if (!scratch) {
                std::string tmpl = (fs::temp_directory_path() / "zelkos-cc.XXXXXX").string();
                if (!mkdtemp(tmpl.data()))
                    fail(std::string("cannot make a scratch folder: ") + strerror(errno));
                scratch = tmpl;
            }
            std::string obj = (*scratch / (std::to_string(n++) + "-" + fs::path(item.text).stem().string() + ".o"));
            auto cc = clang_front(c.compile);
            if (!item.lang.empty())
                cc.insert(cc.end(), {"-x", item.lang});
            cc.insert(cc.end(), {"-c", item.text, "-o", obj});
            if (c.verbose)
                cc.push_back("-v");
            if ((status = run(cc, c.verbose)) != 0)
                break;
            cmd.push_back(obj);
            sources.emplace_back(obj, item.text);
        }
        if (status == 0) {
            cmd.push_back("-L" + kit.libdir.string());
            if (c.default_libs)
                cmd.push_back(kit.libc.string());
            cmd.insert(cmd.end(), {"-o", c.output ? *c.output : "a.out"});
            status = link_with_messages(cmd, c.verbose, sources);
        }
        if (scratch) {
            std::error_code ec;
            fs::remove_all(*scratch, ec);
        }
        return status;
    }

    // Runs ld.lld and passes on what it says, with each scratch object
    // named by its source and a note on a section the layout refuses.
    int link_with_messages(const std::vector<std::string> &cmd, bool verbose,
                           const std::vector<std::pair<std::string, std::string>> &sources) const
    {
        if (verbose)
            show(cmd);
        fflush(stdout);
        Captured r = capture(cmd, 2);
        for (const auto &[obj, source] : sources)
            replace_all(r.text, obj, source);
        fputs(r.text.c_str(), stderr);
        if (r.status != 0)
            if (const char *hint = orphan_hint(r.text))
                fprintf(stderr, "%s: note: %s.\n", g_name.c_str(), hint);
        return r.status;
    }

    int compile_only(const Command &c) const
    {
        auto cmd = clang_front(c.passthrough);
        if (c.output)
            cmd.insert(cmd.end(), {"-o", *c.output});
        if (c.verbose)
            cmd.push_back("-v");
        return run(cmd, c.verbose);
    }

    std::string version() const
    {
        return output_of({clang, std::string("--target=") + TARGET, "--version"});
    }

    // "include" is the compiler's own header folder, as for any cc: the
    // place of stdarg.h and the like for builds that pass -nostdinc.
    fs::path find_file(const std::string &name) const
    {
        if (name == "include")
            return resource_include;
        for (const fs::path &dir : {kit.libdir, kit.include, kit.script.parent_path()})
            if (fs::exists(dir / name))
                return dir / name;
        return name;
    }

    // Answers what build systems ask a cc about itself. There is no
    // separate compiler-support library: its routines are in libc.a.
    int answer(std::string q) const
    {
        if (starts_with(q, "--print-"))
            q.erase(0, 1);
        if (q == "-dumpmachine" || q == "-print-target-triple" || q == "-print-effective-triple") {
            printf("%s\n", TARGET);
        } else if (q == "-dumpversion" || q == "-dumpfullversion") {
            printf("%s\n", output_of({clang, "-dumpversion"}).c_str());
        } else if (q == "--version") {
            printf("%s\n", version().c_str());
        } else if (starts_with(q, "-print-file-name=")) {
            printf("%s\n", find_file(q.substr(17)).c_str());
        } else if (q == "-print-libgcc-file-name") {
            printf("%s\n", kit.libc.c_str());
        } else if (starts_with(q, "-print-prog-name=")) {
            std::string prog = q.substr(17);
            if (prog == "ld" || prog == "ld.lld")
                printf("%s\n", lld.c_str());
            else if (prog == "cc" || prog == "clang" || prog == "c++" || prog == "clang++")
                printf("%s\n", clang.c_str());
            else
                printf("%s\n", output_of({clang, q}).c_str());
        } else if (q == "-print-search-dirs") {
            printf("install: %s/\n", kit.libdir.c_str());
            printf("programs: =%s:%s\n", fs::path(clang).parent_path().c_str(), fs::path(lld).parent_path().c_str());
            printf("libraries: =%s\n", kit.libdir.c_str());
        } else if (q == "-print-resource-dir") {
            printf("%s\n", fs::path(resource_include).parent_path().c_str());
        } else if (q == "-print-sysroot") {
            printf("\n");
        } else if (q == "-print-multi-directory" || q == "-print-multi-os-directory") {
            printf(".\n");
        } else if (q == "-print-multi-lib") {
            printf(".;\n");
        } else {
            fail("unknown option " + q);
        }
        return 0;
    }
};

fs::path own_folder()
{
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        fail("cannot find my own location: " + ec.message());
    return exe.parent_path();
}

} // namespace

int main(int argc, char **argv)
{
    std::string name = fs::path(argv[0]).filename().string();
    bool cxx = name.size() >= 2 && name.compare(name.size() - 2, 2, "++") == 0;
    g_name = cxx ? "zelkos-c++" : "zelkos-cc";

    Command c = parse(expand_args(argc, argv));
    Driver d{cxx, find_kit(own_folder()), find_tool(ZELKOS_KIT_CLANG, "clang"), find_tool(ZELKOS_KIT_LLD, "ld.lld"), ""};
    // The configured compiler's resource folder is known; another clang
    // found on PATH is asked for its own.
    fs::path resource = d.clang == ZELKOS_KIT_CLANG ? fs::path(ZELKOS_KIT_CLANG_RESOURCE_DIR)
                                                    : fs::path(output_of({d.clang, "-print-resource-dir"}));
    d.resource_include = (resource / "include").string();

    for (const auto &q : c.queries)
        d.answer(q);
    if (!c.queries.empty())
        return 0;
    if (!c.has_input()) {
        if (c.verbose) {
            printf("%s\n", d.version().c_str());
            return 0;
        }
        // "-Wl,--version" and the like: a question for the linker alone.
        if (!c.items.empty() && c.link) {
            std::vector<std::string> cmd = {d.lld};
            for (const auto &i : c.items)
                cmd.push_back(i.text);
            return run(cmd, false);
        }
        fail("no input files");
    }
    if (!c.link)
        return d.compile_only(c);
    return d.link(c);
}
