#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qev::test {

// What a file really holds, read back with libavformat/libavcodec.
struct ProbedStream {
    std::string type;     // "video" or "audio"
    std::string codec;    // FFmpeg codec name: hevc, h264, aac, pcm_s24le
    std::string tag;      // four-character codec tag as stored ("hvc1"), empty when none
    std::string profile;  // the codec's profile by FFmpeg's name ("High", "Main"), empty when none
    int width = 0;
    int height = 0;
    int sampleRate = 0;
    int channels = 0;
    int bitsPerSample = 0;
    double start = 0;     // seconds
    double duration = 0;  // seconds, from the packets (first pts to last pts + duration)
    int packets = 0;
    std::vector<double> packetTimes;  // presentation times in seconds
    std::optional<std::array<int32_t, 9>> displayMatrix;
};

struct ProbedFile {
    std::string format;
    std::vector<ProbedStream> streams;
};

std::optional<ProbedFile> probe(const std::filesystem::path& file);

// The first video frame decoded and converted to RGB: the average R, G, B over the frame.
std::optional<std::array<double, 3>> averageColourOfFirstFrame(const std::filesystem::path& file);

// What a player gets out of a file: every stream decoded from the start to where it can no
// longer be read. `begin` is where its first decoded frame starts and `end` where its last
// one ends, in seconds on the file's timeline.
struct DecodedStream {
    std::string type;  // "video" or "audio"
    int frames = 0;    // video pictures, or audio frames (AAC packets, PCM blocks)
    double begin = 0;
    double end = 0;
    // When each frame that shows after the file's start is shown, in the stream's ticks, in the
    // order the decoder gives them (what ends before the start, such as an encoder's priming,
    // is left out).
    std::vector<int64_t> shown;
};
// None when the file cannot be opened at all.
std::optional<std::vector<DecodedStream>> decodeEveryStream(const std::filesystem::path& file);

// A file read and decoded packet by packet to its end, as a player that plays all of it: the
// first thing that went wrong (it would not open, a packet could not be read or was marked
// damaged, a decoder refused a packet or a frame), empty for a whole file; and how long it
// lasts, from the earliest decoded frame's start to the latest one's end over every stream.
struct WholeDecode {
    std::string error;
    double seconds = 0;
};
WholeDecode decodeToTheEnd(const std::filesystem::path& file);

// What `ffmpeg -v error -i FILE -f null -` reports while decoding the whole file (frames passed
// with their own times): empty for a file that decodes without an error.
std::string ffmpegErrors(const std::filesystem::path& file);

// One audio stream decoded onto the file's timeline, its first channel only: `samples` begin at
// `begin` seconds, each frame put where its time says (silence in a gap between frames).
struct DecodedSound {
    int sampleRate = 0;
    double begin = 0;
    std::vector<float> samples;
    // The seconds of the file where the sound first reaches `level` (absolute), at or after
    // `from` seconds; none if it never does.
    std::optional<double> firstReaching(float level, double from = 0) const;
    // The loudest sample (absolute) within [from, to) seconds of the file; 0 when none lies there.
    float peak(double from, double to) const;
};
// None when the file cannot be opened or `stream` is not an audio stream of it.
std::optional<DecodedSound> decodeSound(const std::filesystem::path& file, int stream);

// Every audio sample of the first audio stream, decoded to interleaved float.
std::vector<float> decodeAudio(const std::filesystem::path& file, int* channels = nullptr, int* sampleRate = nullptr);

}  // namespace qev::test
