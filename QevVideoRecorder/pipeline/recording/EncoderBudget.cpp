#include "EncoderBudget.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

namespace qev {

namespace {
// Processor time per 1920x1080 stream at 30 fps, measured on x86_64 with FFmpeg 5.1 and
// camera-like pictures: libx265 ultrafast/zerolatency about 2.5 cores, libx264 veryfast about
// 0.9 and ultrafast about 0.5 (conversion from BGRA included).
constexpr double kFullHD30 = 1920.0 * 1080.0 * 30.0;
constexpr double kHevcCores = 2.5;
constexpr double kH264VeryfastCores = 0.9;
constexpr double kH264UltrafastCores = 0.5;

double load(int width, int height, double fps) {
    return double(std::max(width, 1)) * double(std::max(height, 1)) * std::max(fps, 1.0) / kFullHD30;
}
}  // namespace

EncoderBudget::EncoderBudget(double cores, bool allowHardware) : cores_(cores), allowHardware_(allowHardware) {}

double EncoderBudget::usableCores() {
    // The machine's core count overstates what a process pinned to some cores (taskset, a
    // container's cpuset) or held to a CPU quota (cgroup v2 cpu.max) can use, and planning
    // encoders on cores we can't have is how a recording falls behind.
    double cores = std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        cores = cores > 0 ? std::min(cores, double(CPU_COUNT(&set))) : double(CPU_COUNT(&set));
    std::ifstream quota("/sys/fs/cgroup/cpu.max");
    std::string max;
    double period = 0;
    if (quota >> max >> period && max != "max" && period > 0) {
        try {
            const double limit = std::stod(max) / period;
            if (limit > 0) cores = cores > 0 ? std::min(cores, limit) : limit;
        } catch (const std::exception&) {}
    }
    return cores > 0 ? cores : 2.0;
}

double EncoderBudget::defaultCores() { return std::max(1.0, std::floor(usableCores()) - 1.0); }

double EncoderBudget::hevcCost(int width, int height, double fps) { return kHevcCores * load(width, height, fps); }

double EncoderBudget::h264Cost(int width, int height, double fps, const std::string& preset) {
    return (preset == "ultrafast" ? kH264UltrafastCores : kH264VeryfastCores) * load(width, height, fps);
}

EncoderBudget::Plan EncoderBudget::reserveSoftware(int width, int height, double fps) {
    std::lock_guard lock(mutex_);
    const double free = cores_ - reserved_;
    Plan plan;
    const double hevc = hevcCost(width, height, fps);
    if (hevc <= free) {
        plan = {"libx265", true, "ultrafast", hevc, {}};
    } else {
        char why[160];
        std::snprintf(why, sizeof why, "HEVC needs %.2f of %.2f free cores", hevc, std::max(free, 0.0));
        const double veryfast = h264Cost(width, height, fps, "veryfast");
        if (veryfast <= free)
            plan = {"libx264", false, "veryfast", veryfast, why};
        else
            plan = {"libx264", false, "ultrafast", h264Cost(width, height, fps, "ultrafast"), why};
    }
    reserved_ += plan.cost;
    return plan;
}

void EncoderBudget::release(const Plan& plan) {
    std::lock_guard lock(mutex_);
    reserved_ = std::max(0.0, reserved_ - plan.cost);
}

double EncoderBudget::reserved() const {
    std::lock_guard lock(mutex_);
    return reserved_;
}

}  // namespace qev
