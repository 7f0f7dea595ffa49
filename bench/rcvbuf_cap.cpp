// LD_PRELOAD shim of the scale benchmark (bench/scale_bench.sh); not a test.
//
// Caps every SO_RCVBUF request at what an unprivileged program gets on a stock
// machine, net.core.rmem_max = 212,992 bytes (or RCVBUF_CAP bytes), whatever
// this machine's own limit is; SO_RCVBUFFORCE is capped the same way. The
// kernel then grants twice the capped value, as it would on a stock machine.

#include <dlfcn.h>
#include <sys/socket.h>

#include <cstdlib>

namespace
{

using setsockopt_fn = int (*)(int, int, int, const void *, socklen_t);

int cap()
{
    static const int value = [] {
        const char *env = std::getenv("RCVBUF_CAP");
        const int v = env ? std::atoi(env) : 0;
        return v > 0 ? v : 212992;
    }();
    return value;
}

} // namespace

extern "C" int setsockopt(int fd, int level, int name, const void *value, socklen_t len)
{
    static const auto next = reinterpret_cast<setsockopt_fn>(dlsym(RTLD_NEXT, "setsockopt"));
    if (level == SOL_SOCKET && (name == SO_RCVBUF || name == SO_RCVBUFFORCE) && value && len >= sizeof(int)) {
        int v = *static_cast<const int *>(value);
        if (v > cap())
            v = cap();
        return next(fd, level, SO_RCVBUF, &v, sizeof v);
    }
    return next(fd, level, name, value, len);
}
