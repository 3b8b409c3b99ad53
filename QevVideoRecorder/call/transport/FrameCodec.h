#pragma once

#include "call/transport/Crypto.h"
#include "call/transport/FrameKind.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The byte form of a peer frame on the TCP stream:
//   length L (4 bytes, big-endian) = 1 + sealed box length
//   kind byte
//   sealed box: 12-byte nonce, ciphertext (as long as the payload), 16-byte Poly1305 tag
// The kind byte is outside the seal. Frames follow each other with nothing between them.
namespace qev::FrameCodec {

// The largest length field a reader accepts (a payload of at most 8,388,579 bytes).
inline constexpr uint32_t kMaxLength = 8'388'608;
inline constexpr size_t kLengthSize = 4;
// Length field + kind byte.
inline constexpr size_t kHeaderSize = 5;

// Seals `payload` under `key` and returns the whole frame, built in one buffer of its final
// size; nothing when sealing fails. The length limit is the caller's to keep. `reuse`, when
// given, is a spent frame whose memory may serve again (saves fresh pages at media rates).
std::optional<std::vector<uint8_t>> build(crypto::ChaChaPoly& cipher, const crypto::Key& key, FrameKind kind,
                                          std::span<const uint8_t> payload, std::vector<uint8_t> reuse = {});

// Cuts frames from a received byte stream. Holds the bytes not yet cut, compacting them once
// per append, so it never keeps more than one unfinished frame beyond what was parsed.
class Reader {
public:
    struct Result {
        enum class Type {
            needMore,       // no complete frame buffered
            frame,          // `kind` and `payload` hold an opened frame
            badKind,        // a frame with a kind byte above 3 was skipped; `kindByte` holds it
            tooLarge,       // the length field is above kMaxLength; nothing was consumed
            decryptFailed,  // the box was too short or not authentic; `length` is the length field
        };
        Type type = Type::needMore;
        FrameKind kind = FrameKind::control;
        uint8_t kindByte = 0;
        uint32_t length = 0;
        bool openedWithFallback = false;  // `frame`: it was the fallback key that opened it
        std::vector<uint8_t> payload;
    };

    void append(std::span<const uint8_t> bytes);
    // Room for up to `n` more bytes at the end, to read into directly; commit() then says how
    // many arrived. Nothing else may touch the reader in between.
    std::span<uint8_t> prepare(size_t n);
    void commit(size_t n);
    // Cuts the next frame and opens it with `key`, or, when that fails and `fallback` is
    // given, with `fallback`.
    Result next(crypto::ChaChaPoly& cipher, const crypto::Key& key, const crypto::Key* fallback = nullptr);
    // Bytes held and not yet cut.
    size_t buffered() const { return buffer_.size() - pos_; }
    // The memory held for them.
    size_t capacity() const { return buffer_.capacity(); }
    // Drops everything held and frees its memory. Not between prepare() and commit().
    void release();

private:
    // Leaves new bytes uninitialised: every byte is written by a read before it is used.
    struct NoInit : std::allocator<uint8_t> {
        template <typename U>
        struct rebind {
            using other = NoInit;
        };
        using std::allocator<uint8_t>::allocator;
        void construct(uint8_t* p) noexcept { (void)p; }
        void construct(uint8_t* p, uint8_t v) noexcept { *p = v; }
    };
    void compact();
    std::vector<uint8_t, NoInit> buffer_;
    size_t pos_ = 0;
    size_t prepared_ = 0;  // bytes at the end handed out by prepare() and not yet committed
};

}  // namespace qev::FrameCodec
