#include "call/transport/PortMapping.h"

namespace qev {

PortMapping::PortMapping(uint16_t port, PortMapper::Environment env, uint32_t lifetime,
                         std::chrono::nanoseconds renewInterval)
    : port_(port), env_(std::move(env)), lifetime_(lifetime), renewInterval_(renewInterval), renewal_(queue_, [this] {
          PortMapper::map(port_, lifetime_, env_);
      }) {}

PortMapping::~PortMapping() { renewal_.cancel(); }

void PortMapping::start(OutcomeHandler onFirstOutcome) {
    queue_.async([this, onFirstOutcome = std::move(onFirstOutcome)] {
        auto outcome = PortMapper::map(port_, lifetime_, env_);
        if (onFirstOutcome) onFirstOutcome(std::move(outcome));
    });
    renewal_.schedule(renewInterval_, renewInterval_);
}

void PortMapping::stop() {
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
