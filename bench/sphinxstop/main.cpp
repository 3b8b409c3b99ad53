// How long a stop of a PocketSphinx transcription takes, in each phase a stop can meet: while the
// run's decoder is still being made, while a chunk's audio is fed in, at a chunk's end (the
// decoder's last passes over it), and between two chunks (the next one being cut from the file).
// The figure is the time from the stop's request to the transcription's return, the worst of a
// few tries per phase. The speech is pocketsphinx-testdata's "go forward ten meters" over and over,
// 40 s: two chunks.
#include "editor/speech/PocketSphinxRecognizer.h"
#include "editor/speech/SpeechRecognizer.h"
#include "editor/speech/Transcriber.h"
#include "editor/speech/WavFile.h"

#include <QUuid>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

using namespace qev;
using Clock = std::chrono::steady_clock;

namespace {

enum class Phase { making, feeding, chunkEnd, betweenChunks };
const char* const kPhaseNames[] = {"decoder being made", "audio fed in", "a chunk's end", "between chunks"};

// The real recogniser, watched: a stop is asked for at the phase's moment.
class Watched final : public SpeechRecognizer {
public:
    Watched(std::shared_ptr<SpeechRecognizer> real, Phase phase, std::stop_source stop,
            std::atomic<Clock::time_point::rep>* asked)
        : real_(std::move(real)), phase_(phase), stop_(std::move(stop)), asked_(asked) {}
    bool isAvailable() const override { return real_->isAvailable(); }
    bool supportsOnDeviceRecognition() const override { return true; }
    void recognize(const std::filesystem::path& file, bool onDevice, const RecognitionControl& control,
                   Handler handler) override {
        real_->recognize(file, onDevice, control, [&](const RecognitionResult* result, const SpeechError* error) {
            const bool partial = result && !result->isFinal && !result->segments.empty();
            const bool final = result && result->isFinal;
            if ((phase_ == Phase::feeding && partial) || (phase_ == Phase::betweenChunks && final)) stopNow();
            handler(result, error);
        });
    }
    void stopNow() {
        if (stop_.stop_requested()) return;
        asked_->store(Clock::now().time_since_epoch().count());
        stop_.request_stop();
    }

private:
    std::shared_ptr<SpeechRecognizer> real_;
    Phase phase_;
    std::stop_source stop_;
    std::atomic<Clock::time_point::rep>* asked_;
};

bool settled() {
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
        const auto s = pocketSphinxDecoders();
        if (s.asked == 0 && s.used == 0 && s.ending == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace

int main() {
    std::ifstream in("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 80000) {
        std::fprintf(stderr, "pocketsphinx-testdata is not installed\n");
        return 1;
    }
    MonoPcm sample;
    sample.samples.resize(bytes.size() / 2);
    std::memcpy(sample.samples.data(), bytes.data(), sample.samples.size() * 2);
    MonoPcm pcm;
    pcm.samples.resize(40 * 16000);
    for (size_t at = 0; at + sample.samples.size() <= pcm.samples.size(); at += 4 * 16000)
        std::copy(sample.samples.begin(), sample.samples.end(), pcm.samples.begin() + static_cast<long>(at));
    const auto dir = std::filesystem::temp_directory_path() /
                     ("qev-bench-sphinxstop-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
    std::filesystem::create_directories(dir);
    const auto wav = dir / "speech.wav";
    if (writeWav(wav, pcm)) return 1;
    const auto installed = pocketSphinxModelDir();

    constexpr int kTries = 3;
    double worst[4] = {0, 0, 0, 0};
    int model = 0;
    for (Phase phase : {Phase::making, Phase::feeding, Phase::chunkEnd, Phase::betweenChunks}) {
        for (int attempt = 0; attempt < kTries; ++attempt) {
            // A model folder of its own when the stop is to meet the decoder being made: none is
            // made for it yet.
            if (phase == Phase::making || model == 0) {
                const auto folder = dir / ("model-" + std::to_string(++model));
                std::filesystem::create_directories(folder);
                for (const char* name : {"en-us", "en-us.lm.bin", "cmudict-en-us.dict"})
                    std::filesystem::create_directory_symlink(installed / name, folder / name);
                setenv("QEV_SPHINX_MODEL_DIR", folder.c_str(), 1);
            }
            if (!settled()) {
                std::fprintf(stderr, "the decoders' thread did not settle\n");
                return 1;
            }
            const auto before = pocketSphinxDecoders();
            std::stop_source stop;
            std::atomic<Clock::time_point::rep> asked{0};
            auto recognizer = std::make_shared<Watched>(makePocketSphinxRecognizer("en-US"), phase, stop, &asked);
            std::atomic<bool> done{false};
            Clock::time_point returned;
            std::thread run([&] {
                Transcriber transcriber([&](const std::string&) { return recognizer; });
                transcriber.stop = stop.get_token();
                transcriber.transcribe(wav, "en-US", {});
                returned = Clock::now();
                done = true;
            });
            // The phases the handler does not see are caught from the decoders' figures.
            while (!done && !stop.stop_requested()) {
                const auto s = pocketSphinxDecoders();
                if ((phase == Phase::making && s.waiting > before.waiting) ||
                    (phase == Phase::chunkEnd && s.ending > 0))
                    recognizer->stopNow();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            run.join();
            if (!asked) {
                std::fprintf(stderr, "%s: the run ended before the stop\n", kPhaseNames[int(phase)]);
                continue;
            }
            const double ms =
                std::chrono::duration<double, std::milli>(returned.time_since_epoch() - Clock::duration(asked.load()))
                    .count();
            std::printf("%-20s try %d: stop took %.1f ms\n", kPhaseNames[int(phase)], attempt + 1, ms);
            worst[int(phase)] = std::max(worst[int(phase)], ms);
        }
    }
    std::filesystem::remove_all(dir);
    const double all = *std::max_element(std::begin(worst), std::end(worst));
    std::printf(
        "sphinxstop: worst_stop_ms=%.1f making_ms=%.1f feeding_ms=%.1f chunk_end_ms=%.1f between_ms=%.1f "
        "cores=%u\n",
        all, worst[0], worst[1], worst[2], worst[3], std::thread::hardware_concurrency());
    return 0;
}
