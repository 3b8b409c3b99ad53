#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// Thin wrappers over OpenSSL 3 (EVP) for the primitives of the call transport.
namespace qev::crypto {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 32>;

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
// Nonce + tag: the smallest sealed box, that of an empty payload.
inline constexpr size_t kSealOverhead = kNonceSize + kTagSize;

// Fills `out` from the system's cryptographically secure source; false when it can't.
bool randomBytes(std::span<uint8_t> out);

Key sha256(std::span<const uint8_t> data);

// HMAC-SHA256 (RFC 2104) of `data` under `key`.
Key hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
// Whether two byte strings are equal, in a time that doesn't depend on where they differ.
bool equalBytes(std::span<const uint8_t> a, std::span<const uint8_t> b);

// HKDF-SHA256 (RFC 5869) with a 32-byte output.
std::optional<Key> hkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view info);

std::span<const uint8_t> asBytes(std::string_view text);

// ChaCha20-Poly1305 (RFC 8439) without associated data. One instance keeps its OpenSSL
// context between calls; it is not thread-safe.
class ChaChaPoly {
public:
    ChaChaPoly();
    ~ChaChaPoly();
    ChaChaPoly(ChaChaPoly&&) noexcept;
    ChaChaPoly& operator=(ChaChaPoly&&) noexcept;

    // Writes the combined box (nonce, ciphertext, tag) of `plaintext` into `box`, which must be
    // exactly plaintext.size() + kSealOverhead bytes, with a fresh random nonce.
    bool seal(const Key& key, std::span<const uint8_t> plaintext, std::span<uint8_t> box);
    // Opens a combined box; nothing when it is shorter than kSealOverhead or not authentic.
    std::optional<Bytes> open(const Key& key, std::span<const uint8_t> box);

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// An X25519 key-agreement private key.
class X25519PrivateKey {
public:
    // A new key from the secure random source. Throws std::runtime_error when OpenSSL can't make one.
    X25519PrivateKey();
    // A key with the given raw private bytes (known-answer tests); nothing when OpenSSL refuses it.
    static std::optional<X25519PrivateKey> fromRaw(std::span<const uint8_t> raw);
    ~X25519PrivateKey();
    X25519PrivateKey(X25519PrivateKey&&) noexcept;
    X25519PrivateKey& operator=(X25519PrivateKey&&) noexcept;

    const Key& publicKey() const { return publicKey_; }
    // The RFC 7748 shared secret with a peer's raw public key; nothing when the argument isn't
    // 32 bytes or the agreement fails (for a low-order point the secret would be all zero).
    std::optional<Key> sharedSecret(std::span<const uint8_t> peerPublicKey) const;

private:
    struct Pkey;
    explicit X25519PrivateKey(std::unique_ptr<Pkey> pkey);
    std::unique_ptr<Pkey> pkey_;
    Key publicKey_{};
};

}  // namespace qev::crypto
