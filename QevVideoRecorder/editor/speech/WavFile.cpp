/*
 * Writes and reads 16-bit mono PCM WAVE files. writeWav emits the 44-byte canonical header and
 * then the samples as they lie in memory; readWav walks the RIFF chunks, checks the fmt chunk and
 * copies the first data chunk that follows it. The put and get helpers write and read
 * little-endian fields byte by byte, whatever the machine's order.
 */
#include "WavFile.h"

#include <cstring>
#include <fstream>

namespace qev {

namespace {

void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
uint32_t get32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

std::optional<std::string> writeWav(const std::filesystem::path& file, const MonoPcm& pcm) {
    const auto dataBytes = static_cast<uint32_t>(pcm.samples.size() * 2);
    std::string header;
    header += "RIFF";
    // The RIFF size counts everything after its own 8 bytes: 36 more header bytes plus the data,
    // so 16000 samples give 32000 data bytes and 32036.
    put32(header, 36 + dataBytes);
    header += "WAVEfmt ";
    put32(header, 16);
    put16(header, 1);  // PCM
    put16(header, 1);  // mono
    put32(header, static_cast<uint32_t>(pcm.sampleRate));
    // Byte rate is the sample rate times 2 bytes per frame (16000 Hz gives 32000), then block
    // align 2 and 16 bits per sample.
    put32(header, static_cast<uint32_t>(pcm.sampleRate) * 2);
    put16(header, 2);
    put16(header, 16);
    header += "data";
    put32(header, dataBytes);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    // Little-endian machines only (x86-64, arm64), like the rest of the media code.
    out.write(reinterpret_cast<const char*>(pcm.samples.data()), static_cast<std::streamsize>(dataBytes));
    out.close();
    // Checked once after close; a file that could not be opened also leaves the stream failed and
    // is reported here.
    if (!out) return "Не удалось записать " + file.filename().string();
    return std::nullopt;
}

std::optional<MonoPcm> readWav(const std::filesystem::path& file, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<MonoPcm> {
        if (error) *error = why;
        return std::nullopt;
    };
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("Не удалось открыть " + file.filename().string());
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return fail(file.filename().string() + ": не WAVE-файл");
    MonoPcm pcm;
    bool haveFormat = false;
    size_t at = 12;
    // Each chunk is a 4-byte id, a 4-byte little-endian size and its body; fewer than 8 bytes left
    // at the end are not read as a chunk.
    while (at + 8 <= bytes.size()) {
        const uint32_t size = get32(bytes.data() + at + 4);
        const size_t body = at + 8;
        if (size > bytes.size() - body) {
            // A writer that stopped early leaves a data size past the end: take what is there.
            if (std::memcmp(bytes.data() + at, "data", 4) != 0) break;
        }
        const size_t available = std::min<size_t>(size, bytes.size() - body);
        // Format, channels, sample rate and bits sit at body offsets 0, 2, 4 and 14; anything but
        // 16-bit mono PCM fails at once.
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && available >= 16) {
            const uint16_t format = get16(bytes.data() + body);
            const uint16_t channels = get16(bytes.data() + body + 2);
            const uint16_t bits = get16(bytes.data() + body + 14);
            if (format != 1 || channels != 1 || bits != 16)
                return fail(file.filename().string() + ": нужен 16-битный моно PCM");
            pcm.sampleRate = static_cast<int>(get32(bytes.data() + body + 4));
            haveFormat = true;
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            // An empty data chunk, or one shorter than a sample, holds no audio.
            if (!haveFormat || available < 2) break;
            // An odd trailing byte is dropped: 5 available bytes give 2 samples.
            pcm.samples.resize(available / 2);
            std::memcpy(pcm.samples.data(), bytes.data() + body, pcm.samples.size() * 2);
            return pcm;
        }
        // Bodies are padded to an even length: a 3-byte chunk at 12 has its body at 20 and the
        // next chunk at 24.
        at = body + available + (available & 1);
    }
    return fail(file.filename().string() + ": нет звуковых данных");
}

}  // namespace qev
