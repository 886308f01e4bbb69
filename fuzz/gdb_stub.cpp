// The whole debugger stub on an arbitrary byte stream from its peer, over a
// socket pair, driving the command: whatever the packets ask
// (memory and register writes, points, steps, runs, detaching), the stub
// answers and the run ends with an outcome, never a crash or a hang.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>

#include "emu/gdbstub.hpp"
#include "emu/session.hpp"

using namespace zelkos;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The guest may be steered into the file service: give it an empty root.
    static const std::string root = [] {
        char dir[] = "/tmp/fuzz_gdb_stub.XXXXXX";
        if (!mkdtemp(dir))
            abort();
        return std::string(dir);
    }();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        abort();
    // The peer sends everything and hangs up its sending side, and reads
    // every reply so the stub never blocks on a full socket.
    std::thread peer([&] {
        size_t done = 0;
        while (done < size) {
            ssize_t n = send(sv[1], data + done, size - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += size_t(n);
        }
        shutdown(sv[1], SHUT_WR);
        char buf[4096];
        while (recv(sv[1], buf, sizeof buf, 0) > 0) {
        }
    });
    ProcessOptions opt;
    opt.root = root;
    opt.limits.instructions = 20000;
    Process p(cached_image(ZELKOS_BUILD_DIR "/lumbrel"), opt);
    Outcome o = serve_gdb(p, {"lumbrel"}, sv[0]);
    if (o.kind == Outcome::Stopped)
        abort();
    shutdown(sv[0], SHUT_RDWR);
    peer.join();
    close(sv[0]);
    close(sv[1]);
    return 0;
}
