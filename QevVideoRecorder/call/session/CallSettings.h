#pragma once

#include <cstdint>
#include <string>

namespace qev {

class UserDefaults;

// The call settings that survive restarts, as kept in the user defaults. A missing value, or
// one of another type, loads as its default; nothing is written when loading.
struct CallSettings {
    static constexpr const char* kDisplayNameKey = "qev.displayName";
    static constexpr const char* kHostPortKey = "qev.hostPort";
    static constexpr const char* kUseRelayKey = "qev.useRelay";
    static constexpr const char* kRelayKey = "qev.relay";
    static constexpr const char* kWaitingRoomKey = "qev.waitingRoom";
    static constexpr const char* kSelfViewKey = "qev.selfView";
    static constexpr const char* kAllowGuestShareKey = "qev.allowGuestShare";
    static constexpr int64_t kDefaultPort = 8443;

    std::string displayName;      // default: the user's full name
    int64_t port = kDefaultPort;  // kept as stored, out-of-range values included: hosting clamps
    bool useRelay = true;
    std::string relayAddress;  // default: the default relay host
    bool waitingRoom = true;
    bool showSelfView = true;
    bool allowGuestShare = false;

    static CallSettings load(const UserDefaults& defaults);

    // The relay address to start with: the stored one unless it is empty or one of the outdated
    // stored forms of the default address, else the default relay host. The stored value stays
    // as it is until the user next sets one.
    static std::string initialRelayAddress(const UserDefaults& defaults);

    // The user's full name as the password database records it (the first field of its comment,
    // "&" standing for the capitalised login name), else the login name.
    static std::string systemFullName();
};

}  // namespace qev
