// The WAVE reader the system recogniser uses, on files whose data chunk holds less than a sample.
#include "editor/speech/WavFile.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace qev {
namespace {

using test::TempDir;

std::string le32(uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
    return out;
}

// A 16 kHz 16-bit mono WAVE file whose data chunk holds `data` and claims `claimed` bytes.
std::string waveFile(const std::string& data, uint32_t claimed) {
    std::string fmt =
        std::string("\x01\x00\x01\x00", 4) + le32(16000) + le32(32000) + std::string("\x02\x00\x10\x00", 4);
    std::string body = "WAVEfmt " + le32(16) + fmt + "data" + le32(claimed) + data;
    return "RIFF" + le32(uint32_t(body.size())) + body;
}

}  // namespace

TEST(WavFile, ADataChunkWithoutAWholeSampleHoldsNoAudio) {
    struct Case {
        const char* name;
        std::string file;
        size_t samples;  // 0: no audio, the reader's error
    };
    const Case cases[] = {
        {"an empty data chunk", waveFile("", 0), 0},
        {"an empty data chunk claiming more", waveFile("", 4000), 0},
        {"one byte of data", waveFile("\x01", 1), 0},
        {"one sample", waveFile(std::string("\x01\x02", 2), 2), 1},
        {"three bytes: one whole sample", waveFile(std::string("\x01\x02\x03", 3), 3), 1},
        {"a writer that stopped early", waveFile(std::string(10, '\x05'), 4000), 5},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "speech.wav";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.file;
        std::string error;
        auto pcm = readWav(path, &error);
        if (c.samples == 0) {
            EXPECT_FALSE(pcm);
            EXPECT_EQ(error, "speech.wav: нет звуковых данных");
        } else {
            ASSERT_TRUE(pcm) << error;
            EXPECT_EQ(pcm->sampleRate, 16000);
            EXPECT_EQ(pcm->samples.size(), c.samples);
        }
    }
}

}  // namespace qev
