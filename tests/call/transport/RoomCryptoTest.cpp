#include "call/transport/Crypto.h"
#include "call/transport/KeyLabels.h"
#include "call/transport/PeerConnection.h"
#include "call/transport/RoomCrypto.h"

#include <gtest/gtest.h>

#include <set>

namespace crypto = qev::crypto;
namespace RoomCrypto = qev::RoomCrypto;

namespace {
std::vector<uint8_t> hex(std::string_view text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}
crypto::Key key32(std::string_view text) {
    auto b = hex(text);
    crypto::Key k{};
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}
}  // namespace

// The labels and derivations are shared by every instance: these vectors were computed
// independently (Python's hashlib and the cryptography package) and must never change.
TEST(RoomCrypto, KeysMatchPinnedVectors) {
    EXPECT_EQ(qev::KeyLabels::kRoomKeySalt, "qev-room-key-salt-v1");
    EXPECT_EQ(qev::KeyLabels::kSessionKeyInfo, "qev-session");
    const auto expected = key32("fc72d8c04230029b2bf45ac6f25fe737d4ad92ec74df4e34edc44fd853c0753f");
    EXPECT_EQ(RoomCrypto::key("ABCDEFGHJKLM"), expected);
    EXPECT_EQ(RoomCrypto::key("abcdefghjklm"), expected);
    EXPECT_EQ(RoomCrypto::key("AbCdEfGhJkLm"), expected);
    // Unicode upper-casing before hashing.
    EXPECT_EQ(RoomCrypto::key("приветabcdef"),
              key32("3d2f13632b273bd052c4ec26d9cb47186b03979f07ee4a6332e2b810e7c630e1"));
    EXPECT_NE(RoomCrypto::key("ABCDEFGHJKLN"), expected);
}

TEST(RoomCrypto, SessionKeyMatchesPinnedVector) {
    // RFC 7748 section 6.1: Alice's private key and Bob's public key.
    auto alice =
        crypto::X25519PrivateKey::fromRaw(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->publicKey(), key32("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    auto secret = alice->sharedSecret(hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    ASSERT_TRUE(secret);
    EXPECT_EQ(*secret, key32("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
    auto session = qev::PeerConnection::sessionKey(*secret, RoomCrypto::key("ABCDEFGHJKLM"));
    ASSERT_TRUE(session);
    EXPECT_EQ(*session, key32("98338dbb0a14df99198f1fa434998676b43086502b259e3c15063fc26e569f0c"));

    // Not a key: wrong length, or a low-order point whose secret would be all zero.
    EXPECT_FALSE(alice->sharedSecret(hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b")));
    EXPECT_FALSE(alice->sharedSecret(std::vector<uint8_t>(32, 0)));
}

TEST(RoomCrypto, SealedBoxHasTheCombinedForm) {
    // Nonce, ciphertext, tag: computed independently with the same key and nonce.
    crypto::Key key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i);
    auto box = hex("0700000040414243444546471889070277330dadfcc93d560f1e22cef1e34e00aef04ee34f25d2737da7858821");
    crypto::ChaChaPoly cipher;
    auto plain = cipher.open(key, box);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "Qev frame payload");
    box[20] ^= 1;
    EXPECT_FALSE(cipher.open(key, box));
    EXPECT_FALSE(cipher.open(key, std::vector<uint8_t>(27, 0)));

    // Fresh nonces: the same payload never seals to the same bytes.
    std::vector<uint8_t> a(5 + crypto::kSealOverhead), b(a.size());
    std::vector<uint8_t> msg = {1, 2, 3, 4, 5};
    ASSERT_TRUE(cipher.seal(key, msg, a));
    ASSERT_TRUE(cipher.seal(key, msg, b));
    EXPECT_NE(a, b);
    EXPECT_EQ(cipher.open(key, a), msg);
    EXPECT_EQ(cipher.open(key, b), msg);
}

TEST(RoomCrypto, RoomCodesUseTheAlphabet) {
    std::set<std::string> codes;
    std::set<char> seen;
    for (int i = 0; i < 2000; ++i) {
        auto code = RoomCrypto::makeRoomCode();
        ASSERT_EQ(code.size(), 12u);
        for (char c : code) {
            ASSERT_NE(RoomCrypto::kAlphabet.find(c), std::string_view::npos) << code;
            seen.insert(c);
        }
        codes.insert(code);
    }
    EXPECT_EQ(codes.size(), 2000u);
    EXPECT_EQ(seen.size(), 32u) << "24,000 draws reach every character";
}
