#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qev::test {

// A relay server on loopback that speaks the relay's line protocol: "HOST <room>" registers a
// control channel (answered "OK", or "ERR taken"), "JOIN <room>" announces the guest to that
// channel as "GUEST <token>" (or "ERR noroom"), "ACCEPT <token>" answers "OK" to both ends and
// then pipes bytes both ways unchanged. "PING" lines on a control channel are counted.
// Blocking sockets, one thread per connection; everything stops with the object.
class LoopbackRelay {
public:
    // Listens on `address`; port 0 lets the system choose.
    explicit LoopbackRelay(const std::string& address = "127.0.0.1", uint16_t port = 0);
    ~LoopbackRelay();

    LoopbackRelay(const LoopbackRelay&) = delete;
    LoopbackRelay& operator=(const LoopbackRelay&) = delete;

    uint16_t port() const { return port_; }

    enum class Scripted {
        reply,          // write the bytes, then keep the connection open and silent
        replyAndClose,  // write the bytes, then close
        silent,         // accept and never answer
    };
    // The next request line beginning with `prefix` is answered with `bytes` (as they are; add
    // the line feed yourself) instead of the protocol's answer.
    void script(const std::string& prefix, std::string bytes, Scripted mode = Scripted::reply);

    // The next request line beginning with `prefix` is recorded and then left unanswered until
    // release(); it is answered by the protocol afterwards. So a test can act while a dial is
    // still waiting for its reply.
    void hold(const std::string& prefix);
    void release();
    // Whether a request is held now.
    bool holding() const;

    // Whether a host's control channel is registered under `room`.
    bool hasRoom(const std::string& room) const;

    // With this set, the guest's "OK" is held until the host side's first bytes have come
    // and then written together with them in one send, as a relay may deliver them.
    void setCoalesceGuestReply(bool on) { coalesce_ = on; }

    // Every request line received, in order, without its line feed.
    std::vector<std::string> requests() const;
    size_t pings() const { return pings_.load(); }
    // Connections accepted so far.
    size_t connections() const { return connections_.load(); }
    // Ends every control channel from the relay's side.
    void dropControlChannels();
    // Cuts every guest-to-host pipe from the relay's side (both ends see the stream end).
    void dropPipes();

private:
    struct Script {
        std::string prefix;
        std::string bytes;
        Scripted mode;
    };
    void acceptLoop();
    void serve(int fd);
    void control(int fd, const std::string& room);
    void pipe(int from, int to);
    void track(int fd);

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> coalesce_{false};
    std::atomic<size_t> pings_{0};
    std::atomic<size_t> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<Script> scripts_;
    std::string holdPrefix_;
    bool holding_ = false;
    bool released_ = false;
    std::condition_variable releasedChanged_;
    std::map<std::string, int> rooms_;    // room -> control fd
    std::map<std::string, int> waiting_;  // token -> guest fd
    std::vector<int> fds_;
    std::vector<int> pipes_;  // both ends of every pipe set up so far
    std::vector<std::thread> threads_;
    int nextToken_ = 1;
    std::thread acceptor_;
};

}  // namespace qev::test
