#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace qev::test {

// A whisper.cpp model file (the ggml format, half-precision weights) with tiny dimensions and random
// weights: one encoder and one decoder layer of width 32, the multilingual vocabulary size, and
// made-up syllables as tokens. What it hears is nonsense, but loading, decoding, timestamps,
// progress and the conversion to words all run on it. Same seed, same bytes.
std::string tinyWhisperModel(uint32_t seed = 1);

// The lower-case hexadecimal SHA-1 of `bytes`.
std::string sha1Hex(const std::string& bytes);

}  // namespace qev::test
