// The WAVE reader on any file: it reads only the bytes that are there, and what it gives back is
// whole 16-bit samples at a rate the file stated.
#include "FuzzCheck.h"

#include "editor/speech/WavFile.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("qev-fuzz-wave-" + std::to_string(::getpid()) + ".wav");
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));
    std::string error;
    auto pcm = qev::readWav(file, &error);
    if (pcm) {
        QEV_FUZZ_CHECK(!pcm->samples.empty());
        QEV_FUZZ_CHECK(pcm->samples.size() * 2 <= size);
    } else {
        QEV_FUZZ_CHECK(!error.empty());
    }
    return 0;
}
