#pragma once

#include "platform/PixelBuffer.h"
#include "platform/SampleBuffer.h"

#include <cstdint>
#include <vector>

namespace qev::test {

// A BGRA picture of one colour.
PixelBufferRef solidPicture(int width, int height, uint8_t b, uint8_t g, uint8_t r);
// `frames` of a sine of `frequency` Hz at 48 kHz, mono float, starting at sample `start`.
AudioSampleRef toneSample(double frequency, int64_t start, int frames);
// The frequency of a 24 kHz 16-bit mono signal by its rising zero crossings; 0 when silent.
double toneFrequency(const std::vector<int16_t>& samples);

}  // namespace qev::test
