#include "PocketSphinxRecognizer.h"

#include "WavFile.h"

#include <pocketsphinx.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace qev {

namespace {

constexpr const char* kDomain = "pocketsphinx";
constexpr int kFramesPerSecond = 100;
// Audio goes in a quarter of a second at a time, so a stop waits for one such block at most;
// partial results after every second fed in.
constexpr size_t kBlockSamples = 4000;
constexpr size_t kBlocksPerPartial = 4;

// Decoder words that are not speech: sentence marks, silence, fillers and noises.
bool isSpeechWord(const char* word) {
    if (!word || !*word) return false;
    const std::string w(word);
    return w != "<s>" && w != "</s>" && w != "<sil>" && w != "(NULL)" && w.front() != '[' && w.front() != '+';
}

// "read(2)" is the dictionary's second pronunciation of "read".
std::string plainWord(const char* word) {
    std::string w(word);
    if (auto open = w.find('('); open != std::string::npos && open > 0 && w.back() == ')') w.erase(open);
    return w;
}

class PocketSphinxRecognizer final : public SpeechRecognizer {
public:
    explicit PocketSphinxRecognizer(const std::filesystem::path& model) {
        const std::string hmm = (model / "en-us").string();
        const std::string lm = (model / "en-us.lm.bin").string();
        const std::string dict = (model / "cmudict-en-us.dict").string();
        config_ = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(),
                              "-logfn", "/dev/null",
                              // Silence removal drops frames before the search, and the word
                              // times then no longer count from the file's start.
                              "-remove_silence", "no", nullptr);
        if (config_) decoder_ = ps_init(config_);
    }
    ~PocketSphinxRecognizer() override {
        if (decoder_) ps_free(decoder_);
        if (config_) cmd_ln_free_r(config_);
    }

    bool isAvailable() const override { return decoder_ != nullptr; }
    // Everything runs here; there is no service to hand audio to.
    bool supportsOnDeviceRecognition() const override { return true; }

    void recognize(const std::filesystem::path& file, bool /*onDevice*/, const RecognitionControl& control,
                   Handler handler) override {
        std::lock_guard lock(mutex_);
        std::string error;
        auto pcm = readWav(file, &error);
        if (!pcm) {
            const SpeechError failure{kDomain, 1, error};
            handler(nullptr, &failure);
            return;
        }
        if (!decoder_ || ps_start_utt(decoder_) < 0) {
            const SpeechError failure{kDomain, 2, "Распознаватель не запустился"};
            handler(nullptr, &failure);
            return;
        }
        size_t lastPartialWords = 0;
        size_t block = 0;
        for (size_t at = 0; at < pcm->samples.size(); at += kBlockSamples, ++block) {
            if (control.stop.stop_requested()) {
                ps_end_utt(decoder_);
                const SpeechError stopped = stoppedError();
                handler(nullptr, &stopped);
                return;
            }
            const size_t n = std::min(kBlockSamples, pcm->samples.size() - at);
            if (ps_process_raw(decoder_, pcm->samples.data() + at, n, FALSE, FALSE) < 0) {
                ps_end_utt(decoder_);
                const SpeechError failure{kDomain, 3, "Ошибка декодера PocketSphinx"};
                handler(nullptr, &failure);
                return;
            }
            if ((block + 1) % kBlocksPerPartial != 0 && at + n < pcm->samples.size()) continue;
            RecognitionResult partial = current(false);
            if (partial.segments.size() > lastPartialWords) {
                lastPartialWords = partial.segments.size();
                handler(&partial, nullptr);
            }
        }
        ps_end_utt(decoder_);
        RecognitionResult final = current(true);
        handler(&final, nullptr);
    }

private:
    RecognitionResult current(bool isFinal) {
        RecognitionResult result;
        result.isFinal = isFinal;
        int32 score = 0;
        if (!ps_get_hyp(decoder_, &score)) return result;
        logmath_t* lmath = ps_get_logmath(decoder_);
        // The decoder numbers frames on from one utterance to the next (each chunk is one
        // utterance), so frame numbers count from the decoder's first chunk, not from this
        // file's start. Every hypothesis opens with the sentence start at the utterance's first
        // frame: times count from there.
        std::optional<int> origin;
        for (ps_seg_t* seg = ps_seg_iter(decoder_); seg; seg = ps_seg_next(seg)) {
            int sf = 0;
            int ef = 0;
            ps_seg_frames(seg, &sf, &ef);
            if (!origin) origin = sf;
            const char* word = ps_seg_word(seg);
            if (!isSpeechWord(word)) continue;
            sf -= *origin;
            ef -= *origin;
            int32 ascr = 0;
            int32 lscr = 0;
            int32 lback = 0;
            const int32 prob = ps_seg_prob(seg, &ascr, &lscr, &lback);
            RecognizedSegment s;
            s.text = plainWord(word);
            s.timestamp = static_cast<double>(sf) / kFramesPerSecond;
            s.duration = static_cast<double>(ef - sf + 1) / kFramesPerSecond;
            s.confidence = static_cast<float>(std::clamp(logmath_exp(lmath, prob), 0.0, 1.0));
            result.segments.push_back(std::move(s));
        }
        return result;
    }

    std::mutex mutex_;
    cmd_ln_t* config_ = nullptr;
    ps_decoder_t* decoder_ = nullptr;
};

}  // namespace

std::filesystem::path pocketSphinxModelDir() {
    if (const char* dir = std::getenv("QEV_SPHINX_MODEL_DIR"); dir && *dir) return dir;
    return "/usr/share/pocketsphinx/model/en-us";
}

bool isEnglishLocale(const std::string& locale) {
    if (locale.size() < 2) return false;
    const bool en = std::tolower(static_cast<unsigned char>(locale[0])) == 'e' &&
                    std::tolower(static_cast<unsigned char>(locale[1])) == 'n';
    return en && (locale.size() == 2 || locale[2] == '-' || locale[2] == '_');
}

std::shared_ptr<SpeechRecognizer> makePocketSphinxRecognizer(const std::string& locale) {
    if (!isEnglishLocale(locale)) return nullptr;
    const auto model = pocketSphinxModelDir();
    std::error_code ec;
    if (!std::filesystem::exists(model / "en-us.lm.bin", ec)) return nullptr;
    return std::make_shared<PocketSphinxRecognizer>(model);
}

}  // namespace qev
