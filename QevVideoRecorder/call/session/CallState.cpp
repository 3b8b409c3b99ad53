#include "CallState.h"

#include "platform/Published.h"
#include "platform/UserDefaults.h"

#include <pwd.h>
#include <unistd.h>

namespace qev {

CallState::CallState(std::shared_ptr<UserDefaults> defaults, QObject* parent)
    : QObject(parent), defaults_(defaults ? std::move(defaults) : std::make_shared<UserDefaults>()) {
    displayName_ = defaults_->stringValue("qev.displayName").value_or(systemFullName());
    // Kept as stored, out-of-range values included: hosting clamps the port it listens on.
    port_ = defaults_->integerValue("qev.hostPort").value_or(port_);
    useRelay_ = defaults_->boolValue("qev.useRelay").value_or(true);
    relayAddress_ = defaults_->stringValue("qev.relay").value_or("");
    waitingRoom_ = defaults_->boolValue("qev.waitingRoom").value_or(true);
    showSelfView_ = defaults_->boolValue("qev.selfView").value_or(true);
    allowGuestShare_ = defaults_->boolValue("qev.allowGuestShare").value_or(false);
}

std::string CallState::systemFullName() {
    if (const passwd* user = getpwuid(getuid())) {
        std::string gecos = user->pw_gecos ? user->pw_gecos : "";
        std::string full = gecos.substr(0, gecos.find(','));
        if (!full.empty()) return full;
        if (user->pw_name) return user->pw_name;
    }
    return {};
}

void CallState::setDisplayName(std::string name) {
    publish(this, displayName_, std::move(name), &CallState::displayNameChanged);
    defaults_->set("qev.displayName", displayName_);
}

void CallState::setPort(int64_t port) {
    publish(this, port_, port, &CallState::portChanged);
    defaults_->set("qev.hostPort", port);
}

void CallState::setError(std::optional<std::string> text) {
    publish(this, error_, std::move(text), &CallState::errorChanged);
}

void CallState::setUseRelay(bool value) {
    publish(this, useRelay_, value, &CallState::useRelayChanged);
    defaults_->set("qev.useRelay", value);
}

void CallState::setRelayAddress(std::string address) {
    publish(this, relayAddress_, std::move(address), &CallState::relayAddressChanged);
    defaults_->set("qev.relay", relayAddress_);
}

void CallState::setWaitingRoom(bool value) {
    publish(this, waitingRoom_, value, &CallState::waitingRoomChanged);
    defaults_->set("qev.waitingRoom", value);
}

void CallState::setShowSelfView(bool value) {
    publish(this, showSelfView_, value, &CallState::showSelfViewChanged);
    defaults_->set("qev.selfView", value);
}

void CallState::setAllowGuestShare(bool value) {
    publish(this, allowGuestShare_, value, &CallState::allowGuestShareChanged);
    defaults_->set("qev.allowGuestShare", value);
}

void CallState::setSession(Role role, std::shared_ptr<CallSession> session) {
    if (!session) role = Role::none;
    emit willChange();
    session_.store(std::move(session));
    role_.store(role);
    emit sessionChanged();
    emit roleChanged();
}

PixelBufferRef CallState::blankFrame() const {
    std::lock_guard lock(blankMutex_);
    return blankFrame_;
}

void CallState::setBlankFrame(PixelBufferRef frame) {
    std::lock_guard lock(blankMutex_);
    blankFrame_ = std::move(frame);
}

}  // namespace qev
