#pragma once

#include "platform/MediaHeader.h"

#include <QUuid>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qev {

// The payload of a video or audio frame: the 9-byte header (timestamp as the big-endian bit
// pattern of an IEEE-754 double, then the flags byte) followed by the media bytes up to the
// end of the frame.
namespace MediaPayload {

inline constexpr size_t kHeaderSize = 9;

std::array<uint8_t, kHeaderSize> encode(const MediaHeader& header);
// Header and media in one buffer of the final size, ready for PeerConnection::send.
std::vector<uint8_t> make(const MediaHeader& header, std::span<const uint8_t> media);

struct Decoded {
    MediaHeader header;
    std::span<const uint8_t> media;  // a view into the payload given to decode; may be empty
};
// Nothing for a payload shorter than the header.
std::optional<Decoded> decode(std::span<const uint8_t> payload);

}  // namespace MediaPayload

// One piece of a file that a guest uploads: the file's id (16 bytes in the order of its
// string form), the byte offset (signed 64-bit, big-endian), then the bytes to the end.
struct FileChunk {
    static constexpr size_t kHeaderSize = 24;

    QUuid id;
    int64_t offset = 0;
    std::vector<uint8_t> bytes;

    // The whole payload, built in one buffer of 24 + bytes.size().
    std::vector<uint8_t> encode() const;
    // Nothing for fewer than 24 bytes; the chunk's bytes are copied out of the payload.
    static std::optional<FileChunk> decode(std::span<const uint8_t> payload);

    friend bool operator==(const FileChunk&, const FileChunk&) = default;
};

}  // namespace qev
