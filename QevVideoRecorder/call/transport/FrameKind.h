#pragma once

#include <cstdint>
#include <optional>

namespace qev {

// The kind byte of a peer frame.
enum class FrameKind : uint8_t {
    control = 0,    // one ControlMessage as UTF-8 JSON
    video = 1,      // a MediaHeader and one encoded video frame
    audio = 2,      // a MediaHeader and one audio packet
    fileChunk = 3,  // a FileChunk
};

// Nothing for the bytes 4 to 255.
constexpr std::optional<FrameKind> frameKindFrom(uint8_t byte) {
    if (byte > uint8_t(FrameKind::fileChunk)) return std::nullopt;
    return FrameKind(byte);
}

}  // namespace qev
