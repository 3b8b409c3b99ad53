#pragma once

#include <poll.h>

#include <atomic>

namespace qev::test {

// Waits until the socket has something to read (true) or `stopping` is set (false), looking
// every 50 ms so that a stand-in server stops promptly.
inline bool readable(int fd, const std::atomic<bool>& stopping) {
    while (!stopping.load()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
}

}  // namespace qev::test
