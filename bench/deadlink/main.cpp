// A host session and a guest session in this process (direct, on loopback), seated, with a
// forwarder between them that at one moment stops forwarding and holds both sockets open: the
// link dies without a reset, as when a route goes. With the program's own ping interval and
// silence limit: how long from that moment until the guest shows the loss (its published
// status, as the panel sees it), and until the host's roster no longer lists the guest.
//
// Ends with "deadlink: guest_lost_s=... host_dropped_s=... ping_s=... limit_s=... cores=...
// goal=met|missed"; the goal: the guest shows the loss within 20 s, in every round.
#include "call/session/GuestSession.h"
#include "call/session/HostSession.h"
#include "platform/Paths.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace qev;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Forwards one TCP connection at a time to `target` on 127.0.0.1 until stall(), after which it
// reads and drops what comes and tells neither end anything.
class StallProxy {
public:
    explicit StallProxy(uint16_t target) : target_(target) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~StallProxy() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : pumps_) t.join();
        for (int fd : fds_) ::close(fd);
        ::close(listener_);
    }
    uint16_t port() const { return port_; }
    void stall() { stalled_.store(true); }

private:
    void acceptLoop() {
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in target{};
            target.sin_family = AF_INET;
            target.sin_port = htons(target_);
            target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            std::lock_guard lock(mutex_);
            fds_.push_back(client);
            fds_.push_back(server);
            pumps_.emplace_back([this, client, server] { pump(client, server); });
            pumps_.emplace_back([this, client, server] { pump(server, client); });
        }
    }
    void pump(int from, int to) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            if (stalled_.load()) continue;
            if (::send(to, buffer, size_t(n), MSG_NOSIGNAL) != n) break;
        }
        if (!stalled_.load()) ::shutdown(to, SHUT_RDWR);
    }
    uint16_t target_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stalled_{false};
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> pumps_;
    std::thread acceptor_;
};

struct Round {
    double guestLost = -1;  // seconds; none: never
    double hostDropped = -1;
};

Round round() {
    HostSession::Options options;
    options.localName = "Host";
    options.port = 0;
    options.waitingRoom = false;
    auto host = std::make_shared<HostSession>(options);
    host->start();
    StallProxy proxy(host->port());
    auto guest = std::make_shared<GuestSession>("Guest", Invite{"127.0.0.1", proxy.port(), host->roomCode(), false});
    guest->connect();
    Round result;
    if (!pumpUntil([&] { return guest->connected() && host->roster().size() == 2; }, 30s)) return result;
    // Shown once the status the panel reads says so.
    bool lost = false;
    QObject::connect(guest.get(), &CallSessionBase::statusChanged, [&] {
        if (guest->status().starts_with("Связь потеряна")) lost = true;
    });
    const auto start = Clock::now();
    proxy.stall();
    const auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    pumpUntil(
        [&] {
            if (lost && result.guestLost < 0) result.guestLost = seconds();
            if (host->roster().size() == 1 && result.hostDropped < 0) result.hostDropped = seconds();
            return result.guestLost >= 0 && result.hostDropped >= 0;
        },
        120s);
    guest->close();
    host->close();
    pumpUntil([] { return false; }, 100ms);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    Paths::setApplicationSupport(std::filesystem::path(home.path().toStdString()) / "support");
    int rounds = 3;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));

    const LinkTimings timings;
    std::vector<Round> all;
    for (int i = 0; i < rounds; ++i) {
        all.push_back(round());
        std::printf("round %d: guest shows the loss after %.2f s, host drops the seat after %.2f s\n", i + 1,
                    all.back().guestLost, all.back().hostDropped);
    }
    const auto worst = [&](double Round::*field) {
        double most = 0;
        for (const Round& r : all) most = (r.*field < 0) ? 1e9 : std::max(most, r.*field);
        return most;
    };
    const double guestLost = worst(&Round::guestLost), hostDropped = worst(&Round::hostDropped);
    const bool met = guestLost < 20;
    std::printf("deadlink: guest_lost_s=%.2f host_dropped_s=%.2f ping_s=%.1f limit_s=%.1f rounds=%d cores=%u goal=%s\n",
                guestLost, hostDropped, std::chrono::duration<double>(timings.pingInterval).count(),
                std::chrono::duration<double>(timings.silenceLimit).count(), rounds,
                std::thread::hardware_concurrency(), met ? "met" : "missed");
    return 0;
}
