#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qev::h264 {

// NAL unit types the call codec handles by name.
enum NalType : uint8_t {
    kSliceIdr = 5,
    kSei = 6,
    kSps = 7,
    kPps = 8,
    kAccessUnitDelimiter = 9,
};

inline uint8_t nalType(std::span<const uint8_t> nal) { return nal.empty() ? 0 : uint8_t(nal[0] & 0x1f); }

// Splits an Annex B byte stream (start codes 00 00 01 / 00 00 00 01) into its NAL units,
// without start codes and without the zero bytes that pad a unit before the next start code.
std::vector<std::span<const uint8_t>> splitAnnexB(std::span<const uint8_t> stream);

// Appends `nal` preceded by its length as a 4-byte big-endian integer.
void appendLengthPrefixed(std::vector<uint8_t>& out, std::span<const uint8_t> nal);

// Splits a frame of 4-byte big-endian length-prefixed NAL units. Returns false (and leaves
// `units` unspecified) when any length is zero, runs past the bytes present, or bytes are
// left over that do not make a whole unit: frames come from peers and are checked whole.
bool splitLengthPrefixed(std::span<const uint8_t> frame, std::vector<std::span<const uint8_t>>& units);

// What the call codec needs from a sequence parameter set: the picture size after cropping.
struct SpsInfo {
    int width = 0;
    int height = 0;
};

// Reads a sequence parameter set NAL unit (with its header byte) far enough to know the
// picture size. None when it is not an SPS, is cut short, or holds values out of range.
std::optional<SpsInfo> parseSps(std::span<const uint8_t> nal);

// Checks the start of a picture parameter set NAL unit: its own and its SPS's identifiers.
bool checkPps(std::span<const uint8_t> nal);

}  // namespace qev::h264
