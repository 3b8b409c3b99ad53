#pragma once

#include <cstdint>

namespace qev {

// The header in front of a call media frame's payload. The call codecs set and read these
// two fields; the byte form on the wire belongs to the call transport.
struct MediaHeader {
    static constexpr uint8_t kKeyFrame = 0x01;  // bit 0: an H.264 key frame; all other bits 0

    double timestamp = 0;  // seconds
    uint8_t flags = 0;

    bool isKeyFrame() const { return (flags & kKeyFrame) != 0; }
    friend bool operator==(const MediaHeader&, const MediaHeader&) = default;
};

}  // namespace qev
