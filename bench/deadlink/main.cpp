// A host session and a guest session in this process (direct, on loopback), seated, with a
// forwarder between them that at one moment stops forwarding and holds both sockets open: the
// link dies without a reset, as when a route goes. With the program's own ping interval and
// silence limit: how long from that moment until the guest shows the loss (its published
// status, as the panel sees it), and until the host's roster no longer lists the guest.
//
// Ends with "deadlink: guest_lost_s=... host_dropped_s=... ping_s=... limit_s=... cores=...
// goal=met|missed"; the goal: the guest shows the loss within 20 s, in every round.
#include "../EventPump.h"
#include "call/session/CutProxy.h"
#include "call/session/GuestSession.h"
#include "call/session/HostSession.h"
#include "platform/Paths.h"

#include <QCoreApplication>
#include <QTemporaryDir>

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
using bench::pumpUntil;

namespace {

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
    test::CutProxy proxy("127.0.0.1", host->port());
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
