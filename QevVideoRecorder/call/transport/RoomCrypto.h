#pragma once

#include "call/transport/Crypto.h"

#include <string>
#include <string_view>

namespace qev::RoomCrypto {

// The 32 characters of a room code: upper-case letters without I and O, digits without 0 and 1.
inline constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr size_t kCodeLength = 12;

// Twelve characters of the alphabet from the secure random source.
std::string makeRoomCode();

// The room key both ends derive from the code alone: HKDF-SHA256 over the SHA-256 of the
// upper-cased code's UTF-8 bytes, with the fixed room-key salt and no info.
crypto::Key key(std::string_view code);

}  // namespace qev::RoomCrypto
