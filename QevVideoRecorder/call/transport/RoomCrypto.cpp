/*
 * Makes room codes and derives the room key from one. A code is 12 secure random bytes, each
 * mapped by its low 5 bits into the 32-character alphabet. The key upper-cases the code, hashes
 * it, and expands the hash with HKDF under a fixed salt, so both ends get one key from the code
 * alone.
 */
#include "call/transport/RoomCrypto.h"

#include "call/transport/KeyLabels.h"

#include <QString>

#include <array>
#include <stdexcept>

namespace qev::RoomCrypto {

std::string makeRoomCode() {
    static_assert(kAlphabet.size() == 32, "a 5-bit index is uniform only over 32 characters");
    std::array<uint8_t, kCodeLength> random{};
    // Throws rather than return a code that could be guessed.
    if (!crypto::randomBytes(random)) throw std::runtime_error("secure random source unavailable");
    std::string code;
    code.reserve(kCodeLength);
    // r & 31 keeps 0..31 and each value covers exactly 8 of the 256 bytes. Example: byte 200 gives
    // 8, which is 'J'.
    for (uint8_t r : random) code += kAlphabet[r & 31];
    return code;
}

crypto::Key key(std::string_view code) {
    // Upper-casing lets "abc" and "ABC" give the same key.
    QByteArray upper = QString::fromUtf8(code.data(), qsizetype(code.size())).toUpper().toUtf8();
    auto digest = crypto::sha256({reinterpret_cast<const uint8_t*>(upper.constData()), size_t(upper.size())});
    auto derived = crypto::hkdfSha256(digest, crypto::asBytes(KeyLabels::kRoomKeySalt), {});
    // HKDF with a 32-byte output can't fail once OpenSSL has the KDF; without it nothing works.
    if (!derived) throw std::runtime_error("HKDF-SHA256 unavailable");
    return *derived;
}

}  // namespace qev::RoomCrypto
