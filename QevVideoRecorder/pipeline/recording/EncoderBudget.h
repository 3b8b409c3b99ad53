#pragma once

#include <mutex>
#include <string>

namespace qev {

// What each software encoder costs on this machine, in cores for one 1920x1080 stream at 30
// frames per second (conversion from BGRA included). The defaults are estimates from an x86_64
// laptop with FFmpeg 5.1; EncoderCalibration measures the real figures.
struct EncoderCosts {
    double hevcUltrafast = 2.5;  // libx265 ultrafast, zerolatency
    double h264Veryfast = 0.9;   // libx264, zerolatency
    double h264Superfast = 0.7;
    double h264Ultrafast = 0.5;
    bool measured = false;  // false: the estimates above

    // The costs recordings plan with: the estimates until setCurrent() gives measured ones.
    // Thread-safe.
    static EncoderCosts current();
    static void setCurrent(const EncoderCosts& costs);
};

// Which video encoder each file of a recording gets. Every video file of a recording draws on
// one shared budget of processor cores: HEVC through a hardware encoder costs none, software
// HEVC (libx265) a few cores for a 1920x1080 stream at 30 frames per second, and H.264
// (libx264) a fraction of that, less the faster its preset. A file gets the best encoder that
// leaves room for the video files still to come at the cheapest preset, so that all of them
// fit together and no recording loses frames to encoders that cannot keep up.
// Thread-safe: files open on the recording queue, release on encoder threads.
class EncoderBudget {
public:
    // `cores` the machine offers to the encoders (the default keeps the rest for capture, the
    // compositor and the segmenter); `allowHardware` false keeps to the software encoders.
    explicit EncoderBudget(double cores = defaultCores(), bool allowHardware = true,
                           EncoderCosts costs = EncoderCosts::current());

    struct Plan {
        std::string encoder;  // FFmpeg encoder name: libx265, libx264, hevc_vaapi ...
        bool hevc = true;
        std::string preset;  // software presets only
        double cost = 0;     // cores reserved
        std::string reason;  // why a fallback was chosen, empty for the first choice
    };

    // How many video files the recording will open in all (a recording's session says so before
    // its files open); the plans keep room for those not yet opened. Without it each file plans
    // as if it were the last.
    void expectVideoStreams(int count);

    // Software plan for a stream of that size and rate; reserves its cores.
    Plan reserveSoftware(int width, int height, double fps);
    // Gives back what a plan reserved (its file failed to start or has closed).
    void release(const Plan& plan);

    bool allowHardware() const { return allowHardware_; }
    double cores() const { return cores_; }
    double reserved() const;
    const EncoderCosts& costs() const { return costs_; }

    // The share of the usable cores the encoders of a recording may fill together.
    static constexpr double kEncoderShare = 0.7;

    // Cores this process may run on: the fewest of the machine's, its affinity mask's and its
    // CPU quota's.
    static double usableCores();
    static double defaultCores();
    // Cores a software encoder needs for `width` x `height` at `fps` with these costs.
    double hevcCost(int width, int height, double fps) const;
    double h264Cost(int width, int height, double fps, const std::string& preset) const;

private:
    mutable std::mutex mutex_;
    double cores_;
    bool allowHardware_;
    EncoderCosts costs_;
    double reserved_ = 0;
    int expected_ = 0;  // video files the recording opens in all
    int opened_ = 0;    // plans made so far
};

}  // namespace qev
