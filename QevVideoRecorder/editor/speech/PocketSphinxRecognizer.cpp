#include "PocketSphinxRecognizer.h"

#include "WavFile.h"

#include <pocketsphinx.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <pthread.h>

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

// The words of the decoder's utterance so far, timed from the utterance's start.
RecognitionResult currentWords(ps_decoder_t* decoder, bool isFinal) {
    RecognitionResult result;
    result.isFinal = isFinal;
    int32 score = 0;
    if (!ps_get_hyp(decoder, &score)) return result;
    logmath_t* lmath = ps_get_logmath(decoder);
    // The decoder numbers frames on from one utterance to the next (each chunk is one
    // utterance), so frame numbers count from the decoder's first chunk, not from this
    // file's start. Every hypothesis opens with the sentence start at the utterance's first
    // frame: times count from there.
    std::optional<int> origin;
    for (ps_seg_t* seg = ps_seg_iter(decoder); seg; seg = ps_seg_next(seg)) {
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

// The process's decoders. Making one reads the acoustic model, the language model and the
// dictionary (about two seconds of processor time), which nothing can interrupt. A run must not
// wait for that once it is stopped, so decoders are made on a thread of their own, ahead of the
// run that needs one. A decoder adapts to everything it hears, so each run takes a fresh one:
// afterwards it goes back to that thread, which frees it and makes the next run's. The end of a
// chunk's utterance (the decoder's last passes, about a second) is done there as well, so a run
// stopped meanwhile returns at once and leaves the decoder to the thread.
class DecoderKeeper {
public:
    struct Decoder {
        ps_decoder_t* decoder = nullptr;
        std::filesystem::path model;
    };

    // Lives as long as the process: its thread may still be making a decoder when the process
    // ends, and must not find its keeper gone.
    static DecoderKeeper& instance() {
        static auto* keeper = new DecoderKeeper;
        return *keeper;
    }

    // A fresh decoder for `model`; none once `stop` is requested first, or when the model does
    // not load (*failed). A decoder asked for is made even when its run stops meanwhile: the next
    // run takes it.
    std::optional<Decoder> take(const std::filesystem::path& model, const std::stop_token& stop, bool* failed) {
        std::unique_lock lock(mutex_);
        startThread();
        ++waiting_;
        const std::uint64_t failuresBefore = failuresOf(model);
        for (;;) {
            if (auto at =
                    std::find_if(ready_.begin(), ready_.end(), [&](const Decoder& d) { return d.model == model; });
                at != ready_.end()) {
                Decoder taken = *at;
                ready_.erase(at);
                --waiting_;
                return taken;
            }
            if (failuresOf(model) != failuresBefore) {
                --waiting_;
                *failed = true;
                return std::nullopt;
            }
            // What is asked for or being made serves the waiting runs one after another; a run
            // beyond that asks for one more.
            if (requests_.size() + (making_ ? 1 : 0) < std::size_t(waiting_)) {
                requests_.push_back(model);
                notify();
            }
            const std::uint64_t seen = changes_;
            if (!changed_.wait(lock, stop, [&] { return changes_ != seen; })) {
                --waiting_;
                return std::nullopt;
            }
        }
    }

    // A decoder back from its run, in whatever state the run left it (a stopped run leaves its
    // utterance open): it is freed, and a fresh one made for the next run.
    void giveBack(Decoder used) {
        std::lock_guard lock(mutex_);
        takeBack(used);
        notify();
    }

    // Ends the utterance of a run's chunk on the decoders' thread (the decoder's last passes over
    // the chunk take about a second) and gives the chunk's final words. None once `stop` is
    // requested first: the decoder is then the thread's, which frees it after that end, or at once
    // when the end has not begun.
    std::optional<RecognitionResult> endUtterance(const Decoder& decoder, const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        startThread();
        auto ending = std::make_shared<Ending>();
        ending->decoder = decoder;
        ends_.push_back(ending);
        notify();
        if (!changed_.wait(lock, stop, [&] { return ending->done; })) {
            ending->abandoned = true;
            return std::nullopt;
        }
        return std::move(ending->result);
    }

    PocketSphinxDecoders state() {
        std::lock_guard lock(mutex_);
        PocketSphinxDecoders s;
        s.ready = int(ready_.size());
        s.asked = int(requests_.size()) + (making_ ? 1 : 0);
        s.used = int(used_.size());
        s.made = made_;
        s.waiting = waiting_;
        s.utterancesEnded = ended_;
        s.ending = int(ends_.size()) + endingNow_;
        return s;
    }

    void hold(bool held) {
        std::lock_guard lock(mutex_);
        held_ = held;
        notify();
    }

private:
    // A chunk's utterance handed over to be ended, and what came of it.
    struct Ending {
        Decoder decoder;
        bool done = false;       // result holds the chunk's final words
        bool abandoned = false;  // its run stopped: the decoder goes
        RecognitionResult result;
    };

    // Under the lock: a decoder back from its run, to be freed and replaced.
    void takeBack(const Decoder& used) {
        used_.push_back(used);
        if (std::none_of(ready_.begin(), ready_.end(), [&](const Decoder& d) { return d.model == used.model; }))
            requests_.push_back(used.model);
    }

    // Past this many fresh decoders the oldest is freed: two runs at once are the most there are.
    static constexpr std::size_t kKeptReady = 2;

    void startThread() {
        if (started_) return;
        started_ = true;
        std::thread([this] { run(); }).detach();
    }

    void run() {
        pthread_setname_np(pthread_self(), "qev.sphinx");
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return !held_ && (!ends_.empty() || !used_.empty() || !requests_.empty()); });
            // A run waits for its chunk's end: that comes first.
            if (!ends_.empty()) {
                const std::shared_ptr<Ending> ending = ends_.front();
                ends_.erase(ends_.begin());
                if (ending->abandoned) {
                    takeBack(ending->decoder);
                    notify();
                    continue;
                }
                ++endingNow_;
                lock.unlock();
                ps_end_utt(ending->decoder.decoder);
                RecognitionResult final = currentWords(ending->decoder.decoder, true);
                lock.lock();
                --endingNow_;
                ++ended_;
                if (ending->abandoned) {
                    takeBack(ending->decoder);
                } else {
                    ending->result = std::move(final);
                    ending->done = true;
                }
                notify();
                continue;
            }
            if (!used_.empty()) {
                const Decoder used = used_.front();
                used_.erase(used_.begin());
                lock.unlock();
                ps_free(used.decoder);
                lock.lock();
                notify();
                continue;
            }
            const std::filesystem::path model = requests_.front();
            requests_.erase(requests_.begin());
            making_ = true;
            lock.unlock();
            ps_decoder_t* decoder = make(model);
            lock.lock();
            making_ = false;
            if (decoder) {
                ++made_;
                if (ready_.size() >= kKeptReady) {
                    ps_free(ready_.front().decoder);
                    ready_.erase(ready_.begin());
                }
                ready_.push_back({decoder, model});
                failures_.erase(model);
            } else {
                ++failures_[model];
            }
            notify();
        }
    }

    // Under the lock.
    std::uint64_t failuresOf(const std::filesystem::path& model) const {
        auto found = failures_.find(model);
        return found == failures_.end() ? 0 : found->second;
    }

    // Under the lock: wakes everyone waiting for a change.
    void notify() {
        ++changes_;
        changed_.notify_all();
    }

    static ps_decoder_t* make(const std::filesystem::path& model) {
        const std::string hmm = (model / "en-us").string();
        const std::string lm = (model / "en-us.lm.bin").string();
        const std::string dict = (model / "cmudict-en-us.dict").string();
        cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                       dict.c_str(), "-logfn", "/dev/null",
                                       // Silence removal drops frames before the search, and the word
                                       // times then no longer count from the file's start.
                                       "-remove_silence", "no", nullptr);
        if (!config) return nullptr;
        // The decoder holds the configuration as long as it needs it.
        ps_decoder_t* decoder = ps_init(config);
        cmd_ln_free_r(config);
        return decoder;
    }

    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool started_ = false;
    bool held_ = false;
    bool making_ = false;
    int waiting_ = 0;
    int made_ = 0;
    int ended_ = 0;
    // Failed makings by model folder, until one succeeds.
    std::map<std::filesystem::path, std::uint64_t> failures_;
    std::uint64_t changes_ = 0;
    std::vector<std::filesystem::path> requests_;
    std::vector<Decoder> ready_;
    std::vector<Decoder> used_;
    std::vector<std::shared_ptr<Ending>> ends_;
    int endingNow_ = 0;  // ends under way on the thread
};

class PocketSphinxRecognizer final : public SpeechRecognizer {
public:
    explicit PocketSphinxRecognizer(std::filesystem::path model) : model_(std::move(model)) {}
    ~PocketSphinxRecognizer() override {
        if (decoder_) DecoderKeeper::instance().giveBack(*decoder_);
    }

    // The model's files were there when this was made; whether they load shows with the first chunk.
    bool isAvailable() const override { return true; }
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
        // One decoder serves every chunk of a run, as one would that had heard the whole recording.
        DecoderKeeper& keeper = DecoderKeeper::instance();
        if (!decoder_) {
            bool failed = false;
            decoder_ = keeper.take(model_, control.stop, &failed);
            if (!decoder_ && !failed) {
                const SpeechError stopped = stoppedError();
                handler(nullptr, &stopped);
                return;
            }
        }
        if (!decoder_ || ps_start_utt(decoder_->decoder) < 0) {
            const SpeechError failure{kDomain, 2, "Распознаватель не запустился"};
            handler(nullptr, &failure);
            return;
        }
        ps_decoder_t* decoder = decoder_->decoder;
        // The words so far are thrown away on a stop or a failure: the utterance is left open, and
        // the decoder goes as it is.
        auto abandon = [&] {
            keeper.giveBack(*decoder_);
            decoder_.reset();
        };
        size_t lastPartialWords = 0;
        size_t block = 0;
        for (size_t at = 0; at < pcm->samples.size(); at += kBlockSamples, ++block) {
            if (control.stop.stop_requested()) {
                abandon();
                const SpeechError stopped = stoppedError();
                handler(nullptr, &stopped);
                return;
            }
            const size_t n = std::min(kBlockSamples, pcm->samples.size() - at);
            if (ps_process_raw(decoder, pcm->samples.data() + at, n, FALSE, FALSE) < 0) {
                abandon();
                const SpeechError failure{kDomain, 3, "Ошибка декодера PocketSphinx"};
                handler(nullptr, &failure);
                return;
            }
            if ((block + 1) % kBlocksPerPartial != 0 && at + n < pcm->samples.size()) continue;
            RecognitionResult partial = currentWords(decoder, false);
            if (partial.segments.size() > lastPartialWords) {
                lastPartialWords = partial.segments.size();
                handler(&partial, nullptr);
            }
        }
        // The chunk's end goes to the decoders' thread: a stop meanwhile returns at once and leaves
        // the decoder there.
        auto final = keeper.endUtterance(*decoder_, control.stop);
        if (!final) {
            decoder_.reset();
            const SpeechError stopped = stoppedError();
            handler(nullptr, &stopped);
            return;
        }
        handler(&*final, nullptr);
    }

private:
    std::filesystem::path model_;
    std::mutex mutex_;
    std::optional<DecoderKeeper::Decoder> decoder_;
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

PocketSphinxDecoders pocketSphinxDecoders() { return DecoderKeeper::instance().state(); }

void holdPocketSphinxDecoders(bool hold) { DecoderKeeper::instance().hold(hold); }

}  // namespace qev
