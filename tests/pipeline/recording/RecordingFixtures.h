#pragma once

#include "pipeline/recording/FinishGroup.h"
#include "pipeline/recording/TrackWriter.h"
#include "platform/PixelBuffer.h"
#include "platform/SampleBuffer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qev::test {

// A BGRA picture of one colour.
inline PixelBufferRef solidPicture(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
    auto pixels = PixelBuffer::create(PixelFormat::BGRA, width, height);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = pixels->data() + size_t(y) * size_t(pixels->bytesPerRow());
        for (int x = 0; x < width; ++x) {
            row[4 * x + 0] = b;
            row[4 * x + 1] = g;
            row[4 * x + 2] = r;
            row[4 * x + 3] = 255;
        }
    }
    return pixels;
}

inline SampleRef frameAt(const PixelBufferRef& pixels, const MediaTime& time, double fps = 30) {
    return VideoSample::make(pixels, {{MediaTime(1000, int32_t(fps * 1000)), time, MediaTime::invalid()}});
}

// Hands `frame` to `writer` once its encoder holds no frame: frames fed so go at the encoder's
// pace, and none is lost to its backlog however busy the machine. False when the encoder never
// got there (the test has failed).
inline bool appendAtEncoderPace(TrackWriter& writer, const SampleRef& frame) {
    const bool idle = waitUntil([&] { return writer.videoBacklog().frames == 0; }, std::chrono::seconds(60));
    EXPECT_TRUE(idle) << "the encoder still holds " << writer.videoBacklog().frames << " frames";
    writer.append(frame);
    return idle;
}

// Pictures of noise: every frame differs, so a file's bytes grow with its time as a camera's do.
inline std::vector<PixelBufferRef> noisePictures(int width, int height, int count) {
    std::vector<PixelBufferRef> pictures;
    uint32_t state = 12345;
    for (int n = 0; n < count; ++n) {
        auto pixels = PixelBuffer::create(PixelFormat::BGRA, width, height);
        for (int y = 0; y < height; ++y) {
            uint8_t* row = pixels->data() + size_t(y) * size_t(pixels->bytesPerRow());
            for (int x = 0; x < width * 4; ++x) {
                state = state * 1664525u + 1013904223u;
                row[x] = (x % 4 == 3) ? 255 : uint8_t(state >> 24);
            }
        }
        pictures.push_back(pixels);
    }
    return pictures;
}

// A tmpfs of `bytes` mounted on `folder` (made when missing) for the life of the object: a
// small disk that a test can fill. None when this process may not mount.
class TinyFilesystem {
public:
    static std::unique_ptr<TinyFilesystem> mount(const std::filesystem::path& folder, size_t bytes) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("qevtest", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return nullptr;
        return std::unique_ptr<TinyFilesystem>(new TinyFilesystem(folder));
    }
    ~TinyFilesystem() { ::umount2(folder_.c_str(), MNT_DETACH); }
    TinyFilesystem(const TinyFilesystem&) = delete;
    TinyFilesystem& operator=(const TinyFilesystem&) = delete;

    // Fills what is left with one file, so the next write meets a full disk.
    void fill() const {
        std::vector<char> block(4096, 'x');
        const int fd = ::open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {}
        if (fd >= 0) ::close(fd);
    }

private:
    explicit TinyFilesystem(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path folder_;
};

// While it lives, this process cannot write a file beyond `bytes` (EFBIG, as a disk that
// refuses more data): the fault every test can make without privileges.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of killing us
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    void (*previousHandler_)(int) = SIG_DFL;
};

// `frames` frames of float PCM, every sample `value`.
inline SampleRef floatAudioAt(double rate, int channels, int frames, float value, const MediaTime& time) {
    std::vector<uint8_t> bytes(size_t(frames) * size_t(channels) * 4);
    for (size_t i = 0; i < bytes.size() / 4; ++i) std::memcpy(bytes.data() + 4 * i, &value, 4);
    return AudioSample::make(AudioFormat{rate, channels, SampleFormat::Float32, true}, std::move(bytes), time);
}

// Waits (pumping Qt events) until every file that entered the group has closed.
inline bool waitForGroup(const std::shared_ptr<FinishGroup>& group) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    group->notify([done] { *done = true; });
    return waitUntil([&] { return done->load(); }, std::chrono::seconds(60));
}

}  // namespace qev::test
