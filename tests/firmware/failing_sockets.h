#pragma once

// Stands in for the transfers' socket call while it lives: the first call
// gets its socket, later ones fail with the given errno for as long as
// `failing` is set, as when the rest of the program (or the system) took the
// descriptors meanwhile. Counts every call.

#include "firmware/tftp_transfer.h"

#include <atomic>
#include <cerrno>

#include <sys/socket.h>

class FailingSockets final
{
public:
    explicit FailingSockets(int err)
    {
        error = err;
        calls = 0;
        failing = true;
        TftpTransfer::socket_call = call;
    }
    ~FailingSockets() { TftpTransfer::socket_call = ::socket; }
    FailingSockets(const FailingSockets &) = delete;
    FailingSockets &operator=(const FailingSockets &) = delete;

    static inline std::atomic<int> calls{0};
    static inline std::atomic<bool> failing{false};

private:
    static inline std::atomic<int> error{0};
    static int call(int domain, int type, int protocol)
    {
        if (calls++ > 0 && failing) {
            errno = error;
            return -1;
        }
        return ::socket(domain, type, protocol);
    }
};
