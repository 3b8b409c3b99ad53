#pragma once

#include "ui/kit/LevelMeter.h"

namespace qev {

// The microphone's meter: 30 segments; followMicrophoneLevel feeds it the live level.
class MicLevel : public LevelMeter {
public:
    explicit MicLevel(QWidget* parent = nullptr) : LevelMeter(30, parent) {}
};

}  // namespace qev
