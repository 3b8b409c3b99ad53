#pragma once

#include "call/session/GuestSession.h"
#include "call/session/HostSession.h"
#include "call/transport/PeerTestSupport.h"
#include "support/LoopbackRelay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qev::test {

// A TCP forwarder on 127.0.0.1 between a guest and the host, so a test can cut a live link
// under both ends (cut() closes every forwarded pair) and let the next dial through again.
// With `upBytesPerSecond`, what the guest sends goes on at that rate and little more waits in
// the system on the way, as on a slow uplink.
class CutProxy {
public:
    CutProxy(std::string targetHost, uint16_t targetPort, int64_t upBytesPerSecond = 0);
    ~CutProxy();
    uint16_t port() const { return port_; }
    void cut();
    // Every pair forwarded so far dies without a word: both sockets stay open and what comes
    // on them is read and thrown away, as on a link whose route went. Later dials go through.
    void stall();
    // Later dials go to `targetPort` instead (the host came back elsewhere).
    void retarget(uint16_t targetPort) { targetPort_.store(targetPort); }
    size_t accepted() const { return accepted_.load(); }

private:
    void acceptLoop();
    void pump(int from, int to, int64_t bytesPerSecond, std::shared_ptr<std::atomic<bool>> stalled);
    std::string targetHost_;
    std::atomic<uint16_t> targetPort_;
    int64_t upBytesPerSecond_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> accepted_{0};
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::shared_ptr<std::atomic<bool>>> stalls_;  // one a pair
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

enum class Route { direct, relay };
std::string routeName(Route route);

// A host session on loopback with its guests, both ends in this process; direct or through
// the loopback relay. Everything is closed on the main thread when the rig goes.
class SessionRig {
public:
    explicit SessionRig(Route route) : route_(route) {}
    ~SessionRig();

    // Starts the host (port chosen by the system) and waits until it can take guests.
    std::shared_ptr<HostSession> startHost(HostSession::Options options);
    HostSession& host() { return *host_; }
    // The invitation a guest would open; through `proxy` when given (direct calls).
    Invite invite(const CutProxy* proxy = nullptr) const;
    // A guest that starts joining at once; `prepare` sets it up before it dials.
    std::shared_ptr<GuestSession> join(const std::string& name, const CutProxy* proxy = nullptr,
                                       const std::function<void(GuestSession&)>& prepare = {});
    // Waits until the guest is in the call.
    bool waitSeated(GuestSession& guest);
    Route route() const { return route_; }
    LoopbackRelay* relay() { return relay_.get(); }

private:
    Route route_;
    std::unique_ptr<LoopbackRelay> relay_;
    std::shared_ptr<HostSession> host_;
    std::vector<std::shared_ptr<GuestSession>> guests_;
};

// The roster's names in order.
std::vector<std::string> names(const std::vector<ParticipantInfo>& roster);
// Whether the session's roster comes to read `expected` (names in order). Waited for, with
// events taken meanwhile: a session publishes its roster at its interval, so a change the
// guests have already heard of may not show in the host's own roster yet.
::testing::AssertionResult rosterReads(const CallSessionBase& session, const std::vector<std::string>& expected);

}  // namespace qev::test
