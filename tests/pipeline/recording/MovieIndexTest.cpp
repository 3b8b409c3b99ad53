// Finishing a fragmented movie as the recorder leaves it, and as a crash, a full disk or another
// program may have damaged it: a movie the index maker does not fully understand stays as it is,
// and a finished one shows a player every picture and sound frame it showed before, at the same
// times and in the same order.
#include "CrashedFinish.h"
#include "MediaProbe.h"
#include "RecordingFixtures.h"
#include "pipeline/recording/MovieIndex.h"
#include "pipeline/recording/FinishGroup.h"
#include "pipeline/recording/TrackWriter.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

using namespace qev;
using namespace qev::test;

namespace {

uint32_t be32At(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | uint8_t(b.at(at + i));
    return v;
}

void putBe32(std::string& b, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) b.at(at + i) = char(uint8_t(v >> (8 * (3 - i))));
}

struct BoxAt {
    size_t start = 0, content = 0, end = 0;
};

// The boxes of `type` directly between `from` and `to` (32-bit sizes, as the recorder writes).
std::vector<BoxAt> boxesOf(const std::string& b, size_t from, size_t to, const std::string& type) {
    std::vector<BoxAt> found;
    while (from + 8 <= to) {
        const size_t size = be32At(b, from);
        if (size < 8 || from + size > to) break;
        if (b.compare(from + 4, 4, type) == 0) found.push_back({from, from + 8, from + size});
        from += size;
    }
    return found;
}

// The first box along a path of types inside the box `at`.
std::optional<BoxAt> inBox(const std::string& b, BoxAt at, const std::vector<std::string>& path) {
    for (const auto& type : path) {
        auto found = boxesOf(b, at.content, at.end, type);
        if (found.empty()) return std::nullopt;
        at = found.front();
    }
    return at;
}

// The first box along a path of types, from the top level down.
std::optional<BoxAt> findBox(const std::string& b, const std::vector<std::string>& path) {
    return inBox(b, BoxAt{0, 0, b.size()}, path);
}

// Sets the 32-bit field at `offset` in the one edit of the movie's track number `track` (from
// 0), in a version-0 edit list.
bool setEditField(std::string& b, size_t track, size_t offset, uint32_t value) {
    auto moov = findBox(b, {"moov"});
    if (!moov) return false;
    auto traks = boxesOf(b, moov->content, moov->end, "trak");
    if (traks.size() <= track) return false;
    auto elst = inBox(b, traks[track], {"edts", "elst"});
    if (!elst || b[elst->content] != 0 || be32At(b, elst->content + 4) != 1) return false;
    putBe32(b, elst->content + offset, value);
    return true;
}

// Sets the start (media time) of the one edit of the movie's track number `track` (from 0),
// in a version-0 edit list.
bool setEditStart(std::string& b, size_t track, uint32_t mediaTime) { return setEditField(b, track, 12, mediaTime); }

// The first box along a path of types inside the fragment header `moof`.
std::optional<BoxAt> inFragment(const std::string& b, const BoxAt& moof, const std::vector<std::string>& path) {
    return inBox(b, moof, path);
}

// Sets the length (in the movie's ticks) of the one edit of the movie's track number `track`
// (from 0), in a version-0 edit list.
bool setEditLength(std::string& b, size_t track, uint32_t length) { return setEditField(b, track, 8, length); }

// The first box along a path of types inside the movie's track number `track` (from 0).
std::optional<BoxAt> inTrack(const std::string& b, size_t track, const std::vector<std::string>& path) {
    auto moov = findBox(b, {"moov"});
    if (!moov) return std::nullopt;
    auto traks = boxesOf(b, moov->content, moov->end, "trak");
    if (traks.size() <= track) return std::nullopt;
    return inBox(b, traks[track], path);
}

// Gives each picture of the first fragment, by its number there, the composition offset
// `offset` (as its 32 bits), as a muxer writing B-frames would give them theirs: the run grows
// by one field a sample, and the fragment's data, which now starts further on, is found at its
// new place.
bool addCompositionOffsets(std::string& b, const std::function<uint32_t(size_t)>& offset) {
    auto moof = findBox(b, {"moof"});
    if (!moof) return false;
    auto trafs = boxesOf(b, moof->content, moof->end, "traf");
    if (trafs.empty()) return false;
    auto trun = boxesOf(b, trafs.front().content, trafs.front().end, "trun");
    if (trun.empty()) return false;
    const size_t c = trun.front().content;
    const uint32_t flags = be32At(b, c), count = be32At(b, c + 4);
    if ((flags & 0x800) || !(flags & 0x1)) return false;
    size_t perSample = 0;
    for (uint32_t f : {0x100u, 0x200u, 0x400u}) perSample += (flags & f) ? 4 : 0;
    const size_t samples = c + 8 + 4 + ((flags & 0x4) ? 4 : 0);
    if (samples + count * perSample != trun.front().end) return false;
    std::string runs;
    std::string field(4, '\0');
    for (size_t i = 0; i < count; ++i) {
        putBe32(field, 0, offset(i));
        runs += b.substr(samples + i * perSample, perSample) + field;
    }
    b.replace(samples, count * perSample, runs);
    const uint32_t grown = 4 * count;
    putBe32(b, c, flags | 0x800);
    for (size_t box : {trun.front().start, trafs.front().start, moof->start}) putBe32(b, box, be32At(b, box) + grown);
    // Every run of the fragment counts its data from the fragment's first byte.
    auto grownMoof = findBox(b, {"moof"});
    for (const auto& traf : boxesOf(b, grownMoof->content, grownMoof->end, "traf"))
        for (const auto& run : boxesOf(b, traf.content, traf.end, "trun"))
            if (be32At(b, run.content) & 0x1) putBe32(b, run.content + 8, be32At(b, run.content + 8) + grown);
    return true;
}

// Packets a player reads from each stream; empty when the file does not open.
std::vector<int> packetsPerStream(const std::filesystem::path& file) {
    std::vector<int> counts;
    if (auto probed = probe(file))
        for (const auto& s : probed->streams) counts.push_back(s.packets);
    return counts;
}

// Files in a folder, the hidden ones included.
long entriesIn(const std::filesystem::path& folder) {
    return long(std::distance(std::filesystem::directory_iterator(folder), {}));
}

// Pictures a player decodes and shows from each video stream (packets that a movie's edits hide
// are read, but not shown).
std::vector<int> picturesPerStream(const std::filesystem::path& file) {
    std::vector<int> counts;
    if (auto streams = decodeEveryStream(file))
        for (const auto& s : *streams)
            if (s.type == "video") counts.push_back(s.frames);
    return counts;
}

// When a player shows each picture and sound frame of each stream, decoded.
std::vector<std::vector<int64_t>> framesShown(const std::filesystem::path& file) {
    std::vector<std::vector<int64_t>> times;
    if (auto streams = decodeEveryStream(file))
        for (const auto& s : *streams) times.push_back(s.shown);
    return times;
}

}  // namespace

TEST(MovieIndex, DamagedMoviesStayAsTheyAreAndFinishingLosesNoPacket) {
    TempDir dir;
    const std::string fragments = recordedFragments(dir.path());
    ASSERT_GT(fragments.size(), 1000u);
    // The fuzz target's seeds are such files.
    if (const char* seeds = std::getenv("QEV_MOVIE_SEEDS"))
        writeFile(std::filesystem::path(seeds) / "recorded", fragments);

    struct Case {
        const char* name;
        std::function<bool(std::string&)> damage;  // false: the damage cannot be made on this file
        bool finishes;
    };
    const Case cases[] = {
        {"as recorded", [](std::string&) { return true; }, true},
        {"a short version-1 media header",
         [](std::string& b) {
             auto mdhd = findBox(b, {"moov", "trak", "mdia", "mdhd"});
             if (!mdhd) return false;
             b[mdhd->content] = 1;  // its fields are now read as 64-bit ones, past its end
             return true;
         },
         false},
        {"a run of four billion samples of the default size",
         [](std::string& b) {
             auto trun = findBox(b, {"moof", "traf", "trun"});
             if (!trun) return false;
             putBe32(b, trun->content, 0x000001);  // only a data offset follows
             putBe32(b, trun->content + 4, 0xfffffff0u);
             return true;
         },
         false},
        {"a last box without a size",
         [](std::string& b) {
             auto last = boxesOf(b, 0, b.size(), "mdat");
             if (last.empty() || last.back().end != b.size()) return false;
             putBe32(b, last.back().start, 0);
             return true;
         },
         false},
        {"five bytes after the last box",
         [](std::string& b) {
             b += std::string(
                 "\0\0\0\x0b"
                 "f",
                 5);
             return true;
         },
         false},
        {"a whole box after the last fragment",
         [](std::string& b) {
             b += std::string(
                 "\0\0\0\x0c"
                 "free"
                 "abcd",
                 12);
             return true;
         },
         true},
        {"a last fragment whose pictures have no duration",
         [](std::string& b) {
             // Its track header loses the flag of its default duration, so the movie's default
             // (none) holds, and every picture of the last fragment starts at one time: players
             // place such pictures differently, so the movie is left in fragments.
             auto moofs = boxesOf(b, 0, b.size(), "moof");
             if (moofs.empty()) return false;
             auto trafs = boxesOf(b, moofs.back().content, moofs.back().end, "traf");
             if (trafs.empty()) return false;
             auto tfhd = boxesOf(b, trafs.front().content, trafs.front().end, "tfhd");
             if (tfhd.empty() || be32At(b, tfhd.front().content) != 0x020038) return false;
             putBe32(b, tfhd.front().content, 0x020034);
             return true;
         },
         false},
        {"a movie box without its header",
         [](std::string& b) {
             auto mvhd = findBox(b, {"moov", "mvhd"});
             if (!mvhd) return false;
             b.replace(mvhd->start + 4, 4, "jart");
             return true;
         },
         false},
        {"a sound edit whose start is no media time",
         [](std::string& b) { return setEditStart(b, 1, 0xff000400u); },  // negative, and not -1
         false},
        {"a picture edit that starts after the last picture",
         [](std::string& b) { return setEditStart(b, 0, 90000 * 10); },  // ten seconds in
         false},
        {"a picture edit list that counts no edits but holds one",
         [](std::string& b) {
             auto elst = findBox(b, {"moov", "trak", "edts", "elst"});
             if (!elst || be32At(b, elst->content + 4) != 1) return false;
             putBe32(b, elst->content + 4, 0);
             return true;
         },
         false},
        {"a picture time scale past a signed 32-bit number",
         [](std::string& b) {
             auto mdhd = findBox(b, {"moov", "trak", "mdia", "mdhd"});
             if (!mdhd || b[mdhd->content] != 0) return false;
             putBe32(b, mdhd->content + 12, 0x90010000u);
             return true;
         },
         false},
        {"a track fragment at the top level",
         [](std::string& b) {
             // The last fragment header's type damaged into that of the track fragment in it.
             auto moofs = boxesOf(b, 0, b.size(), "moof");
             if (moofs.empty()) return false;
             b.replace(moofs.back().start + 4, 4, "traf");
             return true;
         },
         false},
        {"a sound sample description larger than its box",
         [](std::string& b) {
             auto at = inTrack(b, 1, {"mdia", "minf", "stbl", "stsd"});
             if (!at) return false;
             // The entry's size, after the version and the count, gains 2^19 bytes.
             b[at->content + 9] = char(uint8_t(b[at->content + 9]) | 0x08);
             return true;
         },
         false},
        {"a sound description whose decoder data claims more than it holds",
         [](std::string& b) {
             // One bad byte inside the copied sample description: the length of the decoder's
             // data gains 2^21 bytes. Read in fragments, it runs on into the fragments after
             // the movie box; finished, past the end of the file.
             auto stsd = inTrack(b, 1, {"mdia", "minf", "stbl", "stsd"});
             if (!stsd) return false;
             const size_t esds = b.find("esds", stsd->content);
             const size_t length = b.find(std::string("\x05\x80\x80\x80", 4), esds);
             if (esds >= stsd->end || length >= stsd->end) return false;
             b[length + 1] = char(0x81);
             return true;
         },
         false},
        {"a picture edit list of one empty edit",
         [](std::string& b) { return setEditStart(b, 0, 0xffffffffu); },  // -1: no media
         false},
        {"a picture edit longer than the 32 bits of its field",
         [](std::string& b) {
             // The movie's time scale at the most players hold, and the pictures of the last
             // fragment lasting ten times as long: the edit over them needs more than 32 bits.
             auto mvhd = findBox(b, {"moov", "mvhd"});
             auto moofs = boxesOf(b, 0, b.size(), "moof");
             if (!mvhd || b[mvhd->content] != 0 || moofs.empty()) return false;
             putBe32(b, mvhd->content + 12, 0x7fffffffu);
             auto trafs = boxesOf(b, moofs.back().content, moofs.back().end, "traf");
             if (trafs.empty()) return false;
             auto tfhd = boxesOf(b, trafs.front().content, trafs.front().end, "tfhd");
             if (tfhd.empty() || be32At(b, tfhd.front().content) != 0x020038) return false;
             putBe32(b, tfhd.front().content + 8, be32At(b, tfhd.front().content + 8) * 10);
             return true;
         },
         false},
        {"pictures with composition offsets that players take as negative",
         [](std::string& b) {
             // The first fragment's pictures shown two frames (6000 of 90000) before they are
             // decoded: readers take the offset as signed, so those shown first come before
             // the edit's start.
             return addCompositionOffsets(b, [](size_t) { return uint32_t(-6000); });
         },
         false},
        {"a picture shown 2^31-1 ticks after it is decoded",
         [](std::string& b) {
             // A damaged offset among small ones: players take it as it is from the fragment,
             // but drop the finished movie's whole table of offsets for it.
             return addCompositionOffsets(b, [](size_t i) { return i == 1 ? 0x7fffffffu : i == 2 ? 1u : 0u; });
         },
         false},
        {"a picture edit that starts inside the first picture",
         // 512 of the picture's 3000 ticks: the finished movie would hide that picture and show
         // every later one earlier against the sound.
         [](std::string& b) { return setEditStart(b, 0, 512); }, false},
        {"pictures reordered by negative composition offsets",
         [](std::string& b) {
             // Each pair of pictures swapped, the second shown a frame before it is decoded:
             // libavformat moves a regular movie's decoding times back for it, not the
             // fragments', and the finished movie would hide a picture.
             return addCompositionOffsets(b, [](size_t i) { return i % 2 ? uint32_t(-3000) : 3000u; });
         },
         false},
        {"pictures reordered so that none is shown at the edit's start",
         [](std::string& b) {
             // The first picture shown starts a frame after the edit: finished, every picture
             // would move a frame earlier against the sound.
             return addCompositionOffsets(b, [](size_t i) { return i % 2 ? 0u : 6000u; });
         },
         false},
        {"a sound edit that starts inside the first sound frame",
         [](std::string& b) { return setEditStart(b, 1, 100); },  // the first frame's first samples cut
         true},
        {"a first picture that is no sync sample",
         [](std::string& b) {
             // The first fragment's first picture flagged as depending on others.
             auto trun = findBox(b, {"moof", "traf", "trun"});
             if (!trun || be32At(b, trun->content) != 0x205) return false;
             putBe32(b, trun->content + 12, 0x1010000);
             return true;
         },
         true},
        {"a sound edit one tick long",
         // The media edit's length is made anew from the samples: the movie finishes, and plays
         // as it did.
         [](std::string& b) { return setEditLength(b, 1, 1); }, true},
        {"picture samples that cover their fragment's header",
         [](std::string& b) {
             // The second fragment's pictures start at the fragment's own first byte.
             auto moofs = boxesOf(b, 0, b.size(), "moof");
             if (moofs.size() < 2) return false;
             auto trafs = boxesOf(b, moofs[1].content, moofs[1].end, "traf");
             if (trafs.empty()) return false;
             auto trun = boxesOf(b, trafs.front().content, trafs.front().end, "trun");
             if (trun.empty() || !(be32At(b, trun.front().content) & 0x1)) return false;
             putBe32(b, trun.front().content + 8, 0);
             return true;
         },
         false},
        {"a track box that runs past the movie box",
         [](std::string& b) {
             auto trak = findBox(b, {"moov", "trak"});
             if (!trak) return false;
             putBe32(b, trak->start, be32At(b, trak->start) + 0x10000);
             return true;
         },
         false},
        // Damage no check knows of: the finished movie reads worse, and is put back.
        {"a text in the user data that runs past its box",
         [](std::string& b) {
             auto udta = findBox(b, {"moov", "udta"});
             if (!udta || udta->end - udta->content < 12) return false;
             // The first item's text length (after its size and type) gains three bytes.
             const size_t length = udta->content + 8;
             b[length + 1] = char(uint8_t(b[length + 1]) + 3);
             return true;
         },
         false},
        {"a sound data reference larger than its list",
         [](std::string& b) {
             auto dref = inTrack(b, 1, {"mdia", "minf", "dinf", "dref"});
             if (!dref || dref->end - dref->content < 16) return false;
             // The first reference's size (after the version and the count) gains 2^15 bytes.
             b[dref->content + 10] = char(uint8_t(b[dref->content + 10]) | 0x80);
             return true;
         },
         false},
        {"a picture that lasts 2^32-1 ticks",
         [](std::string& b) {
             // Every fragment's pictures after the first start that much later, so the last
             // picture of the first lasts until then. Its track's table holds that duration, but
             // libavformat takes one so long in a table as damage and makes it one tick, where
             // it follows the fragments' times: the finished movie, of as many packets, would
             // show every later picture hours earlier.
             auto moofs = boxesOf(b, 0, b.size(), "moof");
             if (moofs.size() < 2) return false;
             for (size_t k = 1; k < moofs.size(); ++k) {
                 auto tfdt = inFragment(b, moofs[k], {"traf", "tfdt"});
                 if (!tfdt || b[tfdt->content] != 1) return false;
                 const uint64_t time = (uint64_t(be32At(b, tfdt->content + 4)) << 32 | be32At(b, tfdt->content + 8)) +
                                       0xffffffffull - 3000;
                 putBe32(b, tfdt->content + 4, uint32_t(time >> 32));
                 putBe32(b, tfdt->content + 8, uint32_t(time));
             }
             return true;
         },
         false},
        {"chunks in the movie box's empty tables (a player reads no packet of the track)",
         [](std::string& b) {
             auto stco = inTrack(b, 0, {"mdia", "minf", "stbl", "stco"});
             if (!stco || be32At(b, stco->content + 4) != 0) return false;
             putBe32(b, stco->content + 4, 240);  // no room for one: libavformat gives up on the track
             return true;
         },
         false},
        {"a box whose 64-bit size wraps around",
         [](std::string& b) {
             auto traf = findBox(b, {"moof", "traf"});
             if (!traf) return false;
             // The first box in the fragment's track: a 64-bit size of nearly 2^64.
             const size_t child = traf->content;
             putBe32(b, child, 1);
             putBe32(b, child + 8, 0xffffffffu);
             putBe32(b, child + 12, 0xfffffff8u);
             return true;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = fragments;
        ASSERT_TRUE(c.damage(bytes)) << "the damage cannot be made on this file";
        const auto file = dir / "damaged.mov";
        writeFile(file, bytes);
        const std::vector<int> before = packetsPerStream(file);
        const std::vector<int> picturesBefore = picturesPerStream(file);
        const std::vector<std::vector<int64_t>> shownBefore = framesShown(file);
        const long filesBefore = entriesIn(dir.path());

        std::string why;
        const bool finished = MovieIndex::makeRegular(file, &why);
        EXPECT_EQ(finished, c.finishes) << why;
        const std::vector<int> after = packetsPerStream(file);
        const std::vector<int> picturesAfter = picturesPerStream(file);
        // What finishing kept aside is gone once it is decided.
        EXPECT_EQ(entriesIn(dir.path()), filesBefore);
        if (!finished) {
            EXPECT_FALSE(why.empty());
            EXPECT_TRUE(readFile(file) == bytes) << "a movie that was not finished was changed";
        } else {
            EXPECT_EQ(ffmpegErrors(file), "");
            // Every picture and sound frame shown as before, at its time and in its order.
            EXPECT_EQ(framesShown(file), shownBefore);
        }
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < before.size(); ++i) EXPECT_GE(after[i], before[i]) << "stream " << i;
        ASSERT_EQ(picturesAfter.size(), picturesBefore.size());
        for (size_t i = 0; i < picturesBefore.size(); ++i)
            EXPECT_GE(picturesAfter[i], picturesBefore[i]) << "video stream " << i;
    }
}

// A movie in fragments as another muxer (ffmpeg's, with B-frames) writes it, and the same movie
// damaged so that finishing it would change what a player reads of a stream. Each of the
// read-back's comparisons has a case that only it refuses: the movie is left as it was, and
// decodes, stream by stream, the frames it decoded in fragments. A sound data reference that
// claims 18,657 bytes where it has 12 is refused before anything is written: reading the
// fragments, libavformat reads past the claim into the file and back; reading the finished movie,
// whose index lies at the end of the file, the claim runs past the end and the sound track loses
// its codec, or not, by how far each read reaches.
TEST(MovieIndex, AFinishAfterWhichAStreamDecodesOtherwiseIsRefused) {
    TempDir dir;
    const std::string byFfmpeg = readFile(std::filesystem::path(QEV_MOVIE_CORPUS) / "bframes-by-ffmpeg");
    ASSERT_GT(byFfmpeg.size(), 957u);
    ASSERT_EQ(byFfmpeg.compare(957, 4, "url "), 0) << "the sound track's data reference moved";
    ASSERT_EQ(be32At(byFfmpeg, 953), 12u);
    std::string overlong = byFfmpeg;
    overlong[955] = char(0x48);
    overlong[956] = char(0xe1);
    // The recorder's movie (whose fragments count their data from their own start, so the movie
    // box may grow) with a copy of its sound track's stream description put in the extends box,
    // its decoder set-up one byte longer: libavformat, reading the fragments, gives the sound track
    // (the last one before it) that set-up; the finished movie has no extends box.
    const std::string recorded = recordedFragments(dir.path());
    std::string setUpInExtends = recorded;
    {
        auto esds = inTrack(setUpInExtends, 1, {"mdia", "minf", "stbl", "stsd"});
        ASSERT_TRUE(esds);
        const size_t found = setUpInExtends.find("esds", esds->content);
        ASSERT_NE(found, std::string::npos);
        // The decoder's set-up: the descriptor tagged 5, its length in up to four 7-bit bytes.
        size_t at = setUpInExtends.find('\x05', found + 8);
        ASSERT_NE(at, std::string::npos);
        size_t length = 0;
        for (++at; uint8_t(setUpInExtends[at]) & 0x80; ++at)
            length = length << 7 | (uint8_t(setUpInExtends[at]) & 0x7f);
        length = length << 7 | uint8_t(setUpInExtends[at++]);
        const std::string setUp = setUpInExtends.substr(at, length) + std::string(1, '\0');
        ASSERT_LT(setUp.size(), 100u);
        std::string decoder = "\x40\x15" + std::string(11, '\0') + "\x05" + char(setUp.size()) + setUp;
        std::string stream = std::string(3, '\0') + "\x04" + char(decoder.size()) + decoder;
        std::string box = std::string(4, '\0') + "\x03" + char(stream.size()) + stream;
        box = std::string(4, '\0') + "esds" + box;
        putBe32(box, 0, uint32_t(box.size()));
        auto moov = findBox(setUpInExtends, {"moov"});
        auto mvex = findBox(setUpInExtends, {"moov", "mvex"});
        ASSERT_TRUE(moov && mvex);
        setUpInExtends.insert(mvex->end, box);
        putBe32(setUpInExtends, mvex->start, uint32_t(mvex->end - mvex->start + box.size()));
        putBe32(setUpInExtends, moov->start, uint32_t(moov->end - moov->start + box.size()));
    }
    // The recorder's picture track with its empty chunk table claiming 240 chunks: libavformat
    // gives up on the track's header in the fragmented movie, which keeps the index its fragments
    // gave but gives no packet; finished, its rebuilt tables would make it play.
    std::string pictureUnread = recorded;
    {
        auto stco = inTrack(pictureUnread, 0, {"mdia", "minf", "stbl", "stco"});
        ASSERT_TRUE(stco && be32At(pictureUnread, stco->content + 4) == 0);
        putBe32(pictureUnread, stco->content + 4, 240);
    }
    struct Case {
        const char* name;
        const std::string& movie;
        const char* refusal;  // none: finished
    };
    const Case cases[] = {
        {"as ffmpeg wrote it", byFfmpeg, nullptr},
        {"a sound data reference that claims more than it holds", overlong,
         "a data reference that claims more than its box holds"},
        {"a stream description in the extends box", setUpInExtends,
         "the finished movie shows otherwise (track 2 is read with another set-up of its codec)"},
        {"chunks in the picture track's empty tables", pictureUnread,
         "the finished movie shows otherwise (track 1 not read before, from byte "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir / "by ffmpeg.mov";
        writeFile(file, c.movie);
        const std::vector<std::vector<int64_t>> decoded = MovieIndex::framesDecodedPerStream(file);
        ASSERT_EQ(decoded.size(), 2u);
        if (&c.movie == &byFfmpeg || &c.movie == &overlong) {
            EXPECT_EQ(decoded[0].size(), 40u);
            EXPECT_EQ(decoded[1].size(), 88u) << "every sound frame plays in fragments";
        }
        const long filesBefore = entriesIn(dir.path());

        std::string why;
        EXPECT_EQ(MovieIndex::makeRegular(file, &why), c.refusal == nullptr) << why;
        EXPECT_EQ(entriesIn(dir.path()), filesBefore) << "a record left beside the movie";
        if (!c.refusal) {
            EXPECT_TRUE(readFile(file) != c.movie);
        } else {
            EXPECT_TRUE(readFile(file) == c.movie) << "a movie that was not finished was changed";
            EXPECT_TRUE(why.starts_with(c.refusal)) << why;
        }
        EXPECT_EQ(MovieIndex::framesDecodedPerStream(file), decoded);
    }
}

// Run by the test below in a process of its own: finishes a movie under a file size limit, so
// that the kernel kills the process (SIGXFSZ) as it appends the index past the limit, as a
// crash or a power cut would stop it.
TEST(MovieIndexChild, FinishUnderAFileSizeLimit) {
    const char* movie = std::getenv("QEV_FINISH_MOVIE");
    const char* limit = std::getenv("QEV_FINISH_FILE_LIMIT");
    if (!movie || !limit) GTEST_SKIP() << "run by MovieIndex.AFinishCutShortIsPutBackAndDoneAgain";
    const rlim_t bytes = std::stoull(limit);
    const rlimit size{bytes, bytes}, noCore{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &size), 0);
    std::string why;
    MovieIndex::makeRegular(movie, &why);
    FAIL() << "the finish went past the file size limit: " << why;
}

TEST(MovieIndex, AFinishCutShortIsPutBackAndDoneAgain) {
    TempDir dir;
    const std::string fragments = recordedFragments(dir.path());
    ASSERT_GT(fragments.size(), 1000u);
    const auto file = dir / "cut short.mov";
    // Stopped as the index is about to be appended, and a little way into it.
    for (size_t into : {size_t(0), size_t(100)}) {
        SCOPED_TRACE(into);
        writeFile(file, fragments);
        const std::vector<int> before = packetsPerStream(file);
        const long filesBefore = entriesIn(dir.path());

        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) environment.emplace_back(*e);
        environment.push_back("QEV_FINISH_MOVIE=" + file.string());
        environment.push_back("QEV_FINISH_FILE_LIMIT=" + std::to_string(fragments.size() + into));
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = "/proc/self/exe", filter = "--gtest_filter=MovieIndexChild.FinishUnderAFileSizeLimit";
        char* argv[] = {program.data(), filter.data(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;

        // The movie as the stop left it (its fragments, and the start of the index after them),
        // and beside it what finishing kept aside.
        const std::string left = readFile(file);
        EXPECT_EQ(left.size(), fragments.size() + into);
        EXPECT_TRUE(left.compare(0, fragments.size(), fragments) == 0);
        EXPECT_EQ(entriesIn(dir.path()), filesBefore + 1);

        // The next finish puts the movie back, then finishes it.
        std::string why;
        EXPECT_TRUE(MovieIndex::makeRegular(file, &why)) << why;
        EXPECT_EQ(entriesIn(dir.path()), filesBefore);
        EXPECT_EQ(ffmpegErrors(file), "");
        const std::vector<int> after = packetsPerStream(file);
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < before.size(); ++i) EXPECT_GE(after[i], before[i]) << "stream " << i;
    }
}

// A record of a finish is the user's alone: owner-only.
TEST(MovieIndex, TheRecordOfAFinishIsOwnerOnly) {
    TempDir dir;
    const std::string fragments = recordedFragments(dir.path());
    const auto file = dir / "take.mov";
    writeFile(file, fragments);
    ASSERT_TRUE(finishKilledByFileLimit(file, fragments.size()));
    struct stat st {};
    ASSERT_EQ(::lstat((dir / ".take.mov.undo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A finish killed at any step (a crash, a kill or a power cut), then the recovery a restart runs:
// the movie reads every packet and is the very file a finish never cut short makes. So too a
// recovery killed at any step while it replaces the record it found (one a quit left, one cut
// short while it was written) with its own: the movie has a record at every step.
TEST(MovieIndex, AFinishKilledAtAnyStepIsFinishedAgainByTheRecovery) {
    TempDir dir;
    const std::string fragments = recordedFragments(dir.path());
    const auto folder = dir / "take";
    std::filesystem::create_directories(folder);
    const auto file = folder / "camera.mov";
    writeFile(file, fragments);
    std::string why;
    ASSERT_TRUE(MovieIndex::makeRegular(file, &why)) << why;
    const std::string oneShot = readFile(file);
    ASSERT_TRUE(oneShot != fragments);
    const std::vector<int> packets = packetsPerStream(file);
    ASSERT_EQ(packets.size(), 2u);

    struct Case {
        const char* name;
        std::optional<std::string> record;  // beside the movie before the finish; none: the writer's finish
        int killedAtLeast, recoveredAtLeast;
    };
    // The record written and synced, the index written and synced, every fragment header
    // renamed, a sync, the record removed: each a step the finish can be killed at; replacing a
    // record found adds its rename.
    const Case cases[] = {
        {"the writer's finish", std::nullopt, 9, 7},
        {"a recovery of a record a quit left", std::string("qevleft1"), 10, 8},
        {"a recovery of a record cut short", std::string("qevundo2\0\0\0", 11), 10, 8},
    };
    for (const Case& c : cases) {
        int killed = 0, recovered = 0;
        for (int step = 1; step < 10000; ++step) {
            SCOPED_TRACE(std::string(c.name) + ", killed at step " + std::to_string(step));
            writeFile(file, fragments);
            if (c.record) writeFile(folder / ".camera.mov.undo", *c.record);
            if (!finishKilledAtStep(c.record ? folder : file, step)) break;  // over before that step
            ++killed;
            if (MovieIndex::holdsInterruptedFinish(folder)) {
                ++recovered;
                const auto done = MovieIndex::finishInterrupted(folder);
                ASSERT_EQ(done.size(), 1u);
                EXPECT_EQ(done[0].outcome, MovieIndex::Interrupted::Outcome::finished) << done[0].describe();
            }
            // Killed before the record was written nothing was touched; after it was removed the
            // movie was finished.
            EXPECT_FALSE(MovieIndex::holdsInterruptedFinish(folder));
            EXPECT_EQ(entriesIn(folder), 1);
            if (::testing::Test::HasFailure()) return;
            EXPECT_EQ(packetsPerStream(file), packets);
            EXPECT_TRUE(readFile(file) == oneShot) << "not the file of a finish never cut short";
        }
        SCOPED_TRACE(c.name);
        EXPECT_GE(killed, c.killedAtLeast);
        EXPECT_GE(recovered, c.recoveredAtLeast);
    }
}

// A movie that another writer changes while it is finished, at any step of the finish up to the
// moment the finish keeps it and at any read of its read-back, is never reported finished. One it
// grows (its next fragment appended) is put back with the fragment kept where it was added: byte
// for byte the movie the other writer made, every frame of it shown. Another file put at the
// movie's name is left as it is, the movie it took the name of put back.
TEST(MovieIndex, AMovieChangedWhileItIsFinishedIsPutBackWithWhatWasAdded) {
    TempDir dir;
    const std::string fragments = recordedFragments(dir.path());
    size_t last = 0;
    for (const BoxAt& moof : boxesOf(fragments, 0, fragments.size(), "moof")) last = moof.start;
    ASSERT_GT(last, 0u);
    const std::string before = fragments.substr(0, last), growth = fragments.substr(last);
    const auto folder = dir / "take";
    std::filesystem::create_directories(folder);
    const auto file = folder / "screen.mov";
    writeFile(file, fragments);
    const std::vector<std::vector<int64_t>> shownWhole = framesShown(file);
    writeFile(file, before);
    const std::vector<std::vector<int64_t>> shownBefore = framesShown(file);
    ASSERT_EQ(shownWhole.size(), 2u);
    ASSERT_GT(shownWhole[0].size(), shownBefore[0].size());

    const auto other = dir / "other.mov";
    const std::function<void()> append = [&] { std::ofstream(file, std::ios::binary | std::ios::app) << growth; };
    const std::function<void()> replace = [&] { std::filesystem::rename(other, file); };
    struct Case {
        const char* name;
        ChangedAt (*walk)(const std::filesystem::path&, int, const std::function<void()>&);
        const std::function<void()>& change;
        const std::string& after;  // the file at the movie's name once the finish is over
        const std::vector<std::vector<int64_t>>& shown;
        int atLeast;  // points walked
    };
    // The steps: the record written and synced, the index appended and synced, every fragment
    // header renamed and a sync. The read-back: its first page, a page for each box it walks, the
    // index, a packet (how many boxes depends on how the encoder cut the fragments).
    const Case cases[] = {
        {"its next fragment appended", finishChangedAtStep, append, fragments, shownWhole, 8},
        {"another file put at its name", finishChangedAtStep, replace, before, shownBefore, 8},
        {"its next fragment appended during the read-back", finishChangedAtReadBack, append, fragments, shownWhole, 3},
    };
    for (const Case& c : cases) {
        int changed = 0;
        for (int point = 1; point < 10000; ++point) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(point));
            writeFile(file, before);
            writeFile(other, before);
            const ChangedAt at = c.walk(file, point, c.change);
            std::filesystem::remove(other);
            if (at != ChangedAt::changed) {
                if (c.walk == finishChangedAtStep) {
                    EXPECT_EQ(at, ChangedAt::committed) << "the finish was over before it removed its record";
                }
                break;
            }
            ++changed;
            EXPECT_TRUE(readFile(file) == c.after) << "not the movie the other writer made";
            EXPECT_EQ(entriesIn(folder), 1);
            EXPECT_EQ(ffmpegErrors(file), "");
            EXPECT_EQ(framesShown(file), c.shown);
            if (::testing::Test::HasFailure()) return;
        }
        SCOPED_TRACE(c.name);
        EXPECT_GE(changed, c.atLeast);
    }
}

// A record is named after its movie: one of a movie since deleted, with another movie recorded at
// its path, is set aside and never applied, and the movie at hand is finished as if it were not
// there. A record whose movie is gone is removed.
TEST(MovieIndex, ARecordOfAnotherMovieAtItsPathIsSetAsideNeverApplied) {
    TempDir dir;
    const std::string fragments = recordedFragments(dir.path());
    const auto folder = dir / "take";
    std::filesystem::create_directories(folder);
    const auto file = folder / "camera.mov";
    const auto record = folder / ".camera.mov.undo";
    const auto aside = folder / ".camera.mov.undo.aside";
    writeFile(file, fragments);
    ASSERT_TRUE(finishKilledByFileLimit(file, fragments.size() + 100));
    const std::string kept = readFile(record);
    ASSERT_FALSE(kept.empty());

    std::filesystem::create_directories(dir / "another");
    const std::string anotherRecording = recordedFragments(dir / "another", 40);
    struct Case {
        const char* name;
        std::string movie;
    };
    // The same layout (every fragment header where the record has one), made at another time,
    // and longer.
    std::string sameLayout = fragments;
    {
        auto mvhd = findBox(sameLayout, {"moov", "mvhd"});
        ASSERT_TRUE(mvhd && sameLayout[mvhd->content] == 0);
        putBe32(sameLayout, mvhd->content + 4, be32At(sameLayout, mvhd->content + 4) + 3600);
        sameLayout += std::string(
            "\0\0\0\x0c"
            "free"
            "abcd",
            12);
    }
    const Case cases[] = {
        {"another recording", anotherRecording},
        {"another movie of the same layout", sameLayout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(aside);
        writeFile(record, kept);
        writeFile(file, c.movie);
        const std::vector<int> before = packetsPerStream(file);
        std::string why;
        EXPECT_TRUE(MovieIndex::makeRegular(file, &why)) << why;
        EXPECT_GE(readFile(file).size(), c.movie.size());
        const std::vector<int> after = packetsPerStream(file);
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < before.size(); ++i) EXPECT_GE(after[i], before[i]) << "stream " << i;
        EXPECT_EQ(ffmpegErrors(file), "");
        EXPECT_FALSE(std::filesystem::exists(record));
        EXPECT_TRUE(readFile(aside) == kept) << "the record was not set aside as it was";

        // Through the recovery a restart runs: set aside too, and the movie finished.
        writeFile(record, kept);
        writeFile(file, c.movie);
        const auto done = MovieIndex::finishInterrupted(folder);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].outcome, MovieIndex::Interrupted::Outcome::setAside) << done[0].describe();
        EXPECT_FALSE(std::filesystem::exists(record));
        const std::vector<int> recovered = packetsPerStream(file);
        ASSERT_EQ(recovered.size(), before.size());
        for (size_t i = 0; i < before.size(); ++i) EXPECT_GE(recovered[i], before[i]) << "stream " << i;
    }

    // The movie deleted: its record is of no use, before a recording writes there and by the
    // recovery alike.
    for (int recovery = 0; recovery < 2; ++recovery) {
        SCOPED_TRACE(recovery ? "the recovery" : "before a recording");
        std::filesystem::remove(file);
        std::filesystem::remove(aside);
        writeFile(record, kept);
        const auto done = recovery ? MovieIndex::finishInterrupted(folder) : MovieIndex::dropOrphanedRecords(folder);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].outcome, MovieIndex::Interrupted::Outcome::dropped);
        EXPECT_EQ(entriesIn(folder), 0);
    }
}

// Whatever stands at a record's name (a link, a pipe, a folder) is set aside as it is: never
// followed, never waited on, and the finish goes on.
TEST(MovieIndex, WhatStandsAtARecordsNameIsNeitherFollowedNorWaitedOn) {
    TempDir dir;
    const std::string fragments = recordedFragments(dir.path());
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& at, const std::filesystem::path& target)> make;
        bool targetExists;
    };
    const Case cases[] = {
        {"a link to a file of the user's",
         [](const auto& at, const auto& target) {
             writeFile(target, "the user's words");
             std::filesystem::create_symlink(target, at);
         },
         true},
        {"a link to no file yet",
         [](const auto& at, const auto& target) { std::filesystem::create_symlink(target, at); }, false},
        {"a pipe", [](const auto& at, const auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false},
        {"a folder", [](const auto& at, const auto&) { std::filesystem::create_directory(at); }, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = dir / ("take " + std::to_string(++n));
        std::filesystem::create_directories(folder);
        const auto file = folder / "camera.mov";
        const auto at = folder / ".camera.mov.undo";
        const auto target = dir / ("target " + std::to_string(n));
        writeFile(file, fragments);
        c.make(at, target);
        const std::string targetBefore = c.targetExists ? readFile(target) : std::string();

        // A hang-only watchdog: a finish that waits on the pipe is let go, and fails.
        auto finished = std::async(std::launch::async, [&] {
            std::string why;
            const bool ok = MovieIndex::makeRegular(file, &why);
            return ok ? std::string() : "not finished: " + why;
        });
        if (finished.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            ADD_FAILURE() << "the finish waits on what stands at the record's name";
            const int release = ::open(at.c_str(), O_WRONLY | O_NONBLOCK);
            if (release >= 0) ::close(release);
        }
        EXPECT_EQ(finished.get(), "");
        EXPECT_EQ(std::filesystem::exists(target), c.targetExists);
        if (c.targetExists) {
            EXPECT_TRUE(readFile(target) == targetBefore) << "the link's target was changed";
        }
        struct stat st {};
        EXPECT_NE(::lstat(at.c_str(), &st), 0) << "still at the record's name";
        EXPECT_EQ(::lstat((folder / ".camera.mov.undo.aside").c_str(), &st), 0) << "not set aside";
        EXPECT_EQ(ffmpegErrors(file), "");
    }
}

namespace {

// A movie of `fragments` in `folder`, whose finish was killed as it appended its index: the
// movie half-finished, its record beside it. Returns the file a finish never cut short makes.
std::string cutShortIn(const std::filesystem::path& folder, const std::string& fragments,
                       const std::string& name = "camera.mov") {
    std::filesystem::create_directories(folder);
    const auto file = folder / name;
    writeFile(file, fragments);
    std::string why;
    EXPECT_TRUE(MovieIndex::makeRegular(file, &why)) << why;
    const std::string oneShot = readFile(file);
    writeFile(file, fragments);
    EXPECT_TRUE(finishKilledByFileLimit(file, fragments.size() + 100));
    EXPECT_TRUE(MovieIndex::holdsInterruptedFinish(folder));
    return oneShot;
}

// What a recovery is tried on: the recorder's movie in fragments, a whole record of it (its
// finish cut short), and another movie; made in `dir`.
struct Movies {
    std::string fragments, kept, another;
};
Movies moviesIn(const std::filesystem::path& dir) {
    Movies movies;
    movies.fragments = recordedFragments(dir);
    cutShortIn(dir / "cut", movies.fragments);
    movies.kept = readFile(dir / "cut" / ".camera.mov.undo");
    std::filesystem::create_directories(dir / "another");
    movies.another = recordedFragments(dir / "another", 40);
    return movies;
}

// What a recovery of `folder` says, line by line, as its outcomes are decided.
std::vector<std::string> recoveryLines(const std::filesystem::path& folder) {
    std::vector<std::string> lines;
    MovieIndex::finishInterrupted(folder, {},
                                  [&](const MovieIndex::Interrupted& done) { lines.push_back(done.describe()); });
    return lines;
}

}  // namespace

// A quit never waits for another process: a recovery waiting for a movie's lock that another
// process's finish holds ends at once when stopped, and leaves the movie and its record as they
// were, for a later start to finish.
TEST(MovieIndex, AStopEndsARecoveryWaitingForAnotherFinishOfTheMovie) {
    TempDir dir;
    const std::string fragments = recordedFragments(dir.path());
    const auto folder = dir / "take";
    const auto file = folder / "camera.mov";
    const std::string oneShot = cutShortIn(folder, fragments);
    const std::string cut = readFile(file), record = readFile(folder / ".camera.mov.undo");

    LockHeldElsewhere other(file);
    ASSERT_TRUE(other.held());
    std::stop_source quit;
    std::promise<void> waiting;
    std::vector<std::string> lines;
    auto recovery = std::async(std::launch::async, [&] {
        return MovieIndex::finishInterrupted(folder, quit.get_token(), [&](const MovieIndex::Interrupted& done) {
            lines.push_back(done.describe());
            if (done.outcome == MovieIndex::Interrupted::Outcome::waiting) waiting.set_value();
        });
    });
    // Hang bounds only: the wait is the other process's, for as long as it holds the lock.
    ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
    quit.request_stop();
    if (recovery.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        other.release();
        FAIL() << "the stop did not end the wait";
    }
    const auto done = recovery.get();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].outcome, MovieIndex::Interrupted::Outcome::abandoned) << done[0].describe();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "camera.mov: another finish of the movie runs; waiting for it",
                         "camera.mov: abandoned for a quit while another finish of the movie ran; the movie is "
                         "finished at a later start",
                     }));
    EXPECT_TRUE(readFile(file) == cut) << "the movie was changed";
    EXPECT_TRUE(readFile(folder / ".camera.mov.undo") == record) << "the record was changed";

    // The later start.
    other.release();
    const auto later = MovieIndex::finishInterrupted(folder);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].outcome, MovieIndex::Interrupted::Outcome::finished) << later[0].describe();
    EXPECT_TRUE(readFile(file) == oneShot) << "not the file of a finish never cut short";
    EXPECT_EQ(entriesIn(folder), 1);
}

// A stop between two movies of a folder: the one finished stays so, the next is left with its
// record as it was, and a later start finishes it.
TEST(MovieIndex, AStopEndsARecoveryBetweenTwoMovies) {
    TempDir dir;
    const std::string fragments = recordedFragments(dir.path());
    const auto folder = dir / "take";
    const std::string camera = cutShortIn(folder, fragments, "camera.mov");
    const std::string screen = cutShortIn(folder, fragments, "screen.mov");
    const std::string cut = readFile(folder / "screen.mov");

    std::stop_source quit;
    const auto done = MovieIndex::finishInterrupted(folder, quit.get_token(),
                                                    [&](const MovieIndex::Interrupted&) { quit.request_stop(); });
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].movie.filename(), "camera.mov");
    EXPECT_EQ(done[0].outcome, MovieIndex::Interrupted::Outcome::finished) << done[0].describe();
    EXPECT_TRUE(readFile(folder / "camera.mov") == camera);
    EXPECT_TRUE(readFile(folder / "screen.mov") == cut) << "the movie after the stop was changed";
    EXPECT_TRUE(MovieIndex::holdsInterruptedFinish(folder));

    const auto later = MovieIndex::finishInterrupted(folder);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].movie.filename(), "screen.mov");
    EXPECT_TRUE(readFile(folder / "screen.mov") == screen) << "not the file of a finish never cut short";
    EXPECT_EQ(entriesIn(folder), 2);
}

// The studio and the editor recovering the same movie at once: the one that takes the lock
// first finishes it and says so; the other, finding the record gone once it has the lock, says
// what became of the movie it waited for, once.
TEST(MovieIndex, TwoRecoveriesOfOneMovieSayWhatHappenedOnce) {
    TempDir dir;
    const std::string fragments = recordedFragments(dir.path());
    const auto folder = dir / "take";
    const auto file = folder / "camera.mov";
    const std::string oneShot = cutShortIn(folder, fragments);

    LockHeldElsewhere other(file);
    ASSERT_TRUE(other.held());
    std::mutex mutex;
    std::vector<std::string> lines;
    int waiting = 0;
    auto recover = [&] {
        return MovieIndex::finishInterrupted(folder, {}, [&](const MovieIndex::Interrupted& done) {
            std::lock_guard lock(mutex);
            lines.push_back(done.describe());
            waiting += done.outcome == MovieIndex::Interrupted::Outcome::waiting;
        });
    };
    auto first = std::async(std::launch::async, recover), second = std::async(std::launch::async, recover);
    // Both wait for the lock before either takes it.
    const bool bothWait = waitUntil(
        [&] {
            std::lock_guard lock(mutex);
            return waiting == 2;
        },
        std::chrono::seconds(120));
    other.release();
    ASSERT_TRUE(bothWait);
    const auto a = first.get(), b = second.get();
    EXPECT_EQ(a.size() + b.size(), 2u);
    std::vector<std::string> decided;
    for (const auto& line : lines)
        if (line.find("waiting for it") == std::string::npos) decided.push_back(line);
    // The two say it on their own threads, the one let in second maybe first.
    std::sort(decided.begin(), decided.end());
    EXPECT_EQ(decided,
              (std::vector<std::string>{
                  "camera.mov: a finish cut short was undone and the movie finished again",
                  "camera.mov: another finish of the movie dealt with it while this one waited; it is finished",
              }));
    EXPECT_TRUE(readFile(file) == oneShot) << "not the file of a finish never cut short";
    EXPECT_EQ(entriesIn(folder), 1);
}

// What a recovery finds at a record's name, or at the movie's, is said as what it is, once: the
// next recovery of the folder has nothing left to say. A name in the way of setting something
// aside gives way to the next free one.
TEST(MovieIndex, ARecoverySaysWhatItFoundOnceAndTruly) {
    TempDir dir;
    const Movies movies = moviesIn(dir.path());
    ASSERT_FALSE(movies.kept.empty());
    const std::string &fragments = movies.fragments, &kept = movies.kept, &another = movies.another;
    enum class Movie { fragments, gone, linked, another };
    struct Case {
        const char* name;
        Movie movie;
        std::function<void(const std::filesystem::path& record)> make;
        std::vector<std::string> lines;
        bool finished;  // the movie finished in the end
    };
    const auto fifo = [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
    const auto folderAt = [](const std::filesystem::path& at) { std::filesystem::create_directory(at); };
    const auto record = [&](const std::filesystem::path& at) { writeFile(at, kept); };
    const Case cases[] = {
        {"a pipe at the record's name",
         Movie::fragments,
         fifo,
         {"camera.mov: a named pipe (FIFO) at its record's name was set aside as .camera.mov.undo.aside"},
         true},
        {"a link at the record's name",
         Movie::fragments,
         [&](const std::filesystem::path& at) { std::filesystem::create_symlink(dir / "nowhere", at); },
         {"camera.mov: a symbolic link at its record's name was set aside as .camera.mov.undo.aside"},
         true},
        {"a folder at the record's name",
         Movie::fragments,
         folderAt,
         {"camera.mov: a folder at its record's name was set aside as .camera.mov.undo.aside"},
         true},
        {"a folder at the record's name of a movie that is gone",
         Movie::gone,
         folderAt,
         {"camera.mov: a folder at its record's name was set aside as .camera.mov.undo.aside; its movie is gone"},
         false},
        {"a record beside a movie that is a link",
         Movie::linked,
         record,
         {"camera.mov: its record was set aside as .camera.mov.undo.aside; the movie is a symbolic link, which "
          "is never finished"},
         false},
        {"a folder where a record of another movie is set aside",
         Movie::another,
         [&](const std::filesystem::path& at) {
             record(at);
             std::filesystem::create_directories(at.parent_path() / ".camera.mov.undo.aside" / "kept");
         },
         {"camera.mov: a record of another movie's finish was set aside as .camera.mov.undo.aside.1"},
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = dir / ("take " + std::to_string(++n));
        std::filesystem::create_directories(folder);
        const auto file = folder / "camera.mov";
        const auto target = dir / ("linked " + std::to_string(n) + ".mov");
        std::string movie;
        switch (c.movie) {
        case Movie::fragments: movie = fragments; break;
        case Movie::another: movie = another; break;
        case Movie::gone: break;
        case Movie::linked:
            writeFile(target, fragments);
            std::filesystem::create_symlink(target, file);
            break;
        }
        if (!movie.empty()) writeFile(file, movie);
        c.make(folder / ".camera.mov.undo");

        EXPECT_EQ(recoveryLines(folder), c.lines);
        EXPECT_EQ(recoveryLines(folder), std::vector<std::string>()) << "said again at the next start";
        EXPECT_FALSE(MovieIndex::holdsInterruptedFinish(folder));
        if (c.movie == Movie::linked) {
            EXPECT_TRUE(readFile(target) == fragments) << "the link was followed";
        }
        if (!movie.empty()) {
            EXPECT_EQ(readFile(file) != movie, c.finished);
            EXPECT_EQ(ffmpegErrors(file), "");
        }
    }

    // A finish, not a recovery, that meets a record of another movie with a folder in the way.
    const auto folder = dir / "finish";
    std::filesystem::create_directories(folder / ".camera.mov.undo.aside");
    writeFile(folder / ".camera.mov.undo", kept);
    writeFile(folder / "camera.mov", another);
    std::string why;
    EXPECT_TRUE(MovieIndex::makeRegular(folder / "camera.mov", &why)) << why;
    EXPECT_TRUE(readFile(folder / ".camera.mov.undo.aside.1") == kept);
    EXPECT_TRUE(std::filesystem::is_directory(folder / ".camera.mov.undo.aside"));
}

namespace {

// What a finish never stopped makes of the fragments a quit left in `file`, finished in a copy at
// `copy`.
void finishedOnce(const std::filesystem::path& copy, const std::filesystem::path& file, std::string& oneShot) {
    const std::string fragments = readFile(file);
    writeFile(copy, fragments);
    std::string why;
    ASSERT_TRUE(MovieIndex::makeRegular(copy, &why)) << why;
    oneShot = readFile(copy);
    ASSERT_TRUE(oneShot != fragments);
}

// The later start finishes the movie a quit left, into the very file a finish never stopped
// makes, and every frame of the fragments plays.
void expectFinishedByTheLaterStart(const std::filesystem::path& file, const std::string& oneShot,
                                   const std::vector<std::vector<int64_t>>& shown) {
    const std::filesystem::path folder = file.parent_path();
    EXPECT_EQ(recoveryLines(folder), (std::vector<std::string>{file.filename().string() +
                                                               ": the finish a quit left for a later start is done"}));
    EXPECT_TRUE(readFile(file) == oneShot) << "not the file of a finish never stopped";
    EXPECT_EQ(entriesIn(folder), 1);
    EXPECT_EQ(ffmpegErrors(file), "");
    EXPECT_EQ(framesShown(file), shown);
}

}  // namespace
// A quit never waits for another process in the recording's own finish either: the writer's finish
// of a movie whose lock another process holds ends at once when the quit has asked it to, says so,
// and leaves beside the movie (in fragments, untouched) the record a later start finishes it by:
// the very file a finish never stopped makes, every frame shown as the fragments showed it.
TEST(MovieIndex, AQuitEndsTheWritersWaitForAnotherFinishAndALaterStartFinishesTheMovie) {
    TempDir dir;
    const auto folder = dir / "take";
    std::filesystem::create_directories(folder);
    const auto file = folder / "camera.mov";
    const MediaTime start(100, 1);
    auto writer = std::make_shared<TrackWriter>(file, start, 30.0, std::vector<AudioSlot>{AudioSlot::microphone}, true,
                                                QTransform(), std::make_shared<EncoderBudget>(8.0, false));
    for (int i = 0; i < 45; ++i) {
        const MediaTime t = start + MediaTime(i, 30);
        appendAtEncoderPace(*writer, frameAt(solidPicture(64, 36, uint8_t(i * 5), 90, uint8_t(200 - i * 3)), t));
        writer->appendAudio(floatAudioAt(48000, 1, 1600, 0.2f, t), AudioSlot::microphone);
    }
    ASSERT_TRUE(writer->isOpen());
    LockHeldElsewhere other(file);
    ASSERT_TRUE(other.held());

    std::stop_source quit;
    quit.request_stop();  // as the application's quit asks before it stops the recording
    testing::internal::CaptureStderr();
    auto group = std::make_shared<FinishGroup>();
    writer->finish(group, quit.get_token());
    const bool closed = waitForGroup(group);  // a hang bound only
    const std::string log = testing::internal::GetCapturedStderr();
    if (!closed) other.release();
    ASSERT_TRUE(closed) << "the quit did not end the wait for the other process";
    EXPECT_NE(log.find("[Qev] camera.mov: another finish of the movie runs; waiting for it\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[Qev] camera.mov kept in fragments: a quit ended the wait for another finish of the movie; "
                       "it is finished at a later start\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(MovieIndex::holdsInterruptedFinish(folder));
    EXPECT_EQ(entriesIn(folder), 2);

    // What a finish never stopped makes of the movie, and what its fragments show.
    std::string oneShot;
    ASSERT_NO_FATAL_FAILURE(finishedOnce(dir / "once.mov", file, oneShot));
    const std::vector<std::vector<int64_t>> shown = framesShown(file);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].size(), 45u);

    // The later start, the other process gone.
    other.release();
    expectFinishedByTheLaterStart(file, oneShot, shown);
}

// A quit that waits no longer for a movie still being written (its encoder still behind when the
// application's wait for the files runs out) leaves it where its last whole fragment ends, with
// the record a later start finishes it by: that start finishes it, the very file a finish never
// stopped makes of those fragments, and every frame of them plays.
TEST(MovieIndex, AMovieTheQuitWaitsNoLongerForIsFinishedAtALaterStart) {
    TempDir dir;
    const auto folder = dir / "take";
    std::filesystem::create_directories(folder);
    const auto file = folder / "program.mov";
    const MediaTime start(100, 1);
    auto writer = std::make_shared<TrackWriter>(file, start, 30.0, std::vector<AudioSlot>{AudioSlot::microphone}, true,
                                                QTransform(), std::make_shared<EncoderBudget>(8.0, false));
    for (int i = 0; i < 75; ++i) {
        const MediaTime t = start + MediaTime(i, 30);
        writer->append(frameAt(solidPicture(64, 36, uint8_t(i * 3), 90, uint8_t(200 - i * 2)), t));
        writer->appendAudio(floatAudioAt(48000, 1, 1600, 0.2f, t), AudioSlot::microphone);
    }
    ASSERT_TRUE(writer->isOpen());
    // A fragment on the disk, the rest perhaps still with the encoder.
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::vector<int> packets = packetsPerStream(file);
            return !packets.empty() && packets[0] > 0;
        },
        std::chrono::seconds(60)));

    std::stop_source quit, abandon;
    quit.request_stop();
    abandon.request_stop();  // the quit's wait ran out before this file's end
    testing::internal::CaptureStderr();
    auto group = std::make_shared<FinishGroup>();
    writer->finish(group, quit.get_token(), abandon.get_token());
    const bool closed = waitForGroup(group);  // a hang bound only
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(closed);
    EXPECT_NE(log.find("[Qev] program.mov kept in fragments: a quit came before its end was written; it is finished "
                       "at a later start\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(MovieIndex::holdsInterruptedFinish(folder));
    EXPECT_EQ(entriesIn(folder), 2);

    // What a finish never stopped makes of the fragments left, and what they show.
    std::string oneShot;
    ASSERT_NO_FATAL_FAILURE(finishedOnce(dir / "once.mov", file, oneShot));
    const std::vector<std::vector<int64_t>> shown = framesShown(file);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_FALSE(shown[0].empty());

    // The later start.
    expectFinishedByTheLaterStart(file, oneShot, shown);
}

namespace {

// The system log's lines (without their "[Qev] " mark) while `run` runs.
std::vector<std::string> systemLogLines(const std::function<void()>& run) {
    testing::internal::CaptureStderr();
    run();
    const std::string captured = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t end; (end = captured.find('\n', from)) != std::string::npos; from = end + 1)
        if (captured.compare(from, 6, "[Qev] ") == 0) lines.push_back(captured.substr(from + 6, end - from - 6));
    return lines;
}

}  // namespace

// A movie is reported finished only when it is one: fragment headers whose movie box does not
// announce them (a track whose size of 0 takes in the rest of the movie box, the extends box with
// it) leave the movie in fragments and say why, where a truly regular movie is left as it is. What
// was set aside on the way is said once, apart from the movie left in fragments, which the writer
// says with the reason returned.
TEST(MovieIndex, AMovieInFragmentsIsNeverReportedFinished) {
    TempDir dir;
    const std::string fragments = recordedFragments(dir.path());
    std::string unannounced = fragments;
    {
        auto moov = findBox(unannounced, {"moov"});
        ASSERT_TRUE(moov);
        auto traks = boxesOf(unannounced, moov->content, moov->end, "trak");
        ASSERT_EQ(traks.size(), 2u);
        ASSERT_TRUE(findBox(unannounced, {"moov", "mvex"})->start >= traks[1].end);
        putBe32(unannounced, traks[1].start, 0);
    }
    const auto scratch = dir / "scratch";
    std::filesystem::create_directories(scratch);
    writeFile(scratch / "camera.mov", fragments);
    std::string why;
    ASSERT_TRUE(MovieIndex::makeRegular(scratch / "camera.mov", &why)) << why;
    const std::string regular = readFile(scratch / "camera.mov");
    const std::string unannouncedWhy = "fragments that its movie box does not announce";
    struct Case {
        const char* name;
        const std::string& movie;
        bool pipeAtRecord;
        bool finished;
        std::string why;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"fragments the movie box does not announce", unannounced, false, false, unannouncedWhy, {}},
        {"a regular movie", regular, false, true, "", {}},
        {"fragments the movie box does not announce, a pipe at the record's name",
         unannounced,
         true,
         false,
         unannouncedWhy,
         {"camera.mov: a named pipe (FIFO) at its record's name was set aside as .camera.mov.undo.aside"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = dir / ("take " + std::to_string(++n));
        std::filesystem::create_directories(folder);
        const auto file = folder / "camera.mov";
        writeFile(file, c.movie);
        if (c.pipeAtRecord) {
            ASSERT_EQ(::mkfifo((folder / ".camera.mov.undo").c_str(), 0600), 0);
        }
        const auto shown = framesShown(file);
        bool finished = false;
        EXPECT_EQ(systemLogLines([&] { finished = MovieIndex::makeRegular(file, &why); }), c.lines);
        EXPECT_EQ(finished, c.finished);
        EXPECT_EQ(why, c.why);
        EXPECT_TRUE(readFile(file) == c.movie) << "the movie was changed";
        EXPECT_EQ(entriesIn(folder), c.pipeAtRecord ? 2 : 1);
        EXPECT_FALSE(MovieIndex::holdsInterruptedFinish(folder));
        EXPECT_EQ(framesShown(file), shown);
    }
}

// What stands at a record's name and cannot be set aside (every name it may take is in the way)
// is said as what it is, with what is in the way, at each start while it stands; a record a quit
// left beside a movie that another finish has finished meanwhile is said as such, and goes.
TEST(MovieIndex, WhatCannotBeSetAsideIsSaidAsWhatItIs) {
    TempDir dir;
    const Movies movies = moviesIn(dir.path());
    ASSERT_FALSE(movies.kept.empty());
    const std::string &fragments = movies.fragments, &kept = movies.kept, &another = movies.another;
    struct Case {
        const char* name;
        bool recordIsFolder;  // else a record of another movie, with folders at every aside name
        std::string line;
        std::string why;  // the writer's finish's
    };
    const std::string names = "every name it may take, .screen.mov.undo.aside to .screen.mov.undo.aside.15, ";
    const Case cases[] = {
        {"a record of another movie, folders at every name", false,
         "screen.mov: a record of another movie's finish cannot be set aside: " + names +
             "is taken by a folder; the movie stays in fragments",
         "a record of another movie's finish cannot be set aside: " + names + "is taken by a folder"},
        {"a folder, files at every name", true,
         "screen.mov: a folder at its record's name cannot be set aside: " + names +
             "is taken by a file or a folder with files in it; the movie stays in fragments",
         "a folder at its record's name cannot be set aside: " + names +
             "is taken by a file or a folder with files in it"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = dir / ("take " + std::to_string(++n));
        std::filesystem::create_directories(folder);
        const auto file = folder / "screen.mov";
        writeFile(file, another);
        const auto record = folder / ".screen.mov.undo";
        if (c.recordIsFolder)
            std::filesystem::create_directories(record / "kept");
        else
            writeFile(record, kept);
        for (int k = 0; k < 16; ++k) {
            const auto aside = folder / (".screen.mov.undo.aside" + (k ? "." + std::to_string(k) : std::string()));
            if (c.recordIsFolder)
                writeFile(aside, "the user's");
            else
                std::filesystem::create_directories(aside / "kept");
        }
        const long files = entriesIn(folder);
        EXPECT_EQ(recoveryLines(folder), std::vector<std::string>{c.line});
        EXPECT_EQ(recoveryLines(folder), std::vector<std::string>{c.line}) << "said otherwise at the next start";
        std::string why;
        EXPECT_FALSE(MovieIndex::makeRegular(file, &why));
        EXPECT_EQ(why, c.why);
        EXPECT_TRUE(readFile(file) == another) << "the movie was changed";
        EXPECT_EQ(entriesIn(folder), files);
    }

    // A record a quit left, beside a movie finished meanwhile.
    const auto folder = dir / "finished meanwhile";
    std::filesystem::create_directories(folder);
    const auto file = folder / "camera.mov";
    writeFile(file, fragments);
    std::string why;
    ASSERT_TRUE(MovieIndex::makeRegular(file, &why)) << why;
    const std::string finished = readFile(file);
    writeFile(folder / ".camera.mov.undo", "qevleft1");
    EXPECT_EQ(recoveryLines(folder), (std::vector<std::string>{
                                         "camera.mov: the finish a quit left for a later start is done: it was "
                                         "finished already",
                                     }));
    EXPECT_TRUE(readFile(file) == finished);
    EXPECT_EQ(entriesIn(folder), 1);
}

namespace {

// A movie in half-second fragments as the writer cuts them (ffmpeg's muxer with the writer's
// options), `seconds` long: 30 pictures a second of `pictureBytes` each (a key picture every
// fragment, twice as large) and 48 kHz sound, in packets of fixed bytes. The same file every
// time; what finishing it reads depends on its boxes alone, never on what the packets decode to.
bool writeFixedFragments(const std::filesystem::path& file, int seconds, int pictureBytes) {
    AVFormatContext* out = nullptr;
    if (avformat_alloc_output_context2(&out, nullptr, "mov", file.c_str()) < 0) return false;
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> owned(out, [](AVFormatContext* c) {
        if (c->pb) avio_closep(&c->pb);
        avformat_free_context(c);
    });
    AVStream* video = avformat_new_stream(out, nullptr);
    AVStream* sound = avformat_new_stream(out, nullptr);
    if (!video || !sound) return false;
    // Decoder set-ups as a baseline picture encoder and an AAC-LC stereo encoder give them.
    const auto setUp = [](AVCodecParameters* par, std::string_view bytes) {
        par->extradata = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(par->extradata, bytes.data(), bytes.size());
        par->extradata_size = int(bytes.size());
    };
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_H264;
    video->codecpar->width = 640;
    video->codecpar->height = 360;
    video->time_base = {1, 30};
    setUp(video->codecpar, std::string_view("\x01\x42\xc0\x1e\xff\xe1\x00\x09\x67\x42\xc0\x1e\xda\x02\x80\xbf\xe5"
                                            "\x01\x00\x04\x68\xce\x3c\x80",
                                            24));
    sound->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    sound->codecpar->codec_id = AV_CODEC_ID_AAC;
    sound->codecpar->sample_rate = 48000;
    av_channel_layout_default(&sound->codecpar->ch_layout, 2);
    sound->codecpar->frame_size = 1024;
    sound->time_base = {1, 48000};
    setUp(sound->codecpar, std::string_view("\x11\x90", 2));
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "+frag_keyframe+empty_moov+delay_moov+default_base_moof", 0);
    av_dict_set(&options, "frag_duration", "500000", 0);
    const bool opened =
        avio_open(&out->pb, file.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(out, &options) >= 0;
    av_dict_free(&options);
    if (!opened) return false;
    AVPacket* packet = av_packet_alloc();
    bool written = packet != nullptr;
    const auto write = [&](int stream, int64_t at, int64_t duration, int bytes, bool key) {
        if (!written || av_new_packet(packet, bytes) < 0) {
            written = false;
            return;
        }
        for (int i = 0; i < bytes; ++i) packet->data[i] = uint8_t(0x21 + (i + at) % 89);  // no ADTS header
        packet->stream_index = stream;
        packet->pts = packet->dts = at;
        packet->duration = duration;
        packet->flags = key ? AV_PKT_FLAG_KEY : 0;
        written = av_interleaved_write_frame(out, packet) >= 0;
    };
    int64_t soundAt = 0;
    for (int64_t picture = 0; picture < int64_t(seconds) * 30; ++picture) {
        const bool key = picture % 15 == 0;
        write(video->index, av_rescale_q(picture, {1, 30}, video->time_base),
              av_rescale_q(1, {1, 30}, video->time_base), key ? 2 * pictureBytes : pictureBytes, key);
        for (; soundAt * 30 < (picture + 1) * 48000; soundAt += 1024)
            write(sound->index, av_rescale_q(soundAt, {1, 48000}, sound->time_base),
                  av_rescale_q(1024, {1, 48000}, sound->time_base), 371, true);
    }
    av_packet_free(&packet);
    return written && av_write_trailer(out) >= 0;
}

// The bytes this thread has read so far (its reads' sum, the page cache's included).
std::optional<int64_t> bytesReadByThisThread() {
    std::ifstream io("/proc/thread-self/io");
    for (std::string key; io >> key;) {
        int64_t value = 0;
        if (!(io >> value)) break;
        if (key == "rchar:") return value;
    }
    return std::nullopt;
}

}  // namespace

// The finish reads a small part of a movie, however long: the fragment headers and, from both
// readings of the movie, a page or so at each box they jump to, never a buffer's worth of media
// behind each. A fixed 20-second movie of 40 fragments (8.0 MB) is finished reading 0.47 MB;
// reading a whole buffer at each jump, as libavformat does by itself, reads 3.0 MB.
TEST(MovieIndex, TheFinishReadsAPageOrSoAtEachBoxNotTheMediaBehindIt) {
    TempDir dir;
    const auto file = dir / "camera.mov";
    ASSERT_TRUE(writeFixedFragments(file, 20, 12000));
    // Its packets decode to nothing, which libavformat's parser would say at every one.
    const int logLevel = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);
    const auto before = bytesReadByThisThread();
    std::string why;
    const bool finished = MovieIndex::makeRegular(file, &why);
    const auto after = bytesReadByThisThread();
    av_log_set_level(logLevel);
    ASSERT_TRUE(finished) << why;
    ASSERT_TRUE(before && after) << "no count of this thread's reads here";
    const int64_t read = *after - *before;
    EXPECT_GT(read, 40 * 4096) << "a fragment header a fragment at least";
    EXPECT_LT(read, 1'000'000) << "of " << std::filesystem::file_size(file) << " bytes";
}
