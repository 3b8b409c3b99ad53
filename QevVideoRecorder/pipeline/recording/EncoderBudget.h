#pragma once

#include <mutex>
#include <string>

namespace qev {

// Which video encoder each file of a recording gets. Every video file of a recording draws on
// one shared budget of processor cores: HEVC through a hardware encoder costs none, software
// HEVC (libx265) about two and a half cores for a 1920x1080 stream at 30 frames per second,
// and H.264 (libx264) a fraction of that. A file gets HEVC when the machine can carry it in real time next to the
// files already opened, otherwise H.264, so no recording loses frames to an encoder that
// cannot keep up. Thread-safe: files open on the recording queue, release on encoder threads.
class EncoderBudget {
public:
    // `cores` the machine offers to the encoders (the default keeps one core for capture and
    // the compositor); `allowHardware` false keeps to the software encoders.
    explicit EncoderBudget(double cores = defaultCores(), bool allowHardware = true);

    struct Plan {
        std::string encoder;  // FFmpeg encoder name: libx265, libx264, hevc_vaapi ...
        bool hevc = true;
        std::string preset;  // software presets only
        double cost = 0;     // cores reserved
        std::string reason;  // why a fallback was chosen, empty for the first choice
    };

    // Software plan for a stream of that size and rate; reserves its cores.
    Plan reserveSoftware(int width, int height, double fps);
    // Gives back what a plan reserved (its file failed to start or has closed).
    void release(const Plan& plan);

    bool allowHardware() const { return allowHardware_; }
    double cores() const { return cores_; }
    double reserved() const;

    // Cores this process may run on: the fewest of the machine's, its affinity mask's and its
    // CPU quota's.
    static double usableCores();
    static double defaultCores();
    // Cores a software encoder needs for `width` x `height` at `fps`.
    static double hevcCost(int width, int height, double fps);
    static double h264Cost(int width, int height, double fps, const std::string& preset);

private:
    mutable std::mutex mutex_;
    double cores_;
    bool allowHardware_;
    double reserved_ = 0;
};

}  // namespace qev
