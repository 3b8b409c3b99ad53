/*
 * Wraps OpenSSL's EVP interface for the call transport's primitives: secure random bytes, SHA-256,
 * HMAC, constant-time comparison, HKDF, ChaCha20-Poly1305 sealing and X25519 key agreement.
 * ChaChaPoly keeps one encrypt context, one decrypt context and a fetched cipher in its private
 * Ctx, and reinitialises them with the key and nonce on every seal or open. Its nonces come from a
 * pool of random bytes refilled 256 nonces at a time. X25519PrivateKey owns an EVP_PKEY through
 * Pkey and caches the raw public key at construction, so publicKey() never calls OpenSSL.
 */
#include "call/transport/Crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <stdexcept>

namespace qev::crypto {

namespace {
// OpenSSL frees its state in an exit handler of its own unless told not to. A connection's
// thread can still be finishing its last frame while the process exits: after that cleanup it
// would seal with freed state, and its per-thread random generator would never be freed. The
// system takes everything back at exit anyway. This must come before any other OpenSSL call,
// hence a static initializer.
[[maybe_unused]] const bool kOpenSslKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}  // namespace

// An empty span succeeds without calling OpenSSL. RAND_bytes takes an int count, so a span over
// INT_MAX bytes is refused rather than truncated.
bool randomBytes(std::span<uint8_t> out) {
    if (out.empty()) return true;
    if (out.size() > size_t(INT_MAX)) return false;
    return RAND_bytes(out.data(), int(out.size())) == 1;
}

// A SHA-256 digest is 32 bytes, exactly the size of Key, so it fills the zero-initialised digest
// completely.
Key sha256(std::span<const uint8_t> data) {
    Key digest{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
    return digest;
}

// Builds a fresh HMAC context on each call. The fetched MAC is freed as soon as the context
// exists, because the context holds its own reference. A failed fetch or allocation returns the
// zeroed output, like any other failure.
Key hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    Key out{};
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return out;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    if (!ctx) return out;
    // The array is writable because OSSL_PARAM_construct_utf8_string takes a non-const char*; a
    // size of 0 lets OpenSSL measure the string itself.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    size_t length = 0;
    // A failure leaves the zero output, which never matches a real code.
    if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1 || EVP_MAC_update(ctx, data.data(), data.size()) != 1 ||
        EVP_MAC_final(ctx, out.data(), &length, out.size()) != 1 || length != out.size())
        out.fill(0);
    EVP_MAC_CTX_free(ctx);
    return out;
}

// A size mismatch returns false at once, so only the contents of equal-size spans go through
// CRYPTO_memcmp. Two empty spans compare equal.
bool equalBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Runs HKDF in OpenSSL's default extract-then-expand mode with SHA-256, asking EVP_KDF_derive for
// Key's 32 bytes. Any fetch, allocation or derive failure gives nothing rather than a key.
std::optional<Key> hkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view info) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) return std::nullopt;
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    if (!ctx) return std::nullopt;
    // OpenSSL takes the inputs as non-const pointers but only reads them.
    char digest[] = "SHA256";
    // Four parameters plus the end marker fill the array exactly.
    OSSL_PARAM params[5];
    size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size());
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
    params[n++] = OSSL_PARAM_construct_end();
    Key out{};
    bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    // The context is freed before the result is checked, so it is released on both paths.
    EVP_KDF_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return out;
}

// This is a view, not a copy: the span stays valid only as long as text's storage does.
std::span<const uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// ---------------------------------------------------------------------------------------

struct ChaChaPoly::Ctx {
    // Nonces are drawn from the secure source in batches: one call per frame costs more than
    // sealing a small frame.
    static constexpr size_t kPoolNonces = 256;
    // 256 nonces of 12 bytes each, so every refill draws 3072 bytes.
    std::array<uint8_t, kNonceSize * kPoolNonces> pool{};
    // Starts out marked as used up, so the first nextNonce call fills the pool before handing
    // anything out.
    size_t poolUsed = pool.size();

    // Copies out the next 12 pool bytes. When a refill fails, poolUsed stays at the end, so none
    // of the failed batch is used and the refill is retried on the next call.
    bool nextNonce(uint8_t* out) {
        if (poolUsed == pool.size()) {
            if (!randomBytes(pool)) return false;
            poolUsed = 0;
        }
        std::memcpy(out, pool.data() + poolUsed, kNonceSize);
        // Never hand out the same bytes twice.
        std::memset(pool.data() + poolUsed, 0, kNonceSize);
        poolUsed += kNonceSize;
        return true;
    }

    // Created once per instance and reused by every seal or open. Any of the three may be null if
    // OpenSSL fails; seal and open check for that.
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    ~Ctx() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
        EVP_CIPHER_free(cipher);
    }
};

// The contexts are allocated up front. A moved-from instance has a null ctx_, which seal and open
// refuse.
ChaChaPoly::ChaChaPoly() : ctx_(std::make_unique<Ctx>()) {}
ChaChaPoly::~ChaChaPoly() = default;
ChaChaPoly::ChaChaPoly(ChaChaPoly&&) noexcept = default;
ChaChaPoly& ChaChaPoly::operator=(ChaChaPoly&&) noexcept = default;

namespace {
// EVP_*Update take an int length; large payloads go through in slices.
constexpr size_t kSlice = size_t(1) << 30;
}  // namespace

// The nonce is written straight into the first 12 bytes of box and used from there as the IV. For
// example, a 100-byte plaintext needs a 128-byte box: the nonce at 0..11, the ciphertext at
// 12..111 and the tag at 112..127.
bool ChaChaPoly::seal(const Key& key, std::span<const uint8_t> plaintext, std::span<uint8_t> box) {
    if (!ctx_ || !ctx_->enc || !ctx_->cipher || box.size() != plaintext.size() + kSealOverhead) return false;
    uint8_t* nonce = box.data();
    if (!ctx_->nextNonce(nonce)) return false;
    EVP_CIPHER_CTX* c = ctx_->enc;
    // Passing the cipher, key and nonce reinitialises the context, so nothing carries over from
    // the previous message.
    if (EVP_EncryptInit_ex2(c, ctx_->cipher, key.data(), nonce, nullptr) != 1) return false;
    uint8_t* out = box.data() + kNonceSize;
    size_t done = 0;
    while (done < plaintext.size()) {
        // Each update is at most 2^30 bytes, so the int length can't overflow. ChaCha20 is a
        // stream cipher, so len equals chunk.
        size_t chunk = std::min(kSlice, plaintext.size() - done);
        int len = 0;
        if (EVP_EncryptUpdate(c, out + done, &len, plaintext.data() + done, int(chunk)) != 1) return false;
        done += size_t(len);
    }
    int finalLen = 0;
    // A stream cipher writes nothing more at final, but this call completes the Poly1305
    // computation.
    if (EVP_EncryptFinal_ex(c, out + done, &finalLen) != 1) return false;
    // The tag lands right after the ciphertext, in the box's last 16 bytes.
    return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), out + plaintext.size()) == 1;
}

// Splits the box the way seal built it: the first 12 bytes are the nonce and the next box.size() -
// 28 bytes are ciphertext. For example, a 128-byte box holds 100 ciphertext bytes followed by the
// tag at offset 112. The tag is set before decrypting and checked only at final, so plaintext
// written by the updates is dropped when final fails.
std::optional<Bytes> ChaChaPoly::open(const Key& key, std::span<const uint8_t> box) {
    if (!ctx_ || !ctx_->dec || !ctx_->cipher || box.size() < kSealOverhead) return std::nullopt;
    EVP_CIPHER_CTX* c = ctx_->dec;
    const uint8_t* nonce = box.data();
    size_t n = box.size() - kSealOverhead;
    const uint8_t* ct = box.data() + kNonceSize;
    const uint8_t* tag = ct + n;
    if (EVP_DecryptInit_ex2(c, ctx_->cipher, key.data(), nonce, nullptr) != 1) return std::nullopt;
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), const_cast<uint8_t*>(tag)) != 1)
        return std::nullopt;
    Bytes plain(n);
    size_t done = 0;
    while (done < n) {
        size_t chunk = std::min(kSlice, n - done);
        int len = 0;
        if (EVP_DecryptUpdate(c, plain.data() + done, &len, ct + done, int(chunk)) != 1) return std::nullopt;
        done += size_t(len);
    }
    int finalLen = 0;
    if (EVP_DecryptFinal_ex(c, plain.data() + done, &finalLen) != 1) return std::nullopt;
    return plain;
}

// ---------------------------------------------------------------------------------------

struct X25519PrivateKey::Pkey {
    // Owns the EVP_PKEY; EVP_PKEY_free accepts null, so a Pkey whose key was never set is
    // destroyed without harm.
    EVP_PKEY* key = nullptr;
    ~Pkey() { EVP_PKEY_free(key); }
};

// Both creation paths arrive here with a non-null key. The 32-byte raw public key is read once and
// cached; if it can't be read, or its length differs, the constructor throws.
X25519PrivateKey::X25519PrivateKey(std::unique_ptr<Pkey> pkey) : pkey_(std::move(pkey)) {
    size_t len = publicKey_.size();
    if (EVP_PKEY_get_raw_public_key(pkey_->key, publicKey_.data(), &len) != 1 || len != publicKey_.size())
        throw std::runtime_error("X25519 public key unavailable");
}

// The lambda generates the key before delegating, so a failed keygen throws before the private
// constructor reads pkey_->key.
X25519PrivateKey::X25519PrivateKey()
    : X25519PrivateKey([] {
          auto p = std::make_unique<Pkey>();
          p->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
          if (!p->key) throw std::runtime_error("X25519 key generation failed");
          return p;
      }()) {}

// OpenSSL judges the raw bytes; anything it rejects gives nothing instead of a throw. The
// delegated constructor can still throw if the public key can't be read.
std::optional<X25519PrivateKey> X25519PrivateKey::fromRaw(std::span<const uint8_t> raw) {
    auto p = std::make_unique<Pkey>();
    p->key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size());
    if (!p->key) return std::nullopt;
    return X25519PrivateKey(std::move(p));
}

X25519PrivateKey::~X25519PrivateKey() = default;
X25519PrivateKey::X25519PrivateKey(X25519PrivateKey&&) noexcept = default;
X25519PrivateKey& X25519PrivateKey::operator=(X25519PrivateKey&&) noexcept = default;

// The peer's bytes become a temporary key object for a single derivation, and both it and the
// context are freed on every path. A failed step, or a secret that isn't 32 bytes, leaves result
// empty.
std::optional<Key> X25519PrivateKey::sharedSecret(std::span<const uint8_t> peerPublicKey) const {
    // A null pkey_ means a moved-from key.
    if (peerPublicKey.size() != 32 || !pkey_) return std::nullopt;
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size());
    if (!peer) return std::nullopt;
    std::optional<Key> result;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey_->key, nullptr);
    Key secret{};
    size_t len = secret.size();
    if (ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
        EVP_PKEY_derive(ctx, secret.data(), &len) == 1 && len == secret.size())
        result = secret;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    return result;
}

}  // namespace qev::crypto
