#include "H264Units.h"

namespace qev::h264 {

std::vector<std::span<const uint8_t>> splitAnnexB(std::span<const uint8_t> s) {
    std::vector<std::span<const uint8_t>> units;
    const size_t n = s.size();
    // Position just after each start code.
    auto nextStart = [&](size_t from) -> size_t {
        for (size_t i = from; i + 2 < n; ++i) {
            if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i + 3;
        }
        return n;
    };
    size_t begin = nextStart(0);
    while (begin < n) {
        size_t next = nextStart(begin);
        size_t end = next == n ? n : next - 3;
        while (end > begin && s[end - 1] == 0) --end;
        if (end > begin) units.push_back(s.subspan(begin, end - begin));
        begin = next;
    }
    return units;
}

void appendLengthPrefixed(std::vector<uint8_t>& out, std::span<const uint8_t> nal) {
    const auto len = uint32_t(nal.size());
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
        if (frame.size() - pos < 4) return false;
        const uint64_t len = (uint64_t(frame[pos]) << 24) | (uint64_t(frame[pos + 1]) << 16) |
                             (uint64_t(frame[pos + 2]) << 8) | uint64_t(frame[pos + 3]);
        pos += 4;
        if (len == 0 || len > frame.size() - pos) return false;
        units.push_back(frame.subspan(pos, size_t(len)));
        pos += size_t(len);
    }
    return !units.empty();
}

}  // namespace qev::h264
