#pragma once

#include "platform/PixelBuffer.h"

#include <string>
#include <vector>

namespace qev {

// How an export encodes its picture. An export is a file, not a live stream: it uses B-frames
// and a constant quality (CRF) instead of the recorder's real-time settings, and the slowest
// (best compressing) preset that still keeps the export at real time on the cores this
// process may use, as measured by encoding a few of the export's own frames. A busy machine
// makes an export slower, never worse: the preset goes no faster than veryfast, whose files
// stay near the medium preset's size and quality at the same CRF (the faster ones drop the
// High profile's tools and grow the file by a quarter), and the quality is the same CRF
// whatever the preset.
struct ExportEncoding {
    static constexpr int kH264Crf = 20;
    static constexpr int kHevcCrf = 22;
    static constexpr int kBFrames = 3;
    // Keyframe interval: an export is seeked rarely and compresses better with long groups.
    static constexpr int kKeyFrameInterval = 250;
    // Share of the usable cores the encoder may take; the rest decodes, draws and converts.
    static constexpr double kEncoderShare = 0.85;

    // Presets from the best compressing to the fastest an export takes.
    static const std::vector<std::string>& presets();

    // Cores `encoder` ("libx264", "libx265") at `preset` takes to encode `frames` (NV12, all
    // of one size) at `fps` frames per second, measured by encoding them once with the export's
    // settings (twice, the second round timed); negative when the encoder cannot be opened. libx264 runs on the calling thread
    // and is timed by that thread's processor time, so other work on the machine does not count.
    static double measureCores(const std::string& encoder, const std::string& preset, int crf,
                               const std::vector<PixelBufferRef>& frames, double fps);

    // The slowest preset whose measured cost fits in `cores`; the fastest of presets() when none
    // does.
    // Measures from the fastest preset up and stops at the first that does not fit; costs are
    // kept for the process by encoder, preset and frame size.
    static std::string choosePreset(const std::string& encoder, int crf, const std::vector<PixelBufferRef>& frames,
                                    double fps, double cores);
};

}  // namespace qev
