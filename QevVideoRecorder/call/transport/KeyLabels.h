#pragma once

#include <string_view>

namespace qev {

// Fixed ASCII labels fed to the key derivations. Every instance of the product must use the
// same bytes, or peers can no longer open each other's frames: never change them.
namespace KeyLabels {

// HKDF salt of the room key derived from a room code.
inline constexpr std::string_view kRoomKeySalt = "qev-room-key-salt-v1";
// HKDF info of the session key that replaces the room key after the X25519 exchange.
inline constexpr std::string_view kSessionKeyInfo = "qev-session";

static_assert(kRoomKeySalt.size() == 20);
static_assert(kSessionKeyInfo.size() == 11);

}  // namespace KeyLabels

}  // namespace qev
