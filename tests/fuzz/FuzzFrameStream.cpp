// The frame stream of a peer connection, arriving in reads of any size. Two kinds of input:
// raw bytes (junk, forged lengths and kinds), and records that are sealed into real frames
// under the room key, the session key or a stranger's key, to check what the reader opens
// against the rule of a connection after its upgrade (the room key is tried as well until a
// frame opens with the session key).
#include "FuzzCheck.h"

#include "call/transport/Crypto.h"
#include "call/transport/FrameCodec.h"
#include "call/transport/RoomCrypto.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

using namespace qev;
using Result = FrameCodec::Reader::Result;

namespace {

struct Keys {
    crypto::Key room = RoomCrypto::key("ABCDEFGHJKLM");
    crypto::Key session = crypto::sha256(crypto::asBytes("a session key"));
    crypto::Key stranger = RoomCrypto::key("ZZZZZZZZZZZZ");
};

const Keys& keys() {
    static const Keys k;
    return k;
}

struct Expected {
    Result::Type type;
    uint8_t kind = 0;
    bool fallback = false;
    std::vector<uint8_t> payload;
};

// Feeds `stream` in pieces whose sizes `seed` picks and collects what the reader gives, with the
// room key as fallback until a frame opens with the session key.
std::vector<Result> readAll(std::span<const uint8_t> stream, uint8_t seed, bool withFallback) {
    crypto::ChaChaPoly cipher;
    FrameCodec::Reader reader;
    std::vector<Result> out;
    bool fallback = withFallback;
    size_t at = 0, read = 0;
    while (at < stream.size()) {
        const size_t n = std::min(stream.size() - at, size_t(1) + size_t(seed) * (read * 31 + 17) % 1500);
        reader.append(stream.subspan(at, n));
        at += n;
        ++read;
        for (;;) {
            auto r = reader.next(cipher, keys().session, fallback ? &keys().room : nullptr);
            if (r.type == Result::Type::needMore) break;
            if (r.type == Result::Type::frame && !r.openedWithFallback) fallback = false;
            const bool fatal = r.type == Result::Type::tooLarge || r.type == Result::Type::decryptFailed;
            out.push_back(std::move(r));
            if (fatal) return out;
        }
        // Never more held than one unfinished frame.
        QEV_FUZZ_CHECK(reader.buffered() <= FrameCodec::kMaxLength + FrameCodec::kLengthSize);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t mode = data[0], seed = data[1];
    const std::span<const uint8_t> rest(data + 2, size - 2);
    if (!(mode & 1)) {
        auto results = readAll(rest, seed, mode & 2);
        for (const auto& r : results) {
            if (r.type == Result::Type::frame) QEV_FUZZ_CHECK(r.payload.size() + 29 == r.length);
        }
        return 0;
    }

    // Records: kind byte, key byte (0 room, 1 session, 2 stranger), payload length, payload.
    crypto::ChaChaPoly cipher;
    std::vector<uint8_t> stream;
    std::vector<Expected> expected;
    bool fallback = true, ended = false;
    size_t at = 0;
    while (at + 3 <= rest.size()) {
        const uint8_t kind = rest[at], keyChoice = rest[at + 1] % 3;
        const size_t length = std::min<size_t>(rest[at + 2], rest.size() - at - 3);
        const auto payload = rest.subspan(at + 3, length);
        at += 3 + length;
        const crypto::Key& key = keyChoice == 0 ? keys().room : keyChoice == 1 ? keys().session : keys().stranger;
        auto frame = FrameCodec::build(cipher, key, FrameKind::control, payload);
        QEV_FUZZ_CHECK(frame);
        (*frame)[4] = kind;
        stream.insert(stream.end(), frame->begin(), frame->end());
        if (ended) continue;
        if (kind > 3) {
            expected.push_back({Result::Type::badKind, kind, false, {}});
        } else if (keyChoice == 1 || (keyChoice == 0 && fallback)) {
            expected.push_back({Result::Type::frame, kind, keyChoice == 0, {payload.begin(), payload.end()}});
            if (keyChoice == 1) fallback = false;
        } else {
            expected.push_back({Result::Type::decryptFailed, kind, false, {}});
            ended = true;
        }
    }
    const auto results = readAll(stream, seed, true);
    QEV_FUZZ_CHECK(results.size() == expected.size());
    for (size_t i = 0; i < results.size(); ++i) {
        QEV_FUZZ_CHECK(results[i].type == expected[i].type);
        if (expected[i].type == Result::Type::frame) {
            QEV_FUZZ_CHECK(uint8_t(results[i].kind) == expected[i].kind);
            QEV_FUZZ_CHECK(results[i].openedWithFallback == expected[i].fallback);
            QEV_FUZZ_CHECK(results[i].payload == expected[i].payload);
        } else if (expected[i].type == Result::Type::badKind) {
            QEV_FUZZ_CHECK(results[i].kindByte == expected[i].kind);
        }
    }
    return 0;
}
