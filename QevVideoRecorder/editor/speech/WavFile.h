#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qev {

// 16-bit mono PCM in a plain RIFF/WAVE file: the chunk format the transcriber hands its
// recogniser.
struct MonoPcm {
    int sampleRate = 16000;
    std::vector<int16_t> samples;
};

// Writes the samples; the error's text when the file cannot be written.
std::optional<std::string> writeWav(const std::filesystem::path& file, const MonoPcm& pcm);
// Reads a 16-bit mono PCM WAVE file; none (and `error`) for anything else.
std::optional<MonoPcm> readWav(const std::filesystem::path& file, std::string* error);

}  // namespace qev
