/*
 * Encodes and decodes the length-prefixed sealed frames of the peer stream. build writes the
 * header and then seals the payload straight into the same buffer, which may be a spent vector
 * whose memory is reused. Reader gathers received bytes in one of two ways: append copies them in,
 * or prepare hands out space to read into and commit sizes it. next then cuts frames one at a time
 * from the read offset pos_. The consumed prefix is erased only by compact at the next append or
 * prepare, or all at once when next finds everything consumed.
 */
#include "call/transport/FrameCodec.h"

#include <cstring>

namespace qev::FrameCodec {

std::optional<std::vector<uint8_t>> build(crypto::ChaChaPoly& cipher, const crypto::Key& key, FrameKind kind,
                                          std::span<const uint8_t> payload, std::vector<uint8_t> reuse) {
    const size_t boxSize = payload.size() + crypto::kSealOverhead;
    // The length field can't express more; the reader refuses far less anyway.
    if (boxSize + 1 > UINT32_MAX) return std::nullopt;
    std::vector<uint8_t> frame = std::move(reuse);
    frame.resize(kHeaderSize + boxSize);
    // For example, a 100-byte payload gives a 128-byte box and a length of 129, written as 00 00
    // 00 81.
    const uint32_t length = uint32_t(boxSize + 1);
    frame[0] = uint8_t(length >> 24);
    frame[1] = uint8_t(length >> 16);
    frame[2] = uint8_t(length >> 8);
    frame[3] = uint8_t(length);
    frame[4] = uint8_t(kind);
    // The box starts after the 5-byte header and is exactly boxSize bytes long, the size seal
    // demands.
    if (!cipher.seal(key, payload, std::span<uint8_t>(frame).subspan(kHeaderSize))) return std::nullopt;
    return frame;
}

void Reader::compact() {
    if (pos_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(pos_));
        pos_ = 0;
    }
}

void Reader::append(std::span<const uint8_t> bytes) {
    compact();
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Grows the buffer by n without zeroing the new bytes, because of NoInit, and records n so commit
// can trim whatever the read didn't fill. Any later resize invalidates the returned span.
std::span<uint8_t> Reader::prepare(size_t n) {
    compact();
    const size_t used = buffer_.size();
    buffer_.resize(used + n);
    prepared_ = n;
    return {buffer_.data() + used, n};
}

void Reader::commit(size_t n) {
    // For example, with 40 bytes held, prepare(1024) grows the buffer to 1064 and commit(300)
    // trims it to 340. An n above prepared_ is capped, so commit never grows the buffer.
    buffer_.resize(buffer_.size() - prepared_ + std::min(n, prepared_));
    prepared_ = 0;
}

void Reader::release() {
    // Swapping with an empty vector frees the memory, which clear() would keep.
    decltype(buffer_)().swap(buffer_);
    pos_ = 0;
    prepared_ = 0;
}

// The header is read without being consumed, so needMore, tooLarge and a zero length leave pos_
// where it was. Once a complete frame with a nonzero length is present, its bytes are consumed
// whatever the outcome, so badKind and decryptFailed skip exactly that one frame. The fallback key
// is tried only after the main key fails.
Reader::Result Reader::next(crypto::ChaChaPoly& cipher, const crypto::Key& key, const crypto::Key* fallback) {
    Result r;
    const size_t avail = buffer_.size() - pos_;
    if (avail < kHeaderSize) return r;
    const uint8_t* p = buffer_.data() + pos_;
    const uint32_t length = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
    r.length = length;
    if (length > kMaxLength) {
        r.type = Result::Type::tooLarge;
        return r;
    }
    // A zero length leaves no room for the kind byte: it is as malformed as a short box, and the
    // stream can't be trusted past it.
    if (length == 0) {
        r.type = Result::Type::decryptFailed;
        return r;
    }
    // A frame takes length + 4 bytes, because the length counts the kind byte and the box but not
    // itself. For example, a length of 129 needs 133 buffered bytes.
    if (avail < size_t(length) + kLengthSize) return r;
    const uint8_t kindByte = p[4];
    // With a valid kind, a length below 29 gives a box shorter than 28 bytes, which open rejects,
    // so the result is decryptFailed.
    std::span<const uint8_t> box(p + kHeaderSize, length - 1);
    pos_ += size_t(length) + kLengthSize;
    auto kind = frameKindFrom(kindByte);
    r.kindByte = kindByte;
    if (!kind) {
        r.type = Result::Type::badKind;
    } else if (auto plain = cipher.open(key, box)) {
        r.type = Result::Type::frame;
        r.kind = *kind;
        r.payload = std::move(*plain);
    } else if (auto other = fallback ? cipher.open(*fallback, box) : std::nullopt) {
        r.type = Result::Type::frame;
        r.kind = *kind;
        r.openedWithFallback = true;
        r.payload = std::move(*other);
    } else {
        r.type = Result::Type::decryptFailed;
    }
    // Fully consumed: drop the bytes now rather than moving nothing on the next append.
    if (pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
    }
    return r;
}

}  // namespace qev::FrameCodec
