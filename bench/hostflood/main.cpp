// A host session in this process (direct, on loopback) under three floods from guests made
// here, each followed by a new guest: how long that guest takes to show in the host's
// published roster (the main thread's view, as the panel sees it), and the host's threads and
// descriptors at their most during the flood and after it.
//
//   reoffers: a seated guest offers its own accepted upload again 2,000 times in one go;
//   churn:    eight guests join and leave as fast as the host seats them, for 5 s;
//   knock:    3,000 re-offers, then a guest knocks in the waiting room and is let in.
//
// Ends with "hostflood: reoffers_ms=... churn_ms=... knock_ms=... threads_over=... fds_over=...
// goal=met|missed"; the goal: each new guest shown within 1 s, and the threads and descriptors
// beyond the live seats' under a small constant (16 threads, 32 descriptors).
#include "../EventPump.h"
#include "call/session/HostSession.h"
#include "call/transport/ControlMessage.h"
#include "call/transport/PeerConnection.h"
#include "call/transport/RoomCrypto.h"
#include "platform/Paths.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace qev;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::pumpUntil;

namespace {

const std::string kFolder = "2026-01-01_10-00-00";

size_t entries(const char* folder) {
    size_t count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++count;
    return count;
}
size_t threads() { return entries("/proc/self/task"); }
size_t descriptors() { return entries("/proc/self/fd"); }

// A guest: a connection past the key exchange that says hello and notes what the host says.
struct Guest {
    std::shared_ptr<PeerConnection> peer;
    std::atomic<bool> seated{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> recordStart{false};
    std::atomic<int> wants{0};
};

std::shared_ptr<Guest> join(uint16_t port, const std::string& code, const std::string& name) {
    auto guest = std::make_shared<Guest>();
    guest->peer = PeerConnection::make(PeerConnection::Connection::to("127.0.0.1", port), RoomCrypto::key(code));
    std::weak_ptr<Guest> weak = guest;
    guest->peer->onFrame = [weak, name](FrameKind kind, std::vector<uint8_t> payload) {
        std::shared_ptr<Guest> self = weak.lock();
        if (!self || kind != FrameKind::control) return;
        std::optional<ControlMessage> message = ControlMessage::decode(std::span<const uint8_t>(payload));
        if (!message) return;
        if (const auto* keys = message->as<ControlMessage::KeyExchange>()) {
            self->peer->upgrade(keys->publicKey);
            self->peer->send(ControlMessage(ControlMessage::Hello{name, 1}));
        } else if (message->is<ControlMessage::Welcome>()) {
            self->seated = true;
        } else if (message->is<ControlMessage::RecordStart>()) {
            self->recordStart = true;
        } else if (message->is<ControlMessage::FileWant>()) {
            ++self->wants;
        }
    };
    guest->peer->onClosed = [weak](std::error_code) {
        if (std::shared_ptr<Guest> self = weak.lock()) self->closed = true;
    };
    guest->peer->onRefused = [weak] {
        if (std::shared_ptr<Guest> self = weak.lock()) self->closed = true;
    };
    const auto& own = guest->peer->ephemeralPublicKey();
    guest->peer->start(ControlMessage(ControlMessage::KeyExchange{std::vector<uint8_t>(own.begin(), own.end())}));
    return guest;
}

bool inRoster(const HostSession& host, const std::string& name) {
    for (const ParticipantInfo& info : host.roster())
        if (info.name == name) return true;
    return false;
}

struct Run {
    double newcomerMs = -1;  // none: never shown
    size_t threadsOver = 0;  // beyond the live seats' own, at the most
    size_t fdsOver = 0;
};

// Per live seat: a connection and a decoder on the host, each a thread and a few descriptors,
// and this end's connection (a thread and its descriptors).
constexpr size_t kThreadsPerSeat = 3;
constexpr size_t kFdsPerSeat = 12;

struct Sampler {
    size_t threadsBase = threads(), fdsBase = descriptors();
    size_t threadsOver = 0, fdsOver = 0;
    void sample(size_t liveSeats) {
        const size_t t = threads(), f = descriptors();
        const size_t tAllowed = threadsBase + kThreadsPerSeat * liveSeats;
        const size_t fAllowed = fdsBase + kFdsPerSeat * liveSeats;
        threadsOver = std::max(threadsOver, t > tAllowed ? t - tAllowed : 0);
        fdsOver = std::max(fdsOver, f > fAllowed ? f - fAllowed : 0);
    }
};

// The new guest after a flood: from its connecting to its name in the host's roster.
double newcomer(HostSession& host, bool knocks) {
    const auto start = Clock::now();
    auto guest = join(host.port(), host.roomCode(), "Newcomer");
    if (knocks) {
        if (!pumpUntil([&] { return !host.waiting().empty(); }, 300s)) return -1;
        host.admit(host.waiting().front().id);
    }
    if (!pumpUntil([&] { return inRoster(host, "Newcomer"); }, 300s)) return -1;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    guest->peer->close();
    return ms;
}

Run reoffers(const std::filesystem::path& recordings, int count, bool knock) {
    HostSession::Options options;
    options.localName = "Host";
    options.port = 0;
    options.waitingRoom = false;
    options.recordingsRoot = recordings;
    auto host = std::make_shared<HostSession>(options);
    host->start();
    Sampler sampler;
    auto flooder = join(host->port(), host->roomCode(), "Flooder");
    pumpUntil([&] { return flooder->seated.load() && inRoster(*host, "Flooder"); }, 30s);
    host->broadcastRecordStart(kFolder);
    pumpUntil([&] { return flooder->recordStart.load(); }, 30s);
    const ControlMessage offer(ControlMessage::FileOffer{QUuid::createUuid(), "camera.mov", 1'000'000, kFolder});
    flooder->peer->send(offer);
    pumpUntil([&] { return flooder->wants.load() > 0; }, 30s);
    if (knock) host->setWaitingRoom(true);
    sampler.sample(1);
    for (int i = 0; i < count; ++i) flooder->peer->send(offer);
    Run run;
    run.newcomerMs = newcomer(*host, knock);
    sampler.sample(2);
    pumpUntil([&] { return flooder->closed.load(); }, 5s);
    std::printf("  the flooder had %d answers and was %s\n", flooder->wants.load(),
                flooder->closed ? "let go" : "kept");
    flooder->peer->close();
    host->close();
    run.threadsOver = sampler.threadsOver;
    run.fdsOver = sampler.fdsOver;
    return run;
}

Run churn(std::chrono::seconds forTime) {
    HostSession::Options options;
    options.localName = "Host";
    options.port = 0;
    options.waitingRoom = false;
    auto host = std::make_shared<HostSession>(options);
    host->start();
    pumpUntil([] { return false; }, 100ms);
    Sampler sampler;
    constexpr size_t kSeats = HostSession::kMaxConnections;
    std::vector<std::shared_ptr<Guest>> seats(kSeats);
    size_t joins = 0;
    const auto end = Clock::now() + forTime;
    while (Clock::now() < end) {
        for (auto& seat : seats) {
            if (seat) {
                seat->peer->close();
                seat.reset();
            }
            // The host counts the one that left until it has seen it go.
            pumpUntil([&] { return host->connectionCount() < kSeats; }, 10s);
            seat = join(host->port(), host->roomCode(), "Guest " + std::to_string(joins++));
            pumpUntil([&] { return seat->seated.load() || seat->closed.load(); }, 10s);
            sampler.sample(kSeats);
        }
    }
    for (auto& seat : seats) seat->peer->close();
    seats.clear();
    pumpUntil([&] { return host->connectionCount() == 0; }, 30s);
    Run run;
    run.newcomerMs = newcomer(*host, false);
    pumpUntil([] { return false; }, 500ms);
    sampler.sample(0);
    std::printf("  %zu guests joined and left\n", joins);
    host->close();
    run.threadsOver = sampler.threadsOver;
    run.fdsOver = sampler.fdsOver;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    Paths::setApplicationSupport(std::filesystem::path(home.path().toStdString()) / "support");
    const std::filesystem::path root = home.path().toStdString();

    std::printf("reoffers: 2,000 re-offers, then a guest joins\n");
    const Run a = reoffers(root / "a", 2'000, false);
    std::printf("churn: 8 guests joining and leaving for 5 s, then a guest joins\n");
    const Run b = churn(5s);
    std::printf("knock: 3,000 re-offers, then a guest knocks and is let in\n");
    const Run c = reoffers(root / "c", 3'000, true);

    const auto shown = [](double ms) { return ms >= 0 ? std::to_string(int(ms)) : std::string("never"); };
    std::printf("new guest in the roster: %s ms, %s ms, %s ms\n", shown(a.newcomerMs).c_str(),
                shown(b.newcomerMs).c_str(), shown(c.newcomerMs).c_str());
    const size_t threadsOver = std::max({a.threadsOver, b.threadsOver, c.threadsOver});
    const size_t fdsOver = std::max({a.fdsOver, b.fdsOver, c.fdsOver});
    std::printf("beyond the live seats at the most: %zu threads, %zu descriptors\n", threadsOver, fdsOver);
    const auto within = [](double ms) { return ms >= 0 && ms < 1000; };
    const bool met =
        within(a.newcomerMs) && within(b.newcomerMs) && within(c.newcomerMs) && threadsOver <= 16 && fdsOver <= 32;
    std::printf("hostflood: reoffers_ms=%s churn_ms=%s knock_ms=%s threads_over=%zu fds_over=%zu cores=%u goal=%s\n",
                shown(a.newcomerMs).c_str(), shown(b.newcomerMs).c_str(), shown(c.newcomerMs).c_str(), threadsOver,
                fdsOver, std::thread::hardware_concurrency(), met ? "met" : "missed");
    return 0;
}
