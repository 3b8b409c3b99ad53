#pragma once

#include "platform/DisplayLayer.h"

namespace qev {

// The call state's name for the display layer; new code names DisplayLayer itself.
using SampleDisplayLayer = DisplayLayer;

}  // namespace qev
