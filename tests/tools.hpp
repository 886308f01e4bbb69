// zelkos-run and zelkos-meta run as child processes, the way a user or a
// script meets them: status or signal, both output streams, and what the
// child cost (peak memory, CPU time).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zt {

inline std::string run_tool_path() { return ZELKOS_BUILD_DIR "/zelkos-run"; }
inline std::string meta_tool_path() { return ZELKOS_BUILD_DIR "/zelkos-meta"; }

struct ToolRun {
    int status = -1;         // exit status, or -1 when killed by a signal
    int signal = 0;          // the signal that ended it
    bool hung = false;       // still running at the deadline, then killed
    std::string out, err;
    long maxrss_kib = 0;
    double cpu_s = 0;
};

inline std::string slurp(const std::filesystem::path &p)
{
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Runs argv with standard input from /dev/null. As root, `unprivileged`
// runs the child as nobody, so that file permissions apply to it. With
// `stdout_to`, standard output goes to that file (opened for writing only)
// and is not collected.
inline ToolRun run_tool(const std::vector<std::string> &argv, bool unprivileged = false,
                        std::chrono::milliseconds deadline = std::chrono::seconds(10),
                        const std::string &stdout_to = "")
{
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("zelkos-tool-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path out = dir / "out", err = dir / "err";
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int o = stdout_to.empty() ? open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                                  : open(stdout_to.c_str(), O_WRONLY);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        if (unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(120);
        std::vector<char *> a;
        for (auto &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    ToolRun r;
    int st = 0;
    rusage ru{};
    auto until = std::chrono::steady_clock::now() + deadline;
    while (wait4(pid, &st, WNOHANG, &ru) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            r.hung = true;
            kill(pid, SIGKILL);
            wait4(pid, &st, 0, &ru);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        r.signal = WTERMSIG(st);
    r.maxrss_kib = ru.ru_maxrss;
    r.cpu_s = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.out = slurp(out);
    r.err = slurp(err);
    fs::remove_all(dir);
    return r;
}

} // namespace zt
