#pragma once

#include "call/transport/PortMapper.h"
#include "platform/SerialQueue.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace qev {

// Keeps one port forwarded while a call is hosted directly: maps it at once, maps it again on
// a repeating timer (whether or not the first attempt worked, so a router that comes back is
// used), and deletes the mapping on stop(). The mapping work runs on the queue "qev.portmap".
class PortMapping {
public:
    using OutcomeHandler = std::function<void(PortMapper::Outcome)>;
    static constexpr uint32_t kLifetime = 7200;
    static constexpr std::chrono::seconds kRenewInterval{3600};

    explicit PortMapping(uint16_t port, PortMapper::Environment env = PortMapper::Environment::system(),
                         uint32_t lifetime = kLifetime, std::chrono::nanoseconds renewInterval = kRenewInterval);
    // Stops renewing; does not delete the mapping (stop() does).
    ~PortMapping();

    PortMapping(const PortMapping&) = delete;
    PortMapping& operator=(const PortMapping&) = delete;

    // Maps the port and hands the first outcome to `onFirstOutcome` on the queue; renewals
    // report nothing. Call once.
    void start(OutcomeHandler onFirstOutcome);
    // Stops renewing and deletes the mapping by both methods: waits for the NAT-PMP deletion,
    // leaves the UPnP one running. A mapping still being asked for is not waited for: when it
    // succeeds after this, it is deleted again on the queue and its outcome goes unreported,
    // so a router never keeps a port open for a call that has ended. Any thread but the queue's.
    void stop();
    bool stopped() const { return stopped_.load(); }

    // Drops `mapping` on its own queue, so that whoever lets go of it never waits for an
    // exchange with the router still in flight there (the UPnP one may take a minute).
    static void release(std::shared_ptr<PortMapping> mapping);

private:
    // Queue: asks for the mapping; when stop() came meanwhile, deletes it again.
    PortMapper::Outcome mapOnQueue();

    const uint16_t port_;
    const PortMapper::Environment env_;
    const uint32_t lifetime_;
    const std::chrono::nanoseconds renewInterval_;
    std::atomic<bool> stopped_{false};
    SerialQueue queue_{"qev.portmap"};  // before the timer, which must go first
    QueueTimer renewal_;
};

}  // namespace qev
