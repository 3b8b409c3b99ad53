#include "CallState.h"

#include "platform/UserDefaults.h"

#include <pwd.h>
#include <unistd.h>

namespace qev {

CallState::CallState(std::shared_ptr<UserDefaults> defaults)
    : defaults_(defaults ? std::move(defaults) : std::make_shared<UserDefaults>()) {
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
    displayName_ = std::move(name);
    defaults_->set("qev.displayName", displayName_);
}

void CallState::setPort(int64_t port) {
    port_ = port;
    defaults_->set("qev.hostPort", port);
}

void CallState::setError(std::optional<std::string> text) { error_ = std::move(text); }

void CallState::setUseRelay(bool value) {
    useRelay_ = value;
    defaults_->set("qev.useRelay", value);
}

void CallState::setRelayAddress(std::string address) {
    relayAddress_ = std::move(address);
    defaults_->set("qev.relay", relayAddress_);
}

void CallState::setWaitingRoom(bool value) {
    waitingRoom_ = value;
    defaults_->set("qev.waitingRoom", value);
}

void CallState::setShowSelfView(bool value) {
    showSelfView_ = value;
    defaults_->set("qev.selfView", value);
}

void CallState::setAllowGuestShare(bool value) {
    allowGuestShare_ = value;
    defaults_->set("qev.allowGuestShare", value);
}

void CallState::setSession(Role role, std::shared_ptr<CallSession> session) {
    if (!session) role = Role::none;
    session_.store(std::move(session));
    role_.store(role);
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
