#pragma once

#include "CaptureDevice.h"

#include <vector>

namespace qev {

class PulseContext;

// The audio inputs of a sound server as capture devices, in the server's order: its
// sources except the monitors of outputs. Blocks briefly; not on the server's thread.
std::vector<CaptureDeviceRef> microphonesOf(PulseContext& context);

}  // namespace qev
