/*
 * Converts H.264 NAL units between Annex B start-code framing and 4-byte length-prefixed framing,
 * and reads just enough of parameter sets to check them. The split functions return spans into the
 * caller's bytes, so those bytes must outlive the result. parseSps and checkPps strip
 * emulation-prevention bytes through BitReader, then reject any unit whose fields run short or
 * fall outside fixed bounds, so values from peers cannot drive long loops or huge sizes.
 */
#include "H264Units.h"

namespace qev::h264 {

std::vector<std::span<const uint8_t>> splitAnnexB(std::span<const uint8_t> s) {
    std::vector<std::span<const uint8_t>> units;
    const size_t n = s.size();
    // Position just after each start code.
    auto nextStart = [&](size_t from) -> size_t {
        // `i + 2 < n` keeps all three compared bytes in range; a stream with no start code yields
        // n, so the result is empty.
        for (size_t i = from; i + 2 < n; ++i) {
            if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i + 3;
        }
        return n;
    };
    size_t begin = nextStart(0);
    while (begin < n) {
        size_t next = nextStart(begin);
        // The last unit runs to the end. Otherwise it stops at the 00 00 01 of the next start
        // code, and the trim below drops the extra leading 00 of a four-byte start code.
        size_t end = next == n ? n : next - 3;
        while (end > begin && s[end - 1] == 0) --end;
        // Two start codes back to back, or a unit of only zeros, give nothing.
        if (end > begin) units.push_back(s.subspan(begin, end - begin));
        begin = next;
    }
    return units;
}

void appendLengthPrefixed(std::vector<uint8_t>& out, std::span<const uint8_t> nal) {
    const auto len = uint32_t(nal.size());
    // High byte first: a 300-byte unit gets the prefix 00 00 01 2C.
    out.push_back(uint8_t(len >> 24));
    out.push_back(uint8_t(len >> 16));
    out.push_back(uint8_t(len >> 8));
    out.push_back(uint8_t(len));
    out.insert(out.end(), nal.begin(), nal.end());
}

bool splitLengthPrefixed(std::span<const uint8_t> frame, std::vector<std::span<const uint8_t>>& units) {
    units.clear();
    size_t pos = 0;
    while (pos < frame.size()) {
        // Fewer than four bytes left cannot hold a length, so leftover bytes fail the whole frame.
        if (frame.size() - pos < 4) return false;
        const uint64_t len = (uint64_t(frame[pos]) << 24) | (uint64_t(frame[pos + 1]) << 16) |
                             (uint64_t(frame[pos + 2]) << 8) | uint64_t(frame[pos + 3]);
        pos += 4;
        // The length is compared with the bytes left after the prefix, in 64 bits, so a huge value
        // cannot push pos past the end.
        if (len == 0 || len > frame.size() - pos) return false;
        units.push_back(frame.subspan(pos, size_t(len)));
        pos += size_t(len);
    }
    // An empty frame yields no units and counts as a failure.
    return !units.empty();
}

namespace {

// Reads bits from a NAL unit's payload with the emulation-prevention bytes removed. Every
// read past the end marks the reader failed and yields 0.
class BitReader {
public:
    explicit BitReader(std::span<const uint8_t> payload) {
        rbsp_.reserve(payload.size());
        int zeros = 0;
        for (uint8_t b : payload) {
            // A 03 after two zeros is dropped and the zero count restarts: 00 00 03 00 reads as 00
            // 00 00.
            if (zeros >= 2 && b == 3) {
                zeros = 0;
                continue;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            rbsp_.push_back(b);
        }
    }
    bool failed() const { return failed_; }
    uint32_t bit() {
        if (pos_ >= rbsp_.size() * 8) {
            failed_ = true;
            return 0;
        }
        // Most significant bit first: pos_ 10 reads bit 5 of byte 1.
        const uint32_t b = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return b;
    }
    uint32_t bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    // Unsigned exp-Golomb; values past 2^31 are treated as a failure.
    uint32_t ue() {
        // Counts zeros up to the first 1, then reads that many bits: 00101 has two zeros and
        // suffix 01, giving 3 + 1 = 4.
        int leading = 0;
        while (bit() == 0) {
            if (failed_ || ++leading > 31) {
                failed_ = true;
                return 0;
            }
        }
        if (leading == 31) {
            failed_ = true;
            return 0;
        }
        return (uint32_t(1) << leading) - 1 + bits(leading);
    }
    int32_t se() {
        const uint32_t k = ue();
        // Odd codes map to positives, even ones to negatives: 1 → 1, 2 → -1, 3 → 2, 0 → 0.
        return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
    }

private:
    std::vector<uint8_t> rbsp_;
    size_t pos_ = 0;
    bool failed_ = false;
};

// Profiles whose SPS carries chroma format, bit depths and scaling matrices; for the others chroma
// stays 1.
bool hasChromaFormat(uint32_t profile) {
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135: return true;
    default: return false;
    }
}

}  // namespace

std::optional<SpsInfo> parseSps(std::span<const uint8_t> nal) {
    // A set forbidden bit or another NAL type rejects the unit.
    if (nal.size() < 4 || (nal[0] & 0x80) || nalType(nal) != kSps) return std::nullopt;
    BitReader r(nal.subspan(1));
    const uint32_t profile = r.bits(8);
    r.bits(16);  // constraint flags, level
    if (r.ue() > 31) return std::nullopt;
    uint32_t chroma = 1;
    if (hasChromaFormat(profile)) {
        chroma = r.ue();
        if (chroma > 3) return std::nullopt;
        if (chroma == 3) r.bit();
        if (r.ue() > 6 || r.ue() > 6) return std::nullopt;  // bit depths
        r.bit();
        if (r.bit()) {  // scaling matrices
            // Scaling lists are only skipped: 12 lists for chroma 3, else 8; the first six hold 16
            // entries, the rest 64. Once next is 0, no more deltas are read for that list.
            const int lists = chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists && !r.failed(); ++i) {
                if (!r.bit()) continue;
                int last = 8, next = 8;
                for (int j = 0; j < (i < 6 ? 16 : 64) && !r.failed(); ++j) {
                    if (next != 0) {
                        const int32_t delta = r.se();
                        if (delta < -128 || delta > 127) return std::nullopt;
                        next = (last + delta + 256) % 256;
                    }
                    if (next != 0) last = next;
                }
            }
        }
    }
    if (r.ue() > 12) return std::nullopt;  // log2_max_frame_num_minus4
    const uint32_t pocType = r.ue();
    if (pocType > 2) return std::nullopt;
    if (pocType == 0) {
        if (r.ue() > 12) return std::nullopt;
    } else if (pocType == 1) {
        r.bit();
        r.se();
        r.se();
        const uint32_t cycle = r.ue();
        if (cycle > 255) return std::nullopt;
        // The cycle is capped at 255 above, bounding this loop.
        for (uint32_t i = 0; i < cycle && !r.failed(); ++i) r.se();
    }
    if (r.ue() > 16) return std::nullopt;  // max_num_ref_frames
    r.bit();
    // Width in 16-pixel macroblocks and height in map units, both coded minus one.
    const uint32_t widthMbs = r.ue() + 1;
    const uint32_t heightUnits = r.ue() + 1;
    const uint32_t frameMbsOnly = r.bit();
    if (!frameMbsOnly) r.bit();
    r.bit();
    uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (r.bit()) {
        cropLeft = r.ue();
        cropRight = r.ue();
        cropTop = r.ue();
        cropBottom = r.ue();
    }
    // Reads past the end return 0 rather than stopping, so truncation is caught here at once.
    if (r.failed() || widthMbs > 1024 || heightUnits > 1024) return std::nullopt;
    const int64_t unitX = (chroma == 1 || chroma == 2) ? 2 : 1;
    // Worked example: widthMbs 120, heightUnits 68, frameMbsOnly 1, chroma 1, cropBottom 4 gives
    // 1920 x (1088 − 2·4) = 1920 x 1080.
    const int64_t unitY = (chroma == 1 ? 2 : 1) * (2 - int64_t(frameMbsOnly));
    const int64_t width = int64_t(widthMbs) * 16 - unitX * (int64_t(cropLeft) + cropRight);
    const int64_t height =
        int64_t(heightUnits) * 16 * (2 - int64_t(frameMbsOnly)) - unitY * (int64_t(cropTop) + cropBottom);
    // Crops that remove the whole picture are rejected.
    if (width <= 0 || height <= 0) return std::nullopt;
    return SpsInfo{int(width), int(height)};
}

bool checkPps(std::span<const uint8_t> nal) {
    if (nal.size() < 2 || (nal[0] & 0x80) || nalType(nal) != kPps) return false;
    BitReader r(nal.subspan(1));
    const uint32_t ppsId = r.ue();
    const uint32_t spsId = r.ue();
    // Only the two identifiers are read; the rest of the PPS goes unchecked.
    return !r.failed() && ppsId <= 255 && spsId <= 31;
}

}  // namespace qev::h264
