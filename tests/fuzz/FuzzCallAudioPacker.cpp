// The call audio packer on any microphone format a device may claim: a format it cannot carry is
// refused with its error, and a packet never holds more than the buffer's length of audio at
// the call's rate (so it always fits a frame).
#include "FuzzCheck.h"

#include "pipeline/callmedia/CallAudioPacker.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace qev;

// Input: rate (8 bytes, a double), channels (1 byte), sample format (1 byte), interleaved (1
// byte), then the samples of one buffer; the same format is packed twice, as a microphone
// delivers buffer after buffer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 11) return 0;
    double rate = 0;
    std::memcpy(&rate, data, 8);
    const int channels = 1 + data[8] % 8;
    const SampleFormat formats[] = {SampleFormat::Float32, SampleFormat::Int16, SampleFormat::Int32};
    const AudioFormat format{rate, channels, formats[data[9] % 3], (data[10] & 1) != 0};
    std::vector<uint8_t> samples(data + 11, data + size);
    CallAudioPacker packer;
    for (int round = 0; round < 2; ++round) {
        auto buffer = AudioSample::make(format, samples, MediaTime(round, 1));
        if (!buffer) return 0;
        const int64_t frames = buffer->frameCount();
        auto packet = packer.pack(buffer);
        if (!packet) {
            QEV_FUZZ_CHECK(packer.lastError().has_value());
            continue;
        }
        QEV_FUZZ_CHECK(rate >= CallAudioPacker::kMinInputRate && rate <= CallAudioPacker::kMaxInputRate);
        QEV_FUZZ_CHECK(packet->size() % 2 == 0);
        // At most the buffer's length at the call's rate, and the resampler's few frames of delay.
        const double most = std::ceil(double(frames) * CallAudioPacker::kOutputRate / rate) + 64;
        QEV_FUZZ_CHECK(double(packet->size() / 2) <= most);
    }
    return 0;
}
