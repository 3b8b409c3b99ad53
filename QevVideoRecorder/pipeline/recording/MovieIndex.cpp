#include "MovieIndex.h"

#include "platform/SystemLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

namespace qev::MovieIndex {

namespace {

constexpr uint32_t fourcc(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

struct Bytes {
    std::vector<uint8_t> data;
    void u8(uint8_t v) { data.push_back(v); }
    void u32(uint32_t v) {
        for (int i = 3; i >= 0; --i) data.push_back(uint8_t(v >> (8 * i)));
    }
    void u64(uint64_t v) {
        u32(uint32_t(v >> 32));
        u32(uint32_t(v));
    }
    void raw(const uint8_t* p, size_t n) { data.insert(data.end(), p, p + n); }
    size_t begin(uint32_t type) {
        const size_t at = data.size();
        u32(0);
        u32(type);
        return at;
    }
    void end(size_t at) {
        const uint32_t size = uint32_t(data.size() - at);
        for (int i = 0; i < 4; ++i) data[at + size_t(i)] = uint8_t(size >> (8 * (3 - i)));
    }
    void put32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) data[at + size_t(i)] = uint8_t(v >> (8 * (3 - i)));
    }
    void put64(size_t at, uint64_t v) {
        put32(at, uint32_t(v >> 32));
        put32(at + 4, uint32_t(v));
    }
};

// Far more samples than any recording holds (ten hours of 60 fps video and three audio tracks is
// under ten million); a fragment header that claims more is damaged.
constexpr uint64_t kMaxSamples = 64u << 20;

// Composition offsets from here on make libavformat drop a regular movie's table of them.
constexpr int64_t kMaxCompositionOffset = int64_t(1) << 28;

// What the fragments told so far, checked against the file they describe: every sample lies in
// the file and no two share bytes, so all of them together are no larger than the file.
struct Budget {
    uint64_t fileSize = 0;
    uint64_t samples = 0;
    uint64_t bytes = 0;
    // Takes one more sample of `size` bytes at `offset`; false when it cannot be a real one.
    bool take(uint64_t offset, uint32_t size) {
        if (size == 0 || offset > fileSize || size > fileSize - offset) return false;
        if (++samples > kMaxSamples) return false;
        bytes += size;
        return bytes <= fileSize;
    }
};

// A box inside a buffer: its type, where its content starts and where it ends.
struct Box {
    uint32_t type = 0;
    size_t start = 0;    // the box's first byte
    size_t content = 0;  // after the header
    size_t end = 0;
};

// The boxes between `from` and `to`; none when one does not fit.
std::optional<std::vector<Box>> children(const std::vector<uint8_t>& b, size_t from, size_t to) {
    std::vector<Box> boxes;
    while (from + 8 <= to) {
        uint64_t size = be32(&b[from]);
        size_t header = 8;
        if (size == 1) {
            if (from + 16 > to) return std::nullopt;
            size = be64(&b[from + 8]);
            header = 16;
        } else if (size == 0) {
            size = to - from;
        }
        if (size < header || size > to - from) return std::nullopt;
        boxes.push_back({be32(&b[from + 4]), from, from + header, size_t(from + size)});
        from += size_t(size);
    }
    return boxes;
}

struct Track {
    uint32_t id = 0;
    uint32_t timescale = 0;
    uint32_t handler = 0;  // its media's kind ('vide', 'soun'), 0 when unknown
    uint32_t defaultDuration = 0, defaultSize = 0, defaultFlags = 0;  // from the movie's extends box
    bool hasDefaults = false;
    uint64_t nextDecodeTime = 0;
    std::vector<uint32_t> durations, sizes;
    std::vector<int64_t> compositionOffsets;
    std::vector<bool> sync;
    std::vector<uint64_t> offsets;
    bool tablesWritten = false;
    uint64_t mediaDuration() const {
        uint64_t sum = 0;
        for (uint32_t d : durations) sum += d;
        return sum;
    }
    // Where the last sample shown ends in composition time: past the media's end when frames
    // are reordered (B-frames), whose composition offsets move them later than their decoding.
    uint64_t compositionEnd() const {
        int64_t decode = 0, end = 0;
        for (size_t i = 0; i < durations.size(); ++i) {
            const int64_t offset = i < compositionOffsets.size() ? compositionOffsets[i] : 0;
            end = std::max(end, decode + offset + std::max<int64_t>(durations[i], 1));
            decode += durations[i];
        }
        return uint64_t(std::max<int64_t>(end, 0));
    }
    // Where the sample shown first starts and ends in composition time; none without samples.
    struct Span {
        int64_t start, end;
    };
    std::optional<Span> firstShown() const {
        std::optional<Span> first;
        int64_t decode = 0;
        for (size_t i = 0; i < durations.size(); ++i) {
            const int64_t shown = decode + (i < compositionOffsets.size() ? compositionOffsets[i] : 0);
            if (!first || shown < first->start) first = Span{shown, shown + std::max<int64_t>(durations[i], 1)};
            decode += durations[i];
        }
        return first;
    }
};

struct File {
    int fd = -1;
    ~File() {
        if (fd >= 0) ::close(fd);
    }
};

bool readAt(int fd, uint64_t offset, size_t size, std::vector<uint8_t>& out) {
    // A buffer of exactly the bytes read, not a reused one with room to spare: a read past its
    // end is one that AddressSanitizer sees.
    out = std::vector<uint8_t>(size);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, out.data() + done, size - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bool writeAt(int fd, uint64_t offset, const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd, data + done, size - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Appends `data` at the file's end as it is at the moment of writing, whatever another writer
// added since it was read: where it landed, or none when it could not be written whole in one
// place.
std::optional<uint64_t> appendAt(int fd, const std::vector<uint8_t>& data) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_APPEND) < 0) return std::nullopt;
    std::optional<uint64_t> at;
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        const off_t end = n > 0 ? ::lseek(fd, 0, SEEK_CUR) : -1;
        if (n == 0) errno = EIO;
        if (end < 0) {
            at.reset();
            break;
        }
        const uint64_t landed = uint64_t(end) - uint64_t(n);
        if (done > 0 && landed != *at + done) {
            // Another writer's bytes between two parts of it.
            errno = EBUSY;
            at.reset();
            break;
        }
        if (done == 0) at = landed;
        done += size_t(n);
    }
    const int why = errno;
    ::fcntl(fd, F_SETFL, flags);
    errno = why;
    return at;
}

// How the movie open on `fd` differs from the file a finish left (`written`, as it stood after
// the finish's last write), and whether `path` still names it, in words; empty when it is the same.
std::string changedSince(const std::filesystem::path& path, int fd, const struct stat& written) {
    struct stat now {
    }, named{};
    if (::fstat(fd, &now) < 0) return std::string("cannot tell whether the movie changed: ") + std::strerror(errno);
    if (now.st_size > written.st_size) return "the movie grew while it was finished";
    if (now.st_size != written.st_size || now.st_mtim.tv_sec != written.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != written.st_mtim.tv_nsec)
        return "the movie was written to while it was finished";
    if (::lstat(path.c_str(), &named) < 0 || named.st_dev != now.st_dev || named.st_ino != now.st_ino)
        return "another file took the movie's name while it was finished";
    return {};
}

uint64_t rescale(uint64_t value, uint32_t from, uint32_t to) {
    if (from == 0) return 0;
    return uint64_t((__uint128_t(value) * to + from / 2) / from);
}

uint64_t rescaleUp(uint64_t value, uint32_t from, uint32_t to) {
    if (from == 0) return 0;
    return uint64_t((__uint128_t(value) * to + from - 1) / from);
}

// Reads one fragment header (moof at `moofOffset`) into the tracks' sample lists.
bool readFragment(const std::vector<uint8_t>& b, size_t header, uint64_t moofOffset, std::map<uint32_t, Track>& tracks,
                  Budget& budget, std::string* error) {
    auto trafs = children(b, header, b.size());
    if (!trafs) return false;
    for (const Box& traf : *trafs) {
        if (traf.type != fourcc("traf")) continue;
        auto boxes = children(b, traf.content, traf.end);
        if (!boxes) return false;
        Track* track = nullptr;
        uint64_t base = moofOffset;
        uint32_t duration = 0, size = 0, flags = 0;
        std::optional<uint64_t> cursor;
        for (const Box& box : *boxes) {
            const uint8_t* p = b.data() + box.content;
            const size_t length = box.end - box.content;
            if ((box.type == fourcc("tfdt") || box.type == fourcc("trun")) && !track) {
                // Samples of no known track would be lost from the index.
                *error = "fragment samples before their track's header";
                return false;
            }
            if (box.type == fourcc("tfhd")) {
                if (length < 8 || track) return false;
                const uint32_t tf = be32(p) & 0xffffff;
                auto it = tracks.find(be32(p + 4));
                if (it == tracks.end()) return false;
                track = &it->second;
                duration = track->defaultDuration;
                size = track->defaultSize;
                flags = track->defaultFlags;
                size_t at = 8;
                auto field32 = [&](uint32_t& v) {
                    if (at + 4 > length) return false;
                    v = be32(p + at);
                    at += 4;
                    return true;
                };
                if (tf & 0x1) {
                    if (at + 8 > length) return false;
                    base = be64(p + at);
                    at += 8;
                } else if (!(tf & 0x20000)) {
                    *error = "fragment data without a base";
                    return false;
                }
                uint32_t description = 1;
                if ((tf & 0x2) && !field32(description)) return false;
                if (description != 1) {
                    *error = "a fragment with another sample description";
                    return false;
                }
                if ((tf & 0x8) && !field32(duration)) return false;
                if ((tf & 0x10) && !field32(size)) return false;
                if ((tf & 0x20) && !field32(flags)) return false;
            } else if (box.type == fourcc("tfdt")) {
                if (length < 8 || p[0] > 1 || length < (p[0] == 1 ? 12u : 8u)) return false;
                const uint64_t time = p[0] == 1 ? be64(p + 4) : be32(p + 4);
                if (time < track->nextDecodeTime || (track->durations.empty() && time != 0)) {
                    *error = "fragment times that do not follow on";
                    return false;
                }
                // A fragment that starts later than the last sample ended: that sample lasts
                // until it (the muxer guessed the last duration before it knew the next time).
                if (time > track->nextDecodeTime) {
                    const uint64_t longer = uint64_t(track->durations.back()) + (time - track->nextDecodeTime);
                    if (longer > 0xffffffffull) {
                        *error = "a gap between fragments too long for one sample";
                        return false;
                    }
                    track->durations.back() = uint32_t(longer);
                }
                track->nextDecodeTime = time;
            } else if (box.type == fourcc("trun")) {
                if (length < 8 || p[0] > 1) return false;
                const uint32_t tr = be32(p) & 0xffffff;
                const uint32_t count = be32(p + 4);
                size_t at = 8;
                if (tr & 0x1) {
                    if (at + 4 > length) return false;
                    const int64_t offset = int64_t(int32_t(be32(p + at)));
                    if (offset < 0 && uint64_t(-offset) > base) return false;
                    cursor = base + uint64_t(offset);
                    at += 4;
                } else if (!cursor) {
                    cursor = base;
                }
                std::optional<uint32_t> firstFlags;
                if (tr & 0x4) {
                    if (at + 4 > length) return false;
                    firstFlags = be32(p + at);
                    at += 4;
                }
                const size_t perSample =
                    4 * (((tr & 0x100) != 0) + ((tr & 0x200) != 0) + ((tr & 0x400) != 0) + ((tr & 0x800) != 0));
                if (uint64_t(count) * perSample > length - at) return false;
                // Every sample is checked against the file before it is kept: a count that the
                // file cannot hold ends here, long before it could claim much memory.
                if (uint64_t(count) > budget.fileSize) {
                    *error = "more samples than the file has bytes";
                    return false;
                }
                for (uint32_t i = 0; i < count; ++i) {
                    uint32_t d = duration, s = size, f = flags;
                    int64_t cts = 0;
                    if (tr & 0x100) d = be32(p + at), at += 4;
                    if (tr & 0x200) s = be32(p + at), at += 4;
                    if (tr & 0x400) f = be32(p + at), at += 4;
                    if (tr & 0x800) {
                        // Signed in either version: readers take them so, whatever the version
                        // says, and an offset read otherwise here would place a picture where no
                        // reader shows it.
                        cts = int64_t(int32_t(be32(p + at)));
                        at += 4;
                    }
                    if (i == 0 && firstFlags) f = *firstFlags;
                    if (!budget.take(*cursor, s)) {
                        *error = "samples outside the file, or sharing its bytes";
                        return false;
                    }
                    track->durations.push_back(d);
                    track->sizes.push_back(s);
                    track->compositionOffsets.push_back(cts);
                    track->sync.push_back(!(f & 0x00010000));
                    track->offsets.push_back(*cursor);
                    *cursor += s;
                    track->nextDecodeTime += d;
                }
            }
        }
    }
    return true;
}

// The sample tables of one track, as a regular movie carries them.
void writeSampleTables(Bytes& out, const Track& t) {
    const size_t n = t.durations.size();
    // Decoding times.
    size_t at = out.begin(fourcc("stts"));
    out.u32(0);
    const size_t countAt = out.data.size();
    out.u32(0);
    uint32_t entries = 0;
    for (size_t i = 0; i < n;) {
        size_t j = i;
        while (j < n && t.durations[j] == t.durations[i]) ++j;
        out.u32(uint32_t(j - i));
        out.u32(t.durations[i]);
        ++entries;
        i = j;
    }
    out.put32(countAt, entries);
    out.end(at);
    // Composition offsets, when any sample has one.
    bool anyOffset = false, negative = false;
    for (int64_t c : t.compositionOffsets) {
        anyOffset |= c != 0;
        negative |= c < 0;
    }
    if (anyOffset) {
        at = out.begin(fourcc("ctts"));
        out.u32(negative ? 0x01000000 : 0);
        const size_t cAt = out.data.size();
        out.u32(0);
        entries = 0;
        for (size_t i = 0; i < n;) {
            size_t j = i;
            while (j < n && t.compositionOffsets[j] == t.compositionOffsets[i]) ++j;
            out.u32(uint32_t(j - i));
            out.u32(uint32_t(int32_t(t.compositionOffsets[i])));
            ++entries;
            i = j;
        }
        out.put32(cAt, entries);
        out.end(at);
    }
    // Sync samples, unless every sample is one.
    size_t syncCount = 0;
    for (bool s : t.sync) syncCount += s;
    if (syncCount != n) {
        at = out.begin(fourcc("stss"));
        out.u32(0);
        out.u32(uint32_t(syncCount));
        for (size_t i = 0; i < n; ++i)
            if (t.sync[i]) out.u32(uint32_t(i + 1));
        out.end(at);
    }
    // Chunks: runs of samples that lie one after another in the file.
    std::vector<uint64_t> chunkOffsets;
    std::vector<uint32_t> chunkSamples;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0 && t.offsets[i] == t.offsets[i - 1] + t.sizes[i - 1]) {
            ++chunkSamples.back();
        } else {
            chunkOffsets.push_back(t.offsets[i]);
            chunkSamples.push_back(1);
        }
    }
    at = out.begin(fourcc("stsc"));
    out.u32(0);
    const size_t scAt = out.data.size();
    out.u32(0);
    entries = 0;
    for (size_t c = 0; c < chunkSamples.size(); ++c) {
        if (c > 0 && chunkSamples[c] == chunkSamples[c - 1]) continue;
        out.u32(uint32_t(c + 1));
        out.u32(chunkSamples[c]);
        out.u32(1);
        ++entries;
    }
    out.put32(scAt, entries);
    out.end(at);
    // Sizes.
    at = out.begin(fourcc("stsz"));
    out.u32(0);
    out.u32(0);
    out.u32(uint32_t(n));
    for (uint32_t s : t.sizes) out.u32(s);
    out.end(at);
    // Chunk offsets, 64-bit once the file passes 4 GB.
    const bool wide =
        std::any_of(chunkOffsets.begin(), chunkOffsets.end(), [](uint64_t o) { return o > 0xffffffffull; });
    at = out.begin(wide ? fourcc("co64") : fourcc("stco"));
    out.u32(0);
    out.u32(uint32_t(chunkOffsets.size()));
    for (uint64_t o : chunkOffsets) wide ? out.u64(o) : out.u32(uint32_t(o));
    out.end(at);
}

// Reads the tag and the length of an MPEG-4 descriptor at `at` (a length of up to four 7-bit
// bytes); false when its header or its content would pass `end`.
bool descriptorAt(const uint8_t* p, size_t end, size_t& at, uint8_t& tag, size_t& length) {
    if (at >= end) return false;
    tag = p[at++];
    length = 0;
    for (int i = 0; i < 4; ++i) {
        if (at >= end) return false;
        const uint8_t c = p[at++];
        length = length << 7 | (c & 0x7f);
        if (!(c & 0x80)) break;
    }
    return length <= end - at;
}

// Whether every descriptor between `at` and `end`, and every one nested in them, ends within
// the one that holds it. Readers take a length as it says: in the fragmented movie a length
// past the box reads the fragments after it, in the finished one it runs off the end of the
// file, and the movie no longer opens.
bool descriptorsFit(const uint8_t* p, size_t at, size_t end, int depth = 0) {
    if (depth > 4) return false;  // an elementary stream description nests three deep
    while (at < end) {
        uint8_t tag = 0;
        size_t length = 0;
        if (!descriptorAt(p, end, at, tag, length)) return false;
        const size_t descriptorEnd = at + length;
        if (tag == 0x03) {
            // An elementary stream: its id and flags, then what the flags say follows.
            if (length < 3) return false;
            const uint8_t flags = p[at + 2];
            size_t inner = at + 3;
            if (flags & 0x80) inner += 2;
            if (flags & 0x40) inner = inner < descriptorEnd ? inner + 1 + p[inner] : descriptorEnd + 1;
            if (flags & 0x20) inner += 2;
            if (inner > descriptorEnd || !descriptorsFit(p, inner, descriptorEnd, depth + 1)) return false;
        } else if (tag == 0x04) {
            // A decoder configuration: 13 bytes of its own, then the decoder's specific data.
            if (length < 13 || !descriptorsFit(p, at + 13, descriptorEnd, depth + 1)) return false;
        }
        at = descriptorEnd;
    }
    return true;
}

// Whether the stream descriptions (esds) in one sample description entry, between `from` and
// `to`, hold together; `handler` is its track's ('vide', 'soun'). An entry of another kind, or
// whose boxes cannot be found, has nothing checked here.
bool streamDescriptionsFit(const std::vector<uint8_t>& b, size_t from, size_t to, uint32_t handler) {
    // The entry's own fields before its boxes: a picture's are fixed, a sound's grow with the
    // version of the QuickTime sound description.
    size_t fields = 0;
    if (handler == fourcc("vide")) {
        fields = 8 + 78;
    } else if (handler == fourcc("soun")) {
        if (to - from < 8 + 28) return true;
        const uint32_t version = uint32_t(b[from + 16]) << 8 | b[from + 17];
        fields = 8 + 28 + (version == 1 ? 16 : version == 2 ? 36 : 0);
    } else {
        return true;
    }
    if (to - from < fields) return true;
    auto boxes = children(b, from + fields, to);
    if (!boxes) return true;
    for (const Box& box : *boxes) {
        if (box.type == fourcc("esds")) {
            // A version and flags, then the descriptors.
            if (box.end - box.content < 4 || !descriptorsFit(b.data(), box.content + 4, box.end)) return false;
        } else if (box.type == fourcc("wave")) {
            // QuickTime sound keeps its stream description one level down.
            auto wave = children(b, box.content, box.end);
            if (!wave) continue;
            for (const Box& inner : *wave)
                if (inner.type == fourcc("esds") &&
                    (inner.end - inner.content < 4 || !descriptorsFit(b.data(), inner.content + 4, inner.end)))
                    return false;
        }
    }
    return true;
}

struct Rebuild {
    const std::vector<uint8_t>& in;
    std::map<uint32_t, Track>& tracks;
    uint32_t movieTimescale = 0;
    uint64_t movieDuration = 0;
    Track* track = nullptr;
    uint64_t trackDuration = 0;  // movie timescale
    std::optional<size_t> tkhdDurationAt;
    bool tkhdWide = false;
    uint32_t handler = 0;  // the track's kind, from its media's handler
    std::string* error;

    int depth = 0;
    // The movie's header, read before any track: the tracks' lengths are in its time scale.
    bool movieHeader = false;

    bool copyChildren(Bytes& out, size_t from, size_t to) {
        // A movie box nests five levels deep; boxes nested without end are damage, and would
        // otherwise use up the stack.
        if (depth >= 8) return false;
        auto boxes = children(in, from, to);
        if (!boxes) return false;
        ++depth;
        for (const Box& box : *boxes)
            if (!copy(out, box)) {
                --depth;
                return false;
            }
        --depth;
        return true;
    }

    // Whether every entry of the data references in `dinf` lies within its box. libavformat
    // takes an entry's size as it says and reads on from where it ends: in the fragmented movie
    // a size past the box lands in the fragments after it and comes back, in the finished one it
    // runs off the end of the file, and what follows in the track (its sample description) is
    // read otherwise, or not at all.
    bool dataReferencesFit(const Box& dinf) const {
        auto boxes = children(in, dinf.content, dinf.end);
        if (!boxes) return false;
        for (const Box& dref : *boxes) {
            if (dref.type != fourcc("dref")) continue;
            if (dref.end - dref.content < 8) return false;
            const uint32_t count = be32(&in[dref.content + 4]);
            size_t at = dref.content + 8;
            for (uint32_t i = 0; i < count; ++i) {
                if (dref.end - at < 12) return false;
                const uint32_t size = be32(&in[at]);
                if (size < 12 || size > dref.end - at) return false;
                at += size;
            }
        }
        return true;
    }

    bool copy(Bytes& out, const Box& box) {
        const uint8_t* p = in.data() + box.content;
        const size_t length = box.end - box.content;
        const uint32_t type = box.type;
        if (type == fourcc("mvex")) return true;  // what made it a fragmented movie
        if (type == fourcc("moov") || type == fourcc("mdia") || type == fourcc("minf") || type == fourcc("edts")) {
            const size_t at = out.begin(type);
            if (!copyChildren(out, box.content, box.end)) return false;
            out.end(at);
            return true;
        }
        if (type == fourcc("trak")) {
            if (!movieHeader) {
                *error = "a track before the movie's header";
                return false;
            }
            track = nullptr;
            trackDuration = 0;
            tkhdDurationAt.reset();
            handler = 0;
            const size_t at = out.begin(type);
            if (!copyChildren(out, box.content, box.end)) return false;
            if (!track) return false;
            if (trackDuration == 0) trackDuration = rescale(track->mediaDuration(), track->timescale, movieTimescale);
            if (tkhdDurationAt)
                tkhdWide ? out.put64(*tkhdDurationAt, trackDuration)
                         : out.put32(*tkhdDurationAt, uint32_t(trackDuration));
            movieDuration = std::max(movieDuration, trackDuration);
            track = nullptr;
            out.end(at);
            return true;
        }
        if (type == fourcc("stbl")) {
            const size_t at = out.begin(type);
            auto boxes = children(in, box.content, box.end);
            if (!boxes || !track) return false;
            bool tables = false;
            for (const Box& child : *boxes) {
                const uint32_t t = child.type;
                // Samples in the movie box itself besides those in the fragments: the tables
                // made here from the fragments alone would lose them.
                if (t == fourcc("stts") || t == fourcc("stsz") || t == fourcc("stz2")) {
                    const size_t countAt = t == fourcc("stts") ? 4 : 8;
                    if (child.end - child.content < countAt + 4 || be32(&in[child.content + countAt]) != 0) {
                        *error = "samples in the movie box as well as in fragments";
                        return false;
                    }
                }
                if (t == fourcc("stts") || t == fourcc("ctts") || t == fourcc("stss") || t == fourcc("stsc") ||
                    t == fourcc("stsz") || t == fourcc("stz2") || t == fourcc("stco") || t == fourcc("co64"))
                    continue;
                out.raw(&in[child.start], child.end - child.start);
                if (t == fourcc("stsd")) {
                    if (tables || track->tablesWritten) return false;
                    // One sample description that fills the box exactly: readers take an entry's
                    // size as it says, and one larger than its box would swallow the tables
                    // written after it.
                    const size_t length = child.end - child.content;
                    if (length < 16 || be32(&in[child.content + 4]) != 1 ||
                        be32(&in[child.content + 8]) != length - 8) {
                        *error = "a sample description of another size than its box";
                        return false;
                    }
                    if (!streamDescriptionsFit(in, child.content + 8, child.end, handler)) {
                        *error = "a stream description that runs past its sample description";
                        return false;
                    }
                    writeSampleTables(out, *track);
                    tables = true;
                    track->tablesWritten = true;
                }
            }
            if (!tables) return false;
            out.end(at);
            return true;
        }
        if (type == fourcc("dinf") && !dataReferencesFit(box)) {
            *error = "a data reference that claims more than its box holds";
            return false;
        }
        const size_t at = out.data.size();
        out.raw(&in[box.start], box.end - box.start);
        const size_t c = at + (box.content - box.start);  // the content in `out`
        // Only the two versions of each box that are known are read, and each only when it holds
        // every field that is read or written.
        if ((type == fourcc("mvhd") || type == fourcc("tkhd") || type == fourcc("mdhd") || type == fourcc("elst")) &&
            (length < 4 || p[0] > 1)) {
            *error = "a box of an unknown version";
            return false;
        }
        if ((type == fourcc("mdhd") || type == fourcc("elst")) && !track) {
            // Outside a track, or before its header: nothing to fit it to.
            *error = "a track's box before its header";
            return false;
        }
        if (type == fourcc("hdlr")) {
            // The media's handler comes first in a track; the data handler in its media
            // information names no kind of track.
            if (track && handler == 0 && length >= 12) handler = be32(p + 8);
        } else if (type == fourcc("mvhd")) {
            if (length < 32 || movieHeader) return false;
            movieTimescale = p[0] == 1 ? be32(p + 20) : be32(p + 12);
            if (movieTimescale == 0 || movieTimescale > uint32_t(INT32_MAX)) {
                *error = "a movie without a time scale players hold";
                return false;
            }
            movieHeader = true;
        } else if (type == fourcc("tkhd")) {
            if (length < (p[0] == 1 ? 36u : 32u) || track) return false;
            tkhdWide = p[0] == 1;
            auto it = tracks.find(tkhdWide ? be32(p + 20) : be32(p + 12));
            if (it == tracks.end()) return false;
            track = &it->second;
            tkhdDurationAt = c + (tkhdWide ? 28 : 20);
        } else if (type == fourcc("mdhd")) {
            if (length < (p[0] == 1 ? 32u : 24u)) return false;
            if (p[0] == 1)
                out.put64(c + 24, track->mediaDuration());
            else
                out.put32(c + 16, uint32_t(track->mediaDuration()));
        } else if (type == fourcc("elst")) {
            // Empty edits keep their length; the edit that shows the media runs to the end of
            // its last frame shown.
            if (length < 8) return false;
            const bool wide = p[0] == 1;
            const uint32_t count = be32(p + 4);
            const size_t entry = wide ? 20 : 12;
            if (8 + size_t(count) * entry != length) {
                // Players that find another size than the count says read the entries the size
                // holds, and an edit left as it was could hide every sample.
                *error = "an edit list whose count does not match its size";
                return false;
            }
            int media = 0;
            for (uint32_t i = 0; i < count; ++i) {
                const uint8_t* e = p + 8 + size_t(i) * entry;
                const int64_t mediaTime = wide ? int64_t(be64(e + 8)) : int64_t(int32_t(be32(e + 4)));
                uint64_t segment = wide ? be64(e) : be32(e);
                if (mediaTime < -1) {
                    // Neither media nor an empty edit (-1): players differ on what it shows.
                    *error = "an edit of no known kind";
                    return false;
                }
                if (mediaTime >= 0) {
                    if (++media > 1) {
                        *error = "more than one media edit";
                        return false;
                    }
                    // A player reading the fragments shows every sample, whatever the edit; one
                    // reading the finished movie shows only those the edit reaches (and what it
                    // needs to decode them). So the edit may start no later than the end of the
                    // sample shown first (the recorder's start at most skips the encoder's
                    // priming, within the first sound frame).
                    const std::optional<Track::Span> first = track->firstShown();
                    if (first && mediaTime > first->end) {
                        *error = "an edit that starts after the first sample shown";
                        return false;
                    }
                    // Only sound is cut inside a sample, and only pictures are moved to start
                    // the movie: an edit that starts inside the first picture hides it in the
                    // finished movie, and libavformat moves every picture after it, as it does
                    // when the edit starts before the first picture, to show one at the edit's
                    // start. Reading the fragments, it shows every picture where it was.
                    if (first && mediaTime != first->start && track->handler != fourcc("soun")) {
                        *error = mediaTime > first->start ? "an edit that starts inside the first picture"
                                                          : "an edit that starts before the first picture";
                        return false;
                    }
                    const uint64_t end = track->compositionEnd();
                    const uint64_t shown = end > uint64_t(mediaTime) ? end - uint64_t(mediaTime) : 0;
                    segment = rescaleUp(shown, track->timescale, movieTimescale);
                    if (!wide && segment > 0xffffffffull) {
                        // Cut to the 32 bits of its field, the edit would end long before the
                        // last sample.
                        *error = "an edit longer than its edit list holds";
                        return false;
                    }
                    const size_t e0 = c + 8 + size_t(i) * entry;
                    wide ? out.put64(e0, segment) : out.put32(e0, uint32_t(segment));
                }
                trackDuration += segment;
            }
            if (count > 0 && media == 0 && !track->durations.empty()) {
                // Fragments are read without their track's edits, the finished movie with them:
                // edits that show no media would hide every sample.
                *error = "an edit list without a media edit";
                return false;
            }
        }
        return true;
    }
};

// What finishing a movie overwrites: its size (the index is appended after it) and the type of
// every box it renames, with the name of the movie it was made for. Kept in a file beside the
// movie from before the first write until the finished movie has been read back, so that a crash
// in between still leaves what is needed to put the movie back; the next finish of that movie,
// or the recovery after a restart (finishInterrupted), does so first.
//
// The movie's name is its exact size and a SHA-256 of its bytes up to its second fragment (the
// file type, the fragmented movie box, the first fragment and its media), read with every
// renamed box type as it was. The finish's own writes (the index past the end, the renamed types)
// leave it as it is, and so does a power cut; a device and inode number would not (a remount
// can change the one, a new file at the same place can reuse the other). Another movie of the
// same layout at the same path (a reused folder) has other pictures in its first fragment.
struct Undo {
    struct Type {
        uint64_t offset;
        uint32_t type;
    };
    uint64_t size = 0;
    uint64_t namedBytes = 0;  // the bytes the name covers, from the first
    std::array<uint8_t, 32> name{};
    std::vector<Type> types;

    static constexpr char kMagic[9] = "qevundo2";
    // The form before records named their movie: such a record cannot tell whose it is.
    static constexpr char kUnnamedMagic[9] = "qevundo1";
    // What a finish stopped before it began leaves: the movie untouched, in fragments, to be
    // finished at a later start.
    static constexpr char kLeftMagic[9] = "qevleft1";
    static constexpr size_t kHeader = 8 + 8 + 8 + 32 + 4;
    // A first fragment is half a second of media; a file whose second fragment starts later
    // than this is named by this many bytes.
    static constexpr uint64_t kNamedLimit = 64u << 20;

    // The record for the movie open on `fd`, `size` bytes long, before anything is written.
    static std::optional<Undo> of(int fd, uint64_t size, std::vector<Type> types) {
        Undo undo;
        undo.size = size;
        undo.types = std::move(types);
        undo.namedBytes = size;
        int fragments = 0;
        for (const Type& t : undo.types)
            if (t.type == fourcc("moof") && ++fragments == 2) undo.namedBytes = t.offset - 4;
        undo.namedBytes = std::min(undo.namedBytes, kNamedLimit);
        auto name = undo.nameOf(fd);
        if (!name) return std::nullopt;
        undo.name = *name;
        return undo;
    }

    // The name of the movie on `fd`, with the renamed types read as they were before the finish.
    std::optional<std::array<uint8_t, 32>> nameOf(int fd) const {
        struct Sha {
            AVSHA* context = av_sha_alloc();
            ~Sha() { av_free(context); }
        } sha;
        if (!sha.context || av_sha_init(sha.context, 256) < 0) return std::nullopt;
        std::vector<uint8_t> chunk;
        constexpr uint64_t kChunk = 1u << 20;
        for (uint64_t at = 0; at < namedBytes; at += kChunk) {
            const size_t n = size_t(std::min(kChunk, namedBytes - at));
            if (!readAt(fd, at, n, chunk)) return std::nullopt;
            for (const Type& t : types)
                for (uint64_t i = 0; i < 4; ++i)
                    if (t.offset + i >= at && t.offset + i < at + n)
                        chunk[size_t(t.offset + i - at)] = uint8_t(t.type >> (8 * (3 - i)));
            av_sha_update(sha.context, chunk.data(), chunk.size());
        }
        std::array<uint8_t, 32> digest{};
        av_sha_final(sha.context, digest.data());
        return digest;
    }

    std::vector<uint8_t> bytes() const {
        Bytes out;
        out.raw(reinterpret_cast<const uint8_t*>(kMagic), 8);
        out.u64(size);
        out.u64(namedBytes);
        out.raw(name.data(), name.size());
        out.u32(uint32_t(types.size()));
        for (const Type& t : types) {
            out.u64(t.offset);
            out.u32(t.type);
        }
        out.u64(checksum(out.data.data(), out.data.size()));
        return out.data;
    }

    enum class Form { whole, unnamed, left, partial };
    // A whole record, one of the form that names no movie, or bytes that are no whole record
    // (one cut short while it was written).
    static std::pair<Form, std::optional<Undo>> parse(const std::vector<uint8_t>& b) {
        if (b.size() >= 8 && std::memcmp(b.data(), kUnnamedMagic, 8) == 0) return {Form::unnamed, std::nullopt};
        if (b.size() == 8 && std::memcmp(b.data(), kLeftMagic, 8) == 0) return {Form::left, std::nullopt};
        if (b.size() < kHeader + 8 || std::memcmp(b.data(), kMagic, 8) != 0) return {Form::partial, std::nullopt};
        if (be64(&b[b.size() - 8]) != checksum(b.data(), b.size() - 8)) return {Form::partial, std::nullopt};
        Undo undo;
        undo.size = be64(&b[8]);
        undo.namedBytes = be64(&b[16]);
        std::memcpy(undo.name.data(), &b[24], 32);
        const uint32_t count = be32(&b[56]);
        if (b.size() != kHeader + 8 + size_t(count) * 12 || undo.namedBytes > undo.size)
            return {Form::partial, std::nullopt};
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* e = &b[kHeader + size_t(i) * 12];
            undo.types.push_back({be64(e), be32(e + 8)});
        }
        return {Form::whole, std::move(undo)};
    }

    // Whether the movie open on `fd` is the one this was kept for, at any step of its finish:
    // at least as long, every renamed box still of its type or already free space, and of the
    // same name.
    bool matches(int fd) const {
        struct stat st {};
        if (::fstat(fd, &st) < 0 || uint64_t(st.st_size) < size) return false;
        std::vector<uint8_t> type;
        for (const Type& t : types) {
            if (t.offset + 4 > size || !readAt(fd, t.offset, 4, type)) return false;
            if (be32(type.data()) != t.type && be32(type.data()) != fourcc("free")) return false;
        }
        return nameOf(fd) == name;
    }

    // Puts the movie back as it was, on the disk.
    bool apply(int fd) const {
        if (::ftruncate(fd, off_t(size)) < 0) return false;
        return renameBack(fd) && ::fdatasync(fd) == 0;
    }

    // Puts the movie back as it was, the index this finish wrote (`indexLength` bytes at `indexAt`,
    // at or past the movie's old end) taken out and whatever another writer added to the file
    // around it kept, in its order: the file is then the one the finish found, grown as the other
    // writer grew it.
    bool applyKeepingOthers(int fd, uint64_t indexAt, uint64_t indexLength) const {
        struct stat st {};
        if (indexAt < size || ::fstat(fd, &st) < 0 || uint64_t(st.st_size) < indexAt + indexLength || !renameBack(fd))
            return false;
        const uint64_t end = uint64_t(st.st_size);
        std::vector<uint8_t> chunk;
        constexpr uint64_t kChunk = 1u << 20;
        for (uint64_t from = indexAt + indexLength; from < end; from += kChunk) {
            const size_t n = size_t(std::min(kChunk, end - from));
            if (!readAt(fd, from, n, chunk) || !writeAt(fd, from - indexLength, chunk.data(), n)) return false;
        }
        return ::ftruncate(fd, off_t(end - indexLength)) == 0 && ::fdatasync(fd) == 0;
    }

    // Gives every renamed box its type again.
    bool renameBack(int fd) const {
        for (const Type& t : types) {
            const uint8_t type[4] = {uint8_t(t.type >> 24), uint8_t(t.type >> 16), uint8_t(t.type >> 8),
                                     uint8_t(t.type)};
            if (!writeAt(fd, t.offset, type, 4)) return false;
        }
        return true;
    }

    static uint64_t checksum(const uint8_t* p, size_t n) {
        uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
        return h;
    }
};

// Hidden beside the movie, so that a folder of recordings shows no extra file while it exists.
std::filesystem::path undoPathOf(const std::filesystem::path& movie) {
    return movie.parent_path() / ("." + movie.filename().string() + ".undo");
}

// Where a record that is not its movie's is put out of the way: one place per movie, so that
// however often it happens, one file stays; the next free place when something that cannot be
// replaced stands there (a folder, or a folder to put where a file stands).
std::filesystem::path asidePathOf(const std::filesystem::path& undoFile, int n) {
    return undoFile.parent_path() /
           (undoFile.filename().string() + ".aside" + (n == 0 ? std::string() : "." + std::to_string(n)));
}
constexpr int kAsidePlaces = 16;

// Makes a new file's name, or its removal, last across a power cut.
void syncFolderOf(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void removeUndo(const std::filesystem::path& undoFile) {
    ::unlink(undoFile.c_str());
    syncFolderOf(undoFile);
}

// What a file's mode says it is, in words for a log; empty for a regular file.
std::string kindOf(mode_t mode) {
    if (S_ISREG(mode)) return {};
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

// Renames whatever stands at `undoFile` out of the way (a rename neither opens nor follows it);
// the name it took goes to `asideName`, or why it could not to `error`.
bool setAside(const std::filesystem::path& undoFile, std::string* asideName, std::string* error) {
    for (int n = 0; n < kAsidePlaces; ++n) {
        const std::filesystem::path aside = asidePathOf(undoFile, n);
        if (::rename(undoFile.c_str(), aside.c_str()) == 0) {
            syncFolderOf(undoFile);
            *asideName = aside.filename().string();
            return true;
        }
        // A folder in the way, or a file where a folder goes: the next place.
        if (errno != EISDIR && errno != ENOTDIR && errno != ENOTEMPTY && errno != EEXIST) {
            *error = std::strerror(errno);
            return false;
        }
    }
    struct stat st {};
    const bool folder = ::lstat(undoFile.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    *error = "every name it may take, " + asidePathOf(undoFile, 0).filename().string() + " to " +
             asidePathOf(undoFile, kAsidePlaces - 1).filename().string() + ", is taken by " +
             (folder ? "a file or a folder with files in it" : "a folder");
    return false;
}

// What stands at a record's name.
struct Kept {
    enum class Kind { none, notARecord, partial, unnamed, left, whole } kind = Kind::none;
    std::optional<Undo> undo;
    std::string what;  // for notARecord: what stands there, in words
};

// Reads the record at `undoFile` without following a link and without waiting on a pipe:
// only a regular file is read.
Kept readKept(const std::filesystem::path& undoFile) {
    File in;
    in.fd = ::open(undoFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in.fd < 0) {
        if (errno == ENOENT) return {};
        const int openError = errno;
        struct stat st {};
        if (::lstat(undoFile.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return {Kept::Kind::notARecord, std::nullopt, kindOf(st.st_mode)};
        return {Kept::Kind::notARecord, std::nullopt,
                std::string("a file that cannot be read (") + std::strerror(openError) + ")"};
    }
    struct stat st {};
    if (::fstat(in.fd, &st) < 0)
        return {Kept::Kind::notARecord, std::nullopt,
                std::string("a file that cannot be read (") + std::strerror(errno) + ")"};
    if (!S_ISREG(st.st_mode)) return {Kept::Kind::notARecord, std::nullopt, kindOf(st.st_mode)};
    // Twelve bytes per renamed box: ten hours of half-second fragments is under a megabyte.
    if (st.st_size > (64 << 20)) return {Kept::Kind::notARecord, std::nullopt, "a file far larger than a record"};
    std::vector<uint8_t> bytes;
    if (!readAt(in.fd, 0, size_t(st.st_size), bytes))
        return {Kept::Kind::notARecord, std::nullopt,
                std::string("a file that cannot be read (") + std::strerror(errno) + ")"};
    auto [form, undo] = Undo::parse(bytes);
    switch (form) {
    case Undo::Form::whole: return {Kept::Kind::whole, std::move(undo), {}};
    case Undo::Form::unnamed: return {Kept::Kind::unnamed, std::nullopt, {}};
    case Undo::Form::left: return {Kept::Kind::left, std::nullopt, {}};
    case Undo::Form::partial: break;
    }
    return {Kept::Kind::partial, std::nullopt, {}};
}

// What a finish found at its record's name before it began, and did with it.
struct RecordFound {
    enum class Kind { nothing, partial, left, setAside, blocked, putBack } kind = Kind::nothing;
    std::string what;   // for setAside and blocked: what stood there
    std::string aside;  // for setAside: the name it was set aside as
};

// Where a record that replaces another is written before it takes the record's name: one rename
// then puts it there, so the movie has a record at every moment (a kill in between leaves the old
// one). Not a record's name, so nothing takes what a kill leaves here for one.
std::filesystem::path newRecordPathOf(const std::filesystem::path& undoFile) {
    return undoFile.parent_path() / (undoFile.filename().string() + ".new");
}

// Writes `bytes` to `file` as a new file only the user reads, never through a link, and syncs it.
bool writeNewFile(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
    File out;
    out.fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out.fd >= 0 && writeAt(out.fd, 0, bytes.data(), bytes.size()) && ::fsync(out.fd) == 0) return true;
    const int why = errno;
    if (out.fd >= 0) ::unlink(file.c_str());
    errno = why;
    return false;
}

// Writes the record of a finish, as a new file only the user reads: never through a link, never
// over a file that another took the name with. A stale record at its name (one a quit left, or
// one cut short) is replaced in one step, never removed first. `found` learns what was set aside
// on the way.
bool writeUndo(const std::filesystem::path& undoFile, const Undo& undo, RecordFound& found, std::string* error) {
    const std::vector<uint8_t> bytes = undo.bytes();
    auto failed = [&] {
        *error = std::string("cannot keep what finishing overwrites: ") + std::strerror(errno);
        return false;
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (writeNewFile(undoFile, bytes)) {
            syncFolderOf(undoFile);
            return true;
        }
        if (errno != EEXIST || attempt > 0) return failed();
        // The name was cleared before (undoInterrupted); whatever took it since goes: a stale
        // regular file is replaced, anything else set aside.
        struct stat st {};
        if (::lstat(undoFile.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            const std::filesystem::path replacement = newRecordPathOf(undoFile);
            if (!writeNewFile(replacement, bytes)) return failed();
            if (::rename(replacement.c_str(), undoFile.c_str()) != 0) {
                const int why = errno;
                ::unlink(replacement.c_str());
                errno = why;
                return failed();
            }
            syncFolderOf(undoFile);
            return true;
        }
        std::string aside, why;
        const std::string what = kindOf(st.st_mode) + " in the way of its record";
        if (!setAside(undoFile, &aside, &why)) {
            *error = what + " cannot be set aside: " + why;
            return false;
        }
        found = {RecordFound::Kind::setAside, what, aside};
    }
    return failed();
}

// Whether the regular file at `undoFile` holds exactly `undo`.
bool holdsRecord(const std::filesystem::path& undoFile, const Undo& undo) {
    Kept kept = readKept(undoFile);
    return kept.kind == Kept::Kind::whole && kept.undo->bytes() == undo.bytes();
}

// A finish cut short by a crash before its read-back is undone from what it kept, so that the
// movie is finished again from its fragments, with the check. The record stays until the finish
// that follows is over: the movie put back is the very movie it was made for, so a stop or a
// crash before then leaves it to the next finish. A record that is not this movie's (a movie
// deleted and another recorded at its path), or what is no record, is set aside, never applied;
// `found` tells what there was.
bool undoInterrupted(const std::filesystem::path& movie, int fd, RecordFound& found, std::string* error) {
    const std::filesystem::path undoFile = undoPathOf(movie);
    Kept kept = readKept(undoFile);
    found = {};
    auto aside = [&](std::string what) {
        RecordFound setAsideNow{RecordFound::Kind::setAside, std::move(what), {}};
        std::string why;
        if (!setAside(undoFile, &setAsideNow.aside, &why)) {
            *error = setAsideNow.what + " cannot be set aside: " + why;
            found = {RecordFound::Kind::blocked, std::move(setAsideNow.what), {}};
            return false;
        }
        found = std::move(setAsideNow);
        return true;
    };
    switch (kept.kind) {
    case Kept::Kind::none: return true;
    case Kept::Kind::partial:
        // Cut short while it was written: the movie was not touched yet. It goes when this
        // finish writes its own, or is over.
        found = {RecordFound::Kind::partial, {}, {}};
        return true;
    case Kept::Kind::left:
        // A finish stopped before it began: the movie was not touched. Gone as a partial one.
        found = {RecordFound::Kind::left, {}, {}};
        return true;
    case Kept::Kind::notARecord: return aside(kept.what + " at its record's name");
    case Kept::Kind::unnamed: return aside("a record of an older form, which does not name its movie");
    case Kept::Kind::whole: break;
    }
    if (!kept.undo->matches(fd)) return aside("a record of another movie's finish");
    if (!kept.undo->apply(fd)) {
        *error = std::string("cannot put back an unfinished index: ") + std::strerror(errno);
        return false;
    }
    found = {RecordFound::Kind::putBack, {}, {}};
    return true;
}

// Asks the kernel to read every fragment header that the movie's fragment index (its last box,
// when the muxer wrote one) lists, all at once: the walk over the top-level boxes below reads
// one header after another, each found only from the one before, which costs a disk's full
// latency per fragment (thousands an hour) once the movie has left the page cache. Only a hint:
// what the index says is never trusted beyond it.
void prefetchFragmentHeaders(int fd, uint64_t fileSize) {
    std::vector<uint8_t> tail;
    if (fileSize < 16 || !readAt(fd, fileSize - 16, 16, tail)) return;
    if (be32(tail.data()) != 16 || be32(tail.data() + 4) != fourcc("mfro")) return;
    const uint64_t size = be32(tail.data() + 12);
    if (size < 16 || size > fileSize || size > (64u << 20)) return;
    std::vector<uint8_t> index;
    if (!readAt(fd, fileSize - size, size_t(size), index) || be32(index.data()) != size ||
        be32(index.data() + 4) != fourcc("mfra"))
        return;
    auto boxes = children(index, 8, index.size());
    if (!boxes) return;
    std::vector<uint64_t> headers;
    for (const Box& box : *boxes) {
        if (box.type != fourcc("tfra") || box.end - box.content < 16) continue;
        const uint8_t* p = index.data() + box.content;
        const bool wide = p[0] == 1;
        const uint32_t lengths = be32(p + 8);
        const uint32_t count = be32(p + 12);
        const size_t entry = (wide ? 16 : 8) + ((lengths >> 4) & 3) + 1 + ((lengths >> 2) & 3) + 1 + (lengths & 3) + 1;
        if (uint64_t(count) * entry > box.end - box.content - 16) continue;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* e = p + 16 + size_t(i) * entry;
            const uint64_t at = wide ? be64(e + 8) : be32(e + 4);
            if (at < fileSize) headers.push_back(at);
        }
    }
    std::sort(headers.begin(), headers.end());
    headers.erase(std::unique(headers.begin(), headers.end()), headers.end());
    // A header and the media box's header after it, as a rule within two pages: as much as the
    // walk below and the read-back (MovieReader) read from there.
    constexpr off_t kAhead = 8192;
    for (uint64_t at : headers) ::posix_fadvise(fd, off_t(at), kAhead, POSIX_FADV_WILLNEED);
}

// Whether a player shows a sample that starts at `time` and lasts `duration` (its stream's
// ticks), `discarded` or not by the movie's edits: a sample that ends before the movie starts
// (the encoder's priming, say) is not shown, whatever the form of the movie.
bool shownSample(int64_t time, int64_t duration, bool discarded) {
    return !discarded && time + std::max<int64_t>(duration, 1) > 0;
}

// One stream as a player reads it: the samples it shows, in the order it decodes them, each by
// its number in the track and the time it is shown at (the track's ticks).
struct StreamView {
    int codec = 0;
    uint32_t codecTag = 0;
    int width = 0, height = 0, sampleRate = 0, channels = 0;
    std::vector<uint8_t> codecData;
    size_t entries = 0;  // every sample in libavformat's index, shown or not
    std::vector<std::pair<size_t, int64_t>> shown;
    std::optional<int64_t> firstRead;  // where the first packet a player reads lies; none: not read
    bool operator==(const StreamView&) const = default;
};
using MovieView = std::map<uint32_t, StreamView>;  // by track id

// libavformat reading the movie through this finish's own descriptor. Opening a movie walks its
// top-level boxes, a fragment header (or, finished, the free space it became) and a media box
// every half second of the recording, and reads each from wherever the box before ended: a
// read after such a jump takes the rest of one page, as much as a box header needs, not a
// buffer's worth of media that nothing looks at. Reading on from there (the movie box, a
// packet) takes twice as much each time, up to what libavformat asks for. The file's size is
// taken once, as it opens: what another writer adds later is not read, and the finish tells it by
// the file's size and identity before it keeps what was read.
struct MovieReader {
    static constexpr int64_t kPage = 4096;
    int fd = -1;
    int64_t size = 0;
    int64_t at = 0;
    int64_t lastEnd = -1;  // where the last read ended
    int64_t lastSize = 0;

    static int read(void* opaque, uint8_t* buffer, int wanted) {
        auto* r = static_cast<MovieReader*>(opaque);
        if (r->at >= r->size) return AVERROR_EOF;
        // To the end of the page after a jump; reading on, twice the last read (a page at least),
        // to a page's end.
        const int64_t pageEnd = (r->at / kPage + 1) * kPage;
        int64_t end = pageEnd;
        if (r->at == r->lastEnd) end = std::max(pageEnd, (r->at + std::max(2 * r->lastSize, kPage)) / kPage * kPage);
        const int64_t n = std::min({int64_t(wanted), end - r->at, r->size - r->at});
        for (;;) {
            const ssize_t got = ::pread(r->fd, buffer, size_t(n), off_t(r->at));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return got == 0 ? AVERROR_EOF : AVERROR(errno);
            r->at += got;
            r->lastEnd = r->at;
            r->lastSize = got;
            return int(got);
        }
    }
    static int64_t seek(void* opaque, int64_t offset, int whence) {
        auto* r = static_cast<MovieReader*>(opaque);
        whence &= ~AVSEEK_FORCE;
        if (whence == AVSEEK_SIZE) return r->size;
        int64_t to = -1;
        if (whence == SEEK_SET)
            to = offset;
        else if ((whence == SEEK_CUR && __builtin_add_overflow(r->at, offset, &to)) ||
                 (whence == SEEK_END && __builtin_add_overflow(r->size, offset, &to)))
            to = -1;
        if (to < 0) return AVERROR(EINVAL);
        r->at = to;
        return to;
    }
};

// libavformat opened on a movie through a MovieReader, closed with it.
struct OpenMovie {
    MovieReader reader;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;

    // False when it does not open (`why` says so).
    bool open(int fd, std::string* why) {
        struct stat st {};
        if (::fstat(fd, &st) < 0) {
            *why = std::strerror(errno);
            return false;
        }
        reader = {fd, int64_t(st.st_size), 0, -1, 0};
        constexpr int kBuffer = 32768;
        auto* buffer = static_cast<uint8_t*>(av_malloc(kBuffer));
        io = buffer ? avio_alloc_context(buffer, kBuffer, 0, &reader, &MovieReader::read, nullptr, &MovieReader::seek)
                    : nullptr;
        if (!io) av_free(buffer);
        format = io ? avformat_alloc_context() : nullptr;
        if (!format) {
            *why = "out of memory";
            return false;
        }
        format->pb = io;
        format->flags |= AVFMT_FLAG_CUSTOM_IO;
        if (avformat_open_input(&format, nullptr, nullptr, nullptr) < 0) {
            format = nullptr;  // freed by the failed open
            *why = "it does not open";
            return false;
        }
        return true;
    }
    ~OpenMovie() {
        avformat_close_input(&format);
        if (io) av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

// What a player shows of the movie open on `fd`: libavformat opens it as a player opens a
// file, reads the first packets of each stream and takes each stream's codec and its set-up.
// The samples' times come from the index libavformat builds as it opens the file (the sample
// tables of a regular movie, every fragment header of a fragmented one) and from the
// composition offsets in `tracks`, which both forms carry alike (those a regular movie cannot
// carry are refused). None, with the reason, when it does not open or its samples are not those
// of `tracks`.
std::optional<MovieView> viewOf(int fd, const std::map<uint32_t, Track>& tracks, std::string* why) {
    OpenMovie movie;
    if (!movie.open(fd, why)) return std::nullopt;
    AVFormatContext* format = movie.format;
    MovieView view;
    for (unsigned s = 0; s < format->nb_streams; ++s) {
        const AVStream* stream = format->streams[s];
        auto track = tracks.find(uint32_t(stream->id));
        if (track == tracks.end() || view.count(track->first) || stream->time_base.num != 1 ||
            stream->time_base.den != int(track->second.timescale)) {
            *why = "a stream of no track, or of another time scale";
            return std::nullopt;
        }
        const Track& t = track->second;
        // A track's samples by where they lie: no two share a byte, so a place names one. The
        // index holds them in the order the track does, as a rule: the list sorted by place is
        // made only for one that does not.
        std::vector<std::pair<uint64_t, size_t>> byOffset;
        auto sampleAt = [&](uint64_t pos, size_t expected) -> std::optional<size_t> {
            if (expected < t.offsets.size() && t.offsets[expected] == pos) return expected;
            if (byOffset.empty()) {
                byOffset.resize(t.offsets.size());
                for (size_t i = 0; i < t.offsets.size(); ++i) byOffset[i] = {t.offsets[i], i};
                std::sort(byOffset.begin(), byOffset.end());
            }
            auto at = std::lower_bound(byOffset.begin(), byOffset.end(), std::make_pair(pos, size_t(0)));
            if (at == byOffset.end() || at->first != pos) return std::nullopt;
            return at->second;
        };
        size_t next = 0;
        StreamView& v = view[track->first];
        const AVCodecParameters* codec = stream->codecpar;
        v.codec = int(codec->codec_id);
        v.codecTag = codec->codec_tag;
        v.width = codec->width;
        v.height = codec->height;
        v.sampleRate = codec->sample_rate;
        v.channels = codec->ch_layout.nb_channels;
        if (codec->extradata) v.codecData.assign(codec->extradata, codec->extradata + codec->extradata_size);
        const int count = avformat_index_get_entries_count(stream);
        v.entries = size_t(std::max(count, 0));
        v.shown.reserve(v.entries);
        for (int e = 0; e < count; ++e) {
            const AVIndexEntry* entry = avformat_index_get_entry(const_cast<AVStream*>(stream), e);
            const std::optional<size_t> sample =
                entry && entry->pos >= 0 ? sampleAt(uint64_t(entry->pos), next) : std::nullopt;
            if (!sample || t.sizes[*sample] != uint32_t(entry->size)) {
                *why = "a sample that is none of its track's";
                return std::nullopt;
            }
            const size_t i = *sample;
            next = i + 1;
            int64_t time = 0, end = 0;
            if (__builtin_add_overflow(entry->timestamp, t.compositionOffsets[i], &time) ||
                __builtin_add_overflow(time, int64_t(std::max<uint32_t>(t.durations[i], 1)), &end)) {
                *why = "a sample time past what players hold";
                return std::nullopt;
            }
            if (shownSample(time, t.durations[i], entry->flags & AVINDEX_DISCARD_FRAME)) v.shown.emplace_back(i, time);
        }
    }
    // Whether a player reads each stream at all, by where its first packet lies: a track whose
    // header libavformat cannot make out keeps the index its fragments gave, but gives no packet.
    // A stream that has given its first packet is discarded from then on: libavformat passes
    // over its later packets without reading their media (half a second of pictures lies before
    // the sound's first packet in a fragment), in the same order. At most one packet a stream is
    // returned; the bound is only a guard.
    constexpr int kFirstPackets = 128;
    std::vector<bool> read(format->nb_streams, false);
    size_t unread = format->nb_streams;
    AVPacket* packet = av_packet_alloc();
    for (int n = 0; packet && unread > 0 && n < kFirstPackets && av_read_frame(format, packet) >= 0; ++n) {
        const int s = packet->stream_index;
        if (s >= 0 && unsigned(s) < format->nb_streams && !read[size_t(s)]) {
            read[size_t(s)] = true;
            --unread;
            view[uint32_t(format->streams[s]->id)].firstRead = packet->pos;
            format->streams[s]->discard = AVDISCARD_ALL;
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return view;
}

// How a player's view of the finished movie differs from that of the fragments, in words;
// empty when it does not.
std::string viewChange(const MovieView& before, const MovieView& after) {
    if (before.size() != after.size())
        return std::to_string(before.size()) + " streams before, " + std::to_string(after.size()) + " after";
    for (const auto& [id, b] : before) {
        auto it = after.find(id);
        const std::string track = "track " + std::to_string(id);
        if (it == after.end()) return track + " is gone";
        const StreamView& a = it->second;
        if (a.codec != b.codec)
            return track + " is read as " + avcodec_get_name(AVCodecID(a.codec)) + ", before as " +
                   avcodec_get_name(AVCodecID(b.codec));
        if (a.codecTag != b.codecTag || a.width != b.width || a.height != b.height || a.sampleRate != b.sampleRate ||
            a.channels != b.channels || a.codecData != b.codecData)
            return track + " is read with another set-up of its codec";
        if (a.firstRead != b.firstRead)
            return track + (b.firstRead ? " read from byte " + std::to_string(*b.firstRead) : " not read") +
                   " before," + (a.firstRead ? " from byte " + std::to_string(*a.firstRead) : " not read") + " after";
        if (a.entries < b.entries)
            return track + ": " + std::to_string(b.entries) + " samples before, " + std::to_string(a.entries) +
                   " after";
        if (a.shown.size() != b.shown.size())
            return track + ": " + std::to_string(b.shown.size()) + " samples shown before, " +
                   std::to_string(a.shown.size()) + " after";
        for (size_t k = 0; k < b.shown.size(); ++k)
            if (a.shown[k] != b.shown[k])
                return track + ": sample " + std::to_string(b.shown[k].first) + " shown at " +
                       std::to_string(b.shown[k].second) + " before, sample " + std::to_string(a.shown[k].first) +
                       " at " + std::to_string(a.shown[k].second) + " after";
    }
    return {};
}

}  // namespace

std::vector<int64_t> packetsPerStream(const std::filesystem::path& file) {
    std::vector<int64_t> counts;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return counts;
    // As a player opens it: a movie whose streams cannot be made out does not play.
    if (avformat_find_stream_info(format, nullptr) < 0) {
        avformat_close_input(&format);
        return counts;
    }
    counts.assign(format->nb_streams, 0);
    AVPacket* packet = av_packet_alloc();
    while (packet && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index >= 0 && size_t(packet->stream_index) < counts.size())
            ++counts[size_t(packet->stream_index)];
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return counts;
}

std::vector<std::vector<std::pair<int64_t, int64_t>>> packetsShownPerStream(const std::filesystem::path& file) {
    std::vector<std::vector<std::pair<int64_t, int64_t>>> shown;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return shown;
    shown.resize(format->nb_streams);
    AVPacket* packet = av_packet_alloc();
    while (packet && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index >= 0 && size_t(packet->stream_index) < shown.size() &&
            !(packet->flags & AV_PKT_FLAG_DISCARD) && packet->pts != AV_NOPTS_VALUE && packet->pts >= 0)
            shown[size_t(packet->stream_index)].emplace_back(packet->pos, packet->pts);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return shown;
}

std::vector<std::vector<int64_t>> framesDecodedPerStream(const std::filesystem::path& file) {
    std::vector<std::vector<int64_t>> frames;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return frames;
    avformat_find_stream_info(format, nullptr);
    frames.resize(format->nb_streams);
    std::vector<AVCodecContext*> decoders(format->nb_streams, nullptr);
    for (unsigned s = 0; s < format->nb_streams; ++s) {
        const AVCodecParameters* codec = format->streams[s]->codecpar;
        const AVCodec* decoder = avcodec_find_decoder(codec->codec_id);
        AVCodecContext* context = decoder ? avcodec_alloc_context3(decoder) : nullptr;
        if (context && avcodec_parameters_to_context(context, codec) < 0) avcodec_free_context(&context);
        // Every frame whole: which are shown is told by their times below. The decoder's own
        // trimming of what an edit hides would carry over to the next frame where the hidden one
        // does not decode (damaged media), which a player of the fragments, reading no edits,
        // never trims.
        if (context) context->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
        if (context && avcodec_open2(context, decoder, nullptr) < 0) avcodec_free_context(&context);
        decoders[s] = context;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&](size_t s) {
        const AVRational timeBase = format->streams[s]->time_base;
        while (avcodec_receive_frame(decoders[s], frame) >= 0) {
            // What ends before the movie's start (an encoder's priming) is not shown, whether the
            // decoder drops it (a regular movie's edit says so) or not (fragments are read
            // without it).
            const int64_t time = frame->best_effort_timestamp;
            const int64_t lasts = frame->nb_samples > 0 && frame->sample_rate > 0
                                      ? av_rescale_q(frame->nb_samples, AVRational{1, frame->sample_rate}, timeBase)
                                      : std::max<int64_t>(frame->pkt_duration, 1);
            if (time == AV_NOPTS_VALUE || shownSample(time, lasts, false)) frames[s].push_back(time);
            av_frame_unref(frame);
        }
    };
    while (packet && frame && av_read_frame(format, packet) >= 0) {
        const int s = packet->stream_index;
        if (s >= 0 && size_t(s) < decoders.size() && decoders[size_t(s)] &&
            avcodec_send_packet(decoders[size_t(s)], packet) >= 0)
            drain(size_t(s));
        av_packet_unref(packet);
    }
    for (size_t s = 0; s < decoders.size(); ++s) {
        if (!decoders[s]) continue;
        if (frame && avcodec_send_packet(decoders[s], nullptr) >= 0) drain(s);
        avcodec_free_context(&decoders[s]);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avformat_close_input(&format);
    return frames;
}

// One finish of a movie: how it may be stopped, and what it found of a finish cut short before
// it began.
struct FinishRun {
    // Ends the wait for the movie's lock, and the finish between its steps before it writes.
    std::stop_token stop;
    // Told once when another finish of the movie holds its lock and this one waits for it.
    std::function<void()> waiting;
    // A recovery: a movie whose record is gone by the time its lock is taken was dealt with by
    // the finish that held the lock (another process's recovery); it is left as that left it.
    bool onlyWithRecord = false;

    RecordFound found;
    bool stopped = false;         // stopped before it wrote anything: the movie is as it was
    bool recordTaken = false;     // the record put back is this finish's own record now
    bool waited = false;          // another finish of the movie held it first
    bool alreadyRegular = false;  // no fragments to finish: nothing was written
    // A recovery that waited and found the record gone: whether the movie is in fragments still.
    std::optional<bool> inFragmentsAfterWait;
};

// A box at the top level of a movie: its type, where it lies, and the size of its header.
struct TopBox {
    uint32_t type;
    uint64_t offset, size;
    size_t header;
};

// The top-level boxes of the file open on `fd`, `fileSize` bytes long, one read a box: none, with
// the reason, when one cannot be read or runs past the end, or when `stopped` (asked every 64
// boxes, and saying why itself) says so.
std::optional<std::vector<TopBox>> topLevelBoxes(int fd, uint64_t fileSize, std::string* error,
                                                 const std::function<bool()>& stopped) {
    std::vector<TopBox> top;
    std::vector<uint8_t> head;
    for (uint64_t at = 0; at + 8 <= fileSize;) {
        // One read a box: thousands an hour, each a disk's latency once the movie is cold.
        if ((top.size() & 63) == 0 && stopped()) return std::nullopt;
        if (!readAt(fd, at, size_t(std::min<uint64_t>(16, fileSize - at)), head)) {
            *error = "cannot read";
            return std::nullopt;
        }
        uint64_t size = be32(head.data());
        size_t header = 8;
        if (size == 1 && head.size() >= 16) {
            size = be64(head.data() + 8);
            header = 16;
        } else if (size == 0) {
            // "To the end of the file": the index appended there would become part of it.
            *error = "a box without a size";
            return std::nullopt;
        }
        if (size < header || size > fileSize - at) {
            *error = "a box runs past the end";
            return std::nullopt;
        }
        if (top.size() >= kMaxSamples) {
            *error = "too many boxes";
            return std::nullopt;
        }
        top.push_back({be32(head.data() + 4), at, size, header});
        at += size;
    }
    return top;
}

bool anyFragmentHeader(const std::vector<TopBox>& top) {
    return std::any_of(top.begin(), top.end(), [](const TopBox& box) { return box.type == fourcc("moof"); });
}

// Whether the movie open on `fd` still holds fragment headers at its top level (none when it
// cannot be told).
std::optional<bool> holdsFragments(int fd) {
    struct stat st {};
    std::string ignored;
    if (::fstat(fd, &st) < 0) return std::nullopt;
    const auto top = topLevelBoxes(fd, uint64_t(st.st_size), &ignored, [] { return false; });
    if (!top) return std::nullopt;
    return anyFragmentHeader(*top);
}

// Takes the movie's lock: one finish of a movie at a time (the writer's, the studio's recovery,
// the editor's repair), since each reads, writes and removes the same record beside it. Another
// process's finish holds it for as long as its movie takes. A wait that may be stopped (a quit)
// tries without blocking and sleeps between tries until the next one or the stop, whichever
// comes first. False when stopped first.
bool lockMovie(int fd, std::stop_token stop, const std::function<void()>& waiting) {
    auto tryLock = [fd] {
        int result;
        while ((result = ::flock(fd, LOCK_EX | LOCK_NB)) < 0 && errno == EINTR) {}
        // A file system without locks: finished without, as a blocking lock would return.
        return result == 0 || errno != EWOULDBLOCK;
    };
    if (tryLock()) return true;
    if (waiting) waiting();
    if (!stop.stop_possible()) {
        while (::flock(fd, LOCK_EX) < 0 && errno == EINTR) {}
        return true;
    }
    std::mutex mutex;
    std::condition_variable_any wake;
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        std::unique_lock lock(mutex);
        if (wake.wait_for(lock, stop, pause, [] { return false; }) || stop.stop_requested()) return false;
        if (tryLock()) return true;
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

static bool finishHeld(const std::filesystem::path& path, int fd, std::string* error, FinishRun& run);

// Finishes the movie at `path` as makeRegular says, under the movie's lock.
static bool finish(const std::filesystem::path& path, std::string* error, FinishRun& run) {
    std::string ignored;
    if (!error) error = &ignored;
    File file;
    // A movie is a regular file: never one reached through a link, never a pipe to wait on.
    file.fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file.fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(file.fd, &st) < 0) {
        *error = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "not a regular file";
        return false;
    }
    const bool locked = lockMovie(file.fd, run.stop, [&] {
        run.waited = true;
        if (run.waiting) run.waiting();
    });
    if (!locked) {
        run.stopped = true;
        *error = "stopped while another finish of the movie ran";
        return false;
    }
    // A record a kill stopped before it took its name: the one it was to replace still stands.
    const std::filesystem::path unplaced = newRecordPathOf(undoPathOf(path));
    if (struct stat was{}; ::lstat(unplaced.c_str(), &was) == 0 && S_ISREG(was.st_mode)) ::unlink(unplaced.c_str());
    if (!undoInterrupted(path, file.fd, run.found, error)) return false;
    if (run.onlyWithRecord && run.found.kind == RecordFound::Kind::nothing) {
        if (run.waited) run.inFragmentsAfterWait = holdsFragments(file.fd);
        return true;
    }
    const bool finished = finishHeld(path, file.fd, error, run);
    // A movie put back and left in fragments (refused) needs its record no more; one stopped
    // before the index was written keeps it, for the next finish.
    const bool recordStands = run.found.kind == RecordFound::Kind::putBack ||
                              run.found.kind == RecordFound::Kind::partial || run.found.kind == RecordFound::Kind::left;
    if (recordStands && !run.recordTaken && !run.stopped) removeUndo(undoPathOf(path));
    return finished;
}

// The finish itself, the movie's lock held and any finish cut short before put back.
static bool finishHeld(const std::filesystem::path& path, int fd, std::string* error, FinishRun& run) {
    // Stopped only where a record stands for the next finish to find: a movie without one is
    // finished now or never.
    const bool recordStands = run.found.kind == RecordFound::Kind::putBack ||
                              run.found.kind == RecordFound::Kind::partial || run.found.kind == RecordFound::Kind::left;
    auto stopped = [&] {
        if (!recordStands || !run.stop.stop_requested()) return false;
        run.stopped = true;
        *error = "stopped";
        return true;
    };
    if (stopped()) return false;
    struct stat st {};
    if (::fstat(fd, &st) < 0) {
        *error = std::strerror(errno);
        return false;
    }
    const uint64_t fileSize = uint64_t(st.st_size);

    prefetchFragmentHeaders(fd, fileSize);
    std::optional<std::vector<TopBox>> topBoxes = topLevelBoxes(fd, fileSize, error, stopped);
    if (!topBoxes) return false;
    const std::vector<TopBox>& top = *topBoxes;
    if (!top.empty() && top.back().offset + top.back().size != fileSize) {
        // Bytes after the last box: the index appended after them would not be found where a
        // reader looks for the next box.
        *error = "bytes after the last box";
        return false;
    }
    // Players read a known box wherever it stands (a track fragment at the top level, say),
    // and what they make of it once the fragmented movie box is gone is not what they made of
    // it before: only the boxes a recorder leaves at the top level are understood.
    for (const auto& box : top) {
        const uint32_t t = box.type;
        if (t != fourcc("ftyp") && t != fourcc("moov") && t != fourcc("moof") && t != fourcc("mdat") &&
            t != fourcc("mfra") && t != fourcc("free") && t != fourcc("skip") && t != fourcc("wide")) {
            *error = "a box of another kind at the top level";
            return false;
        }
    }
    const TopBox* moov = nullptr;
    for (const auto& box : top)
        if (box.type == fourcc("moov")) {
            if (moov) {
                *error = "two movie boxes";
                return false;
            }
            moov = &box;
        }
    if (!moov || moov->size > (64u << 20)) {
        *error = "no movie box";
        return false;
    }
    std::vector<uint8_t> movie;
    if (!readAt(fd, moov->offset, size_t(moov->size), movie)) {
        *error = "cannot read the movie box";
        return false;
    }

    // The tracks, with the defaults their fragments use.
    std::map<uint32_t, Track> tracks;
    const char* const runsPast = "a box in the movie box that runs past the box holding it";
    auto moovChildren = children(movie, moov->header, movie.size());
    if (!moovChildren) {
        *error = runsPast;
        return false;
    }
    bool fragmented = false;
    for (const Box& box : *moovChildren) {
        if (box.type == fourcc("trak")) {
            auto trak = children(movie, box.content, box.end);
            if (!trak) {
                *error = runsPast;
                return false;
            }
            Track t;
            for (const Box& b : *trak) {
                const uint8_t* p = movie.data() + b.content;
                if (b.type == fourcc("tkhd") && b.end - b.content >= 24) t.id = p[0] == 1 ? be32(p + 20) : be32(p + 12);
                if (b.type == fourcc("mdia")) {
                    auto mdia = children(movie, b.content, b.end);
                    if (!mdia) {
                        *error = runsPast;
                        return false;
                    }
                    for (const Box& m : *mdia) {
                        if (m.type == fourcc("mdhd") && m.end - m.content >= 24)
                            t.timescale =
                                movie[m.content] == 1 ? be32(&movie[m.content + 20]) : be32(&movie[m.content + 12]);
                        if (m.type == fourcc("hdlr") && m.end - m.content >= 12 && t.handler == 0)
                            t.handler = be32(&movie[m.content + 8]);
                    }
                }
            }
            if (t.id == 0 || t.timescale == 0) {
                *error = "a track without an id or a time scale";
                return false;
            }
            if (t.timescale > uint32_t(INT32_MAX)) {
                // Readers hold time scales as signed 32-bit numbers.
                *error = "a track time scale past what players hold";
                return false;
            }
            if (!tracks.emplace(t.id, t).second) {
                *error = "two tracks with one id";
                return false;
            }
        } else if (box.type == fourcc("mvex")) {
            fragmented = true;
            auto mvex = children(movie, box.content, box.end);
            if (!mvex) {
                *error = runsPast;
                return false;
            }
            for (const Box& b : *mvex) {
                if (b.type != fourcc("trex") || b.end - b.content < 24) continue;
                const uint8_t* p = movie.data() + b.content;
                auto it = tracks.find(be32(p + 4));
                if (it == tracks.end()) continue;
                it->second.defaultDuration = be32(p + 12);
                it->second.defaultSize = be32(p + 16);
                it->second.defaultFlags = be32(p + 20);
                it->second.hasDefaults = true;
            }
        }
    }
    if (!fragmented) {
        // Fragment headers with no word of them in the movie box (a box in it whose size of 0
        // takes in the rest, the extends box with it): a movie in fragments all the same, which
        // a player reads by guesses this finish does not make.
        if (anyFragmentHeader(top)) {
            *error = "fragments that its movie box does not announce";
            return false;
        }
        run.alreadyRegular = true;
        return true;
    }
    // A track without its fragment defaults is one a reader skips or reads otherwise than we
    // would: indexing it by guessed defaults could lose packets a player reads today.
    for (const auto& [id, t] : tracks)
        if (!t.hasDefaults) {
            *error = "a track without fragment defaults";
            return false;
        }

    // Every sample, from the fragment headers.
    Budget budget;
    budget.fileSize = fileSize;
    std::vector<uint8_t> fragment;
    for (const auto& box : top) {
        if (box.type != fourcc("moof")) continue;
        if (stopped()) return false;
        if (box.size > (64u << 20) || !readAt(fd, box.offset, size_t(box.size), fragment) ||
            !readFragment(fragment, box.header, box.offset, tracks, budget, error)) {
            if (error->empty()) *error = "a fragment header that cannot be read";
            return false;
        }
    }
    for (const auto& [id, t] : tracks)
        for (size_t i = 0; i < t.offsets.size(); ++i)
            if (t.offsets[i] + t.sizes[i] > fileSize) {
                *error = "samples past the end of the file";
                return false;
            }
    // The type of every box renamed below is changed in place: a sample that holds those bytes
    // (damage can make one cover a fragment header) would be changed with it.
    std::vector<uint64_t> renamed;
    for (const auto& box : top)
        if (box.type == fourcc("moof") || box.type == fourcc("mfra") || box.type == fourcc("moov"))
            renamed.push_back(box.offset + 4);
    for (const auto& [id, t] : tracks)
        for (size_t i = 0; i < t.offsets.size(); ++i) {
            // The first renamed byte at or after the sample's start; the list is in file order.
            auto it = std::lower_bound(renamed.begin(), renamed.end(), t.offsets[i]);
            if (it != renamed.end() && *it < t.offsets[i] + t.sizes[i]) {
                *error = "a sample that holds a fragment header's bytes";
                return false;
            }
        }
    // Samples that last no time, other than a track's last: a player reading the fragments
    // spreads them out by guessed durations, one reading an index gives them one time and
    // drops some. The recorder gives every sample a duration.
    for (const auto& [id, t] : tracks)
        for (size_t i = 0; i + 1 < t.durations.size(); ++i)
            if (t.durations[i] == 0) {
                *error = "samples without a duration";
                return false;
            }
    // Composition offsets as a regular movie carries them to a player: libavformat takes a
    // fragment's as they are, but drops a regular movie's whole table of them when one lies
    // beyond 2^28 ticks (every picture would then be shown at its decoding time, out of order,
    // and some not at all), and moves a regular movie's decoding times back by the largest
    // negative one, which it does not for fragments. Muxers write B-frames with positive ones.
    for (const auto& [id, t] : tracks)
        for (int64_t offset : t.compositionOffsets) {
            if (offset < 0) {
                *error = "a negative composition offset";
                return false;
            }
            if (offset >= kMaxCompositionOffset) {
                *error = "a composition offset past what a regular movie carries";
                return false;
            }
        }

    Rebuild rebuild{movie, tracks, 0, 0, nullptr, 0, std::nullopt, false, 0, error, 0};
    Bytes index;
    auto boxes = children(movie, 0, movie.size());
    if (!boxes || boxes->size() != 1 || !rebuild.copy(index, boxes->front())) {
        if (error->empty()) *error = "a movie box that cannot be rebuilt";
        return false;
    }
    if (!rebuild.movieHeader) {
        *error = "a movie without its header";
        return false;
    }
    for (const auto& [id, t] : tracks)
        if (!t.tablesWritten) {
            *error = "a track whose samples have no place in the index";
            return false;
        }
    // mvhd's duration, now that every track's is known.
    auto rebuilt = children(index.data, 8, index.data.size());
    if (!rebuilt) {
        *error = "a movie box that cannot be rebuilt";
        return false;
    }
    for (const Box& b : *rebuilt)
        if (b.type == fourcc("mvhd")) {
            if (index.data[b.content] == 1)
                index.put64(b.content + 24, rebuild.movieDuration);
            else
                index.put32(b.content + 16, uint32_t(rebuild.movieDuration));
        }

    // What a player shows of the movie as it is: the finished movie must show the same. Both
    // come from the fragment headers, the index and one packet of each stream, so checking costs
    // a small part of the file's reading however long the recording.
    std::string unread;
    const std::optional<MovieView> before = viewOf(fd, tracks, &unread);
    if (!before) {
        *error = "the fragments read otherwise than their headers say (" + unread + ")";
        return false;
    }

    // Everything finishing overwrites (the index goes after the end, the renamed boxes change
    // only their type) is kept beside the movie, on the disk, before anything is written.
    std::vector<Undo::Type> renamedTypes;
    for (const auto& box : top)
        if (box.type == fourcc("moof") || box.type == fourcc("mfra") || box.type == fourcc("moov"))
            renamedTypes.push_back({box.offset + 4, box.type});
    const std::optional<Undo> kept = Undo::of(fd, fileSize, std::move(renamedTypes));
    if (!kept) {
        *error = "cannot read the movie to name it";
        return false;
    }
    const Undo& undo = *kept;
    const std::filesystem::path undoFile = undoPathOf(path);
    if (stopped()) return false;
    // The record of a finish cut short, of the movie as it was put back, is this one's: kept as it
    // is, the movie has a record at every step.
    if (run.found.kind == RecordFound::Kind::putBack && holdsRecord(undoFile, undo))
        run.recordTaken = true;
    else if (!writeUndo(undoFile, undo, run.found, error))
        return false;
    run.recordTaken = true;
    // Put back from what was kept, and the kept copy dropped once the movie is on the disk. Where
    // the index landed is known once it is written: anything another writer added is kept then.
    std::optional<uint64_t> indexAt;
    auto putBack = [&](std::string why) {
        if (indexAt ? undo.applyKeepingOthers(fd, *indexAt, index.data.size()) : undo.apply(fd)) removeUndo(undoFile);
        *error = std::move(why);
        return false;
    };

    // The complete index goes to the end first, and reaches the disk before the fragmented
    // structure is renamed away: the file is readable at every step. It is appended to the file's
    // end as it is when written, never at the end it had when it was read: what another writer
    // added since stays as it is, and where the index landed tells of it.
    indexAt = appendAt(fd, index.data);
    if (!indexAt || ::fdatasync(fd) < 0) return putBack(std::strerror(errno));
    if (*indexAt != fileSize) return putBack("the movie grew while it was finished");
    // The fragment headers go first and the fragmented movie box last: a reader that meets the
    // file half-way still finds that box first and plays the fragments that are left.
    static const uint8_t freeType[4] = {'f', 'r', 'e', 'e'};
    for (uint32_t type : {fourcc("moof"), fourcc("mfra"), fourcc("moov")}) {
        for (const auto& box : top) {
            if (box.type != type) continue;
            if (!writeAt(fd, box.offset + 4, freeType, 4)) return putBack(std::strerror(errno));
        }
    }
    struct stat written {};
    if (::fdatasync(fd) < 0 || ::fstat(fd, &written) < 0) return putBack(std::strerror(errno));
    if (uint64_t(written.st_size) != fileSize + index.data.size())
        return putBack("the movie grew while it was finished");

    // Read back: a cause of damage that the checks above do not know may still leave a finished
    // movie that a player shows otherwise than its fragments. It is put back as it was.
    const std::optional<MovieView> after = viewOf(fd, tracks, &unread);
    if (!after) return putBack("the finished movie reads otherwise (" + unread + ")");
    if (const std::string change = viewChange(*before, *after); !change.empty())
        return putBack("the finished movie shows otherwise (" + change + ")");
    // What was read back is what is kept only while the file is still the one this finish wrote,
    // at the movie's name: another writer that added to it or wrote into it meanwhile, or another
    // file put at its name, is not what was read.
    if (const std::string change = changedSince(path, fd, written); !change.empty()) return putBack(change);
    removeUndo(undoFile);
    return true;
}

namespace {

Interrupted outcomeOf(const std::filesystem::path& movie, Interrupted::Outcome outcome, std::string why) {
    Interrupted result;
    result.movie = movie;
    result.outcome = outcome;
    result.why = std::move(why);
    return result;
}

// Whatever finishing set aside of what stood at a record's name, in the outcome's words.
Interrupted setAsideOutcome(const std::filesystem::path& movie, const RecordFound& found, std::string why) {
    Interrupted result = outcomeOf(movie, Interrupted::Outcome::setAside, std::move(why));
    result.what = found.what;
    result.aside = found.aside;
    return result;
}

}  // namespace

// Leaves beside `movie` (untouched, in fragments) what a later start's recovery finishes it by:
// a record that says so, made only where nothing stands (whatever stands there, the recovery
// deals with the movie). Empty when done, otherwise why not.
std::string leaveForLater(const std::filesystem::path& movie) {
    const std::filesystem::path undoFile = undoPathOf(movie);
    File out;
    out.fd = ::open(undoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out.fd < 0) return errno == EEXIST ? std::string() : std::strerror(errno);
    if (!writeAt(out.fd, 0, reinterpret_cast<const uint8_t*>(Undo::kLeftMagic), 8) || ::fsync(out.fd) < 0) {
        const std::string why = std::strerror(errno);
        ::unlink(undoFile.c_str());
        return why;
    }
    syncFolderOf(undoFile);
    return {};
}

bool makeRegular(const std::filesystem::path& path, std::string* error, std::stop_token stop) {
    std::string why;
    FinishRun run;
    run.stop = stop;
    run.waiting = [&] { SystemLog::write(outcomeOf(path, Interrupted::Outcome::waiting, {}).describe()); };
    const bool finished = finish(path, &why, run);
    if (run.stopped && run.found.kind == RecordFound::Kind::nothing) {
        const std::string notLeft = leaveForLater(path);
        why = "a quit ended the wait for another finish of the movie; " +
              (notLeft.empty() ? "it is finished at a later start"
                               : "nothing could be left for a later start to finish it: " + notLeft);
    } else if (run.stopped) {
        why = "a quit stopped the finish before the index was written; it is finished at a later start";
    }
    // What was set aside on the way is said here, once; a movie left in fragments is said by the
    // writer, with `error`.
    if (run.found.kind == RecordFound::Kind::setAside)
        SystemLog::write(setAsideOutcome(path, run.found, {}).describe());
    if (error) *error = std::move(why);
    return finished;
}

namespace {

// The movies whose records lie in `folder`, by the records' names (".NAME.undo").
std::vector<std::filesystem::path> recordedMovies(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> movies;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        constexpr std::string_view suffix = ".undo";
        if (name.size() <= 1 + suffix.size() || name.front() != '.' ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string movie = name.substr(1, name.size() - 1 - suffix.size());
        if (movie == "." || movie == "..") continue;
        movies.push_back(folder / movie);
    }
    std::sort(movies.begin(), movies.end());
    return movies;
}

// Sets aside what stands at the record's name of `movie`, which is of no use to it (`why`): a
// rename, so nothing is followed or opened and the name is free at the next start.
Interrupted setRecordAside(const std::filesystem::path& movie, std::string why) {
    const std::filesystem::path undoFile = undoPathOf(movie);
    struct stat st {};
    RecordFound found{RecordFound::Kind::setAside, {}, {}};
    found.what = ::lstat(undoFile.c_str(), &st) == 0 && !S_ISREG(st.st_mode)
                     ? kindOf(st.st_mode) + " at its record's name"
                     : "its record";
    std::string error;
    if (!setAside(undoFile, &found.aside, &error))
        return outcomeOf(movie, Interrupted::Outcome::keptInFragments, error);
    return setAsideOutcome(movie, found, std::move(why));
}

// Deals with the record of `movie` when the movie is gone: a record is removed, anything else at
// its name set aside. None while the movie is there, or when the record went meanwhile.
std::optional<Interrupted> dropWhenOrphaned(const std::filesystem::path& movie) {
    struct stat st {};
    if (::lstat(movie.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
    const std::filesystem::path undoFile = undoPathOf(movie);
    if (::lstat(undoFile.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) return setRecordAside(movie, "its movie is gone");
    if (::unlink(undoFile.c_str()) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return outcomeOf(movie, Interrupted::Outcome::dropped, std::strerror(errno));
    }
    syncFolderOf(undoFile);
    return outcomeOf(movie, Interrupted::Outcome::dropped, {});
}

}  // namespace

std::string Interrupted::describe() const {
    const std::string name = movie.filename().string();
    switch (outcome) {
    case Outcome::finished:
        if (left)
            return name + ": the finish a quit left for a later start is done" +
                   (why.empty() ? std::string() : ": " + why);
        return name + ": a finish cut short was undone and the movie finished again";
    case Outcome::keptInFragments:
        if (left) return name + ": the finish a quit left for a later start kept it in fragments: " + why;
        return name + ": after a finish cut short, kept in fragments: " + why;
    case Outcome::blocked: return name + ": " + why + "; the movie stays in fragments";
    case Outcome::dealtWithElsewhere:
        return name + ": another finish of the movie dealt with it while this one waited; " + why;
    case Outcome::setAside:
        return name + ": " + what + " was set aside as " + aside + (why.empty() ? std::string() : "; " + why);
    case Outcome::dropped:
        return why.empty()
                   ? name + ": the record of a finish cut short was removed, its movie is gone"
                   : name + ": the record of a finish cut short, whose movie is gone, cannot be removed: " + why;
    case Outcome::waiting: return name + ": another finish of the movie runs; waiting for it";
    case Outcome::abandoned: return name + ": abandoned for a quit " + why + "; the movie is finished at a later start";
    }
    return name;
}

std::vector<Interrupted> finishInterrupted(const std::filesystem::path& folder, std::stop_token stop,
                                           const std::function<void(const Interrupted&)>& report) {
    std::vector<Interrupted> done;
    auto decided = [&](Interrupted result) {
        if (report) report(result);
        done.push_back(std::move(result));
    };
    for (const std::filesystem::path& movie : recordedMovies(folder)) {
        if (stop.stop_requested()) break;
        if (auto dropped = dropWhenOrphaned(movie)) {
            decided(std::move(*dropped));
            continue;
        }
        // A link, a pipe or a folder at the movie's name is never opened, nor its record applied
        // to what it leads to: the record is set aside, once.
        struct stat st {};
        if (::lstat(movie.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            decided(setRecordAside(movie, "the movie is " + kindOf(st.st_mode) + ", which is never finished"));
            continue;
        }
        // Finished again from the start: the record is read under the movie's lock, so a finish
        // of the same movie running elsewhere (its writer's, another recovery) is over by then.
        FinishRun run;
        run.stop = stop;
        run.onlyWithRecord = true;
        run.waiting = [&] {
            if (report) report(outcomeOf(movie, Interrupted::Outcome::waiting, {}));
        };
        std::string why;
        const bool finished = finish(movie, &why, run);
        if (run.stopped) {
            decided(outcomeOf(movie, Interrupted::Outcome::abandoned,
                              run.found.kind == RecordFound::Kind::nothing ? "while another finish of the movie ran"
                                                                           : "before the index was written"));
            break;
        }
        if (finished && run.found.kind == RecordFound::Kind::nothing) {
            // The finish that held the lock dealt with the record (and said so in its own log):
            // what became of the movie is said here only when this one waited for it.
            if (run.waited)
                decided(outcomeOf(movie, Interrupted::Outcome::dealtWithElsewhere,
                                  !run.inFragmentsAfterWait   ? "what it is now cannot be told"
                                  : *run.inFragmentsAfterWait ? "it stays in fragments"
                                                              : "it is finished"));
            continue;
        }
        if (run.found.kind == RecordFound::Kind::blocked) {
            decided(outcomeOf(movie, Interrupted::Outcome::blocked, why));
        } else if (run.found.kind == RecordFound::Kind::setAside) {
            decided(setAsideOutcome(movie, run.found, finished ? std::string() : "kept in fragments: " + why));
        } else {
            Interrupted result =
                outcomeOf(movie, finished ? Interrupted::Outcome::finished : Interrupted::Outcome::keptInFragments,
                          finished ? (run.alreadyRegular ? "it was finished already" : std::string()) : why);
            result.left = run.found.kind == RecordFound::Kind::left;
            decided(std::move(result));
        }
    }
    return done;
}

bool holdsInterruptedFinish(const std::filesystem::path& folder) { return !recordedMovies(folder).empty(); }

std::vector<Interrupted> dropOrphanedRecords(const std::filesystem::path& folder) {
    std::vector<Interrupted> done;
    for (const std::filesystem::path& movie : recordedMovies(folder))
        if (auto dropped = dropWhenOrphaned(movie)) done.push_back(*dropped);
    return done;
}

}  // namespace qev::MovieIndex
