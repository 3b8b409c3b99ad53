#pragma once

#include <QTransform>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qev::test {

// A short recording whose every frame shows its own number as a row of black and white bars
// (bit 9 on the left), with a 1 kHz tone burst in the audio for the span of every 15th frame:
// what the editor makes of it can be checked frame by frame and against the sound.
struct GeneratedRecording {
    int width = 320;
    int height = 240;
    int fps = 30;
    int frames = 180;
    int audioTracks = 1;
    // Audio tracks after those that are declared and never get a sample, as a programme's call
    // track in a take nobody joined.
    int emptyAudioTracks = 0;
    bool video = true;
    QTransform transform;  // the video track's display transform
    static constexpr int kBars = 10;
    static constexpr int kBurstEvery = 15;

    // Writes it with the recorder's movie writer; the error's description on failure.
    std::optional<std::string> write(const std::filesystem::path& file) const;
};

// One decoded video frame reduced to what the tests read.
struct DecodedFrame {
    double time = 0;
    int number = -1;            // the frame number its bars show; -1 when they cannot be read
    std::vector<uint8_t> luma;  // width x height
    int width = 0;
    int height = 0;
};

// Every frame of the first video track, in presentation order.
std::vector<DecodedFrame> decodeFrames(const std::filesystem::path& file);
// The number shown by bars in a luma picture (frame-wide bars).
int readBars(const uint8_t* luma, int width, int height, int stride);

// Times (seconds) where the first audio track's tone bursts begin.
std::vector<double> burstOnsets(const std::filesystem::path& file);

}  // namespace qev::test
