#include "call/transport/PortMapping.h"

namespace qev {

PortMapping::PortMapping(uint16_t port, PortMapper::Environment env, uint32_t lifetime,
                         std::chrono::nanoseconds renewInterval)
    : port_(port), env_(std::move(env)), lifetime_(lifetime), renewInterval_(renewInterval), renewal_(queue_, [this] {
          mapOnQueue();
      }) {}

PortMapping::~PortMapping() { renewal_.cancel(); }

PortMapper::Outcome PortMapping::mapOnQueue() {
    PortMapper::Outcome outcome = PortMapper::map(port_, lifetime_, env_);
    // stop() may have deleted the mapping while this request was on its way: the router
    // then holds a mapping nobody will renew or delete, so it goes at once.
    if (stopped_.load() && outcome.mapped) PortMapper::unmap(port_, env_);
    return outcome;
}

void PortMapping::start(OutcomeHandler onFirstOutcome) {
    queue_.async([this, onFirstOutcome = std::move(onFirstOutcome)] {
        if (stopped_.load()) return;
        PortMapper::Outcome outcome = mapOnQueue();
        if (!stopped_.load() && onFirstOutcome) onFirstOutcome(std::move(outcome));
    });
    renewal_.schedule(renewInterval_, renewInterval_);
}

void PortMapping::stop() {
    stopped_.store(true);
    renewal_.cancel();
    PortMapper::unmap(port_, env_);
}

void PortMapping::release(std::shared_ptr<PortMapping> mapping) {
    if (!mapping) return;
    // The queue's task holds a reference until it has run, after everything queued before it:
    // the last reference then usually goes on the queue itself, which retires its own thread.
    std::shared_ptr<PortMapping> keep = mapping;
    keep->queue_.async([mapping = std::move(mapping)] {});
    keep.reset();
}

}  // namespace qev
