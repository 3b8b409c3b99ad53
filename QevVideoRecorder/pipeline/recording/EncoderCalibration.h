#pragma once

#include "EncoderBudget.h"

#include <atomic>
#include <string>

namespace qev {

class UserDefaults;

// Measures what the software video encoders cost on this machine, so that a recording plans
// its encoders on real figures rather than on another machine's. The measurement encodes a few
// frames of a camera-like picture with each encoder and preset the budget chooses between and
// takes about two seconds of processor time; the result is kept in the user defaults, keyed by the
// processor and the encoder library, so it runs once per machine.
class EncoderCalibration {
public:
    // Measures now, on the calling thread. Encoders that are missing keep their estimate. Setting
    // `stop` ends the measurement early, with the estimates (`measured` false).
    static EncoderCosts measure(const std::atomic<bool>* stop = nullptr);

    // The costs kept in `defaults` for this processor and FFmpeg build; measured and kept when
    // there are none (or they belong to another machine). A stopped measurement keeps nothing.
    static EncoderCosts storedOrMeasured(UserDefaults& defaults, const std::atomic<bool>* stop = nullptr);

    // What the stored costs are keyed by: the processor's model and the encoder library's version.
    static std::string machineKey();

    static constexpr const char* kDefaultsKey = "qev.encoderCosts";
};

}  // namespace qev
