/*
 * Transcribes a whole file with the large model. transcribe() uses the runner cached in the
 * process; otherwise it checks the model file, downloads it when needed, loads it and caches the
 * runner. It then reads the audio through WhisperDecoding::forEachWindow and decodes it window by
 * window, collecting segments whose times are moved by each window's start. wordsOf() turns the
 * segments into one list of timed words. modelMutex guards chosenModel and cachedRunner but not
 * the use of the runner, and progress runs from 0 to 0.3 while the model is fetched or loaded and
 * from 0.3 to 1 while decoding.
 */
#include "WhisperTranscriber.h"

#include "WhisperDecoding.h"

#include "editor/media/SourceTracks.h"
#include "platform/Paths.h"

#include <whisper.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace qev {

namespace {

constexpr int kRate = WhisperDecoding::kRate;
const char* const kRecognising = "Распознаём речь (Whisper)…";

std::mutex modelMutex;
std::optional<WhisperTranscriber::Model> chosenModel;
// Made once per process on first use and kept: loading costs seconds, and later runs skip it.
whisper_context* cachedRunner = nullptr;

// Strips only spaces and tabs; an all-blank text gives an empty string, so " hi\t" becomes "hi".
std::string trimBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Truncates: 0.999 gives "99%".
std::string percent(double r) { return std::to_string(static_cast<int>(r * 100)) + "%"; }

}  // namespace

WhisperTranscriber::Model WhisperTranscriber::defaultModel() {
    Model model;
    model.file = Paths::applicationSupport() / "whisper" / "models" / "ggml-large-v3-turbo-q5_0.bin";
    model.source.url = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo-q5_0.bin";
    model.source.sha1 = "e050f7970618a659205450ad97eb95a18d69c9ee";
    return model;
}

void WhisperTranscriber::setModel(Model model) {
    std::lock_guard lock(modelMutex);
    chosenModel = std::move(model);
}

bool WhisperTranscriber::isLoaded() {
    std::lock_guard lock(modelMutex);
    return cachedRunner != nullptr;
}

// Takes at most two characters: "en_US" gives "en" and "e" gives "e".
std::string WhisperTranscriber::languageOf(const std::string& locale) { return locale.substr(0, 2); }

std::vector<Word> WhisperTranscriber::wordsOf(const std::vector<Segment>& segments) {
    std::vector<Word> words;
    for (const Segment& segment : segments) {
        if (segment.words) {
            for (const WordTiming& timing : *segment.words) {
                std::string text = trimBlanks(timing.text);
                // Skips pieces that are empty after trimming and special tokens that begin with
                // "<|".
                if (text.empty() || text.rfind("<|", 0) == 0) continue;
                words.emplace_back(std::move(text), static_cast<double>(timing.start), static_cast<double>(timing.end),
                                   static_cast<double>(timing.probability));
            }
            // A segment with word timings never falls through to splitting its text, even when
            // every timing was skipped.
            continue;
        }
        std::vector<std::string> pieces;
        size_t at = 0;
        // Splits at single spaces and skips empty pieces: "a  b" gives "a" at 0, nothing at 2 and
        // "b" at 3, and the loop ends once `at` passes the text's size.
        while (at <= segment.text.size()) {
            const size_t space = segment.text.find(' ', at);
            const size_t end = space == std::string::npos ? segment.text.size() : space;
            if (end > at) pieces.push_back(segment.text.substr(at, end - at));
            at = end + 1;
        }
        if (pieces.empty()) continue;
        // Shares the segment's span evenly among its pieces: 2.0 to 3.5 s with 3 pieces gives a
        // step of 0.5 and the words 2.0–2.5, 2.5–3.0 and 3.0–3.5, each with a fixed confidence of
        // 0.5.
        const double step = static_cast<double>(segment.end - segment.start) / static_cast<double>(pieces.size());
        const double start = segment.start;
        for (size_t k = 0; k < pieces.size(); ++k)
            words.emplace_back(pieces[k], start + static_cast<double>(k) * step,
                               start + static_cast<double>(k + 1) * step, 0.5);
    }
    // A stable sort keeps words with equal starts in the order the segments gave them.
    std::stable_sort(words.begin(), words.end(), [](const Word& a, const Word& b) { return a.start < b.start; });
    return words;
}

WhisperTranscriber::Result WhisperTranscriber::transcribe(const std::filesystem::path& audio, const std::string& locale,
                                                          const Progress& progress) {
    auto report = [&](double fraction, const std::string& text) {
        if (progress) progress(fraction, text);
    };
    whisper_context* runner = nullptr;
    {
        std::lock_guard lock(modelMutex);
        // The cached runner and the model are read under the lock, but the download and the load
        // below run without it.
        runner = cachedRunner;
        if (!chosenModel) chosenModel = defaultModel();
    }
    if (!runner) {
        const Model model = [] {
            std::lock_guard lock(modelMutex);
            return *chosenModel;
        }();
        if (const ModelOnDisk found = checkModel(model.file, model.source.sha1); found != ModelOnDisk::verified) {
            report(0, found == ModelOnDisk::damaged ? "Модель Whisper повреждена, скачиваем заново…"
                                                    : "Скачиваем модель Whisper (~550 МБ, один раз)…");
            auto failed = downloadModel(
                model.source, model.file,
                [&](double f) { report(std::min(0.3 * f, 0.3), "Скачиваем модель Whisper… " + percent(f)); }, stop);
            if (failed) return SpeechError{WhisperDecoding::kDomain, 1, *failed};
        } else {
            report(0.1, "Загружаем модель Whisper в память…");
        }
        WhisperDecoding::logOnlyErrors();
        whisper_context_params params = whisper_context_default_params();
        params.use_gpu = false;
        runner = whisper_init_from_file_with_params(model.file.c_str(), params);
        if (!runner) {
            // A file that does not load is of no use: the next run fetches it afresh.
            forgetModel(model.file);
            return SpeechError{WhisperDecoding::kDomain, 2, "Не удалось загрузить модель Whisper"};
        }
        // Cached under the lock, so later runs skip the check, the download and the load.
        std::lock_guard lock(modelMutex);
        cachedRunner = runner;
    }
    report(0.3, kRecognising);
    const std::string language = languageOf(locale);

    // The duration only scales the progress: a file whose container does not give it is
    // decoded all the same, to the end of its stream, without progress.
    std::string error;
    double duration = 0;
    // When the container gives no duration it stays 0 and no decoding progress is reported; the
    // error text is then replaced by open()'s.
    if (auto info = readSourceInfo(audio, &error)) duration = info->duration;
    auto reader = AudioTrackReader::open(audio, 0, kRate, &error);
    // Audio failure codes here: 2 when the track cannot be opened, 3 when reading it fails.
    if (!reader) return audioFailure(2, error);

    whisper_full_params params;
    WhisperDecoding::setOptions(params, language, threads);
    struct ProgressState {
        const Progress* progress;
        double duration;
        double windowStart;
        double windowSeconds;
    } state{&progress, duration, 0, 0};
    params.progress_callback = [](whisper_context*, whisper_state*, int done, void* user) {
        auto* s = static_cast<ProgressState*>(user);
        // For example, a window starting at 60 s and lasting 25 s at 40 % gives 70 s; with a
        // duration of 140 s that makes r 0.5 and a reported fraction of 0.65.
        const double seconds = s->windowStart + s->windowSeconds * done / 100.0;
        if (s->duration <= 0 || seconds <= 0 || !*s->progress) return;
        const double r = std::min(seconds / s->duration, 1.0);
        (*s->progress)(0.3 + 0.7 * r, std::string(kRecognising) + " " + percent(r));
    };
    params.progress_callback_user_data = &state;
    params.abort_callback = [](void* user) { return static_cast<const std::stop_token*>(user)->stop_requested(); };
    // Points at the member token, which outlives every whisper_full call of this run.
    params.abort_callback_user_data = &stop;

    // Window by window, cut at pauses: only one window of the audio is held as samples.
    std::vector<Segment> segments;
    bool decodingFailed = false;
    auto failedReading = WhisperDecoding::forEachWindow(*reader, [&](const std::vector<float>& samples, double start) {
        // The stop is checked before each window; stopping between windows is reported as the
        // decoding failure below.
        if (stop.stop_requested()) {
            decodingFailed = true;
            return false;
        }
        state.windowStart = start;
        state.windowSeconds = static_cast<double>(samples.size()) / kRate;
        // A non-zero result includes a decoding that the abort callback ended partway through a
        // window.
        if (whisper_full(runner, params, samples.data(), static_cast<int>(samples.size())) != 0) {
            decodingFailed = true;
            return false;
        }
        // Moved by the window's start, so the times count from the start of the file.
        auto decoded = WhisperDecoding::segments(runner, start);
        segments.insert(segments.end(), std::make_move_iterator(decoded.begin()),
                        std::make_move_iterator(decoded.end()));
        return true;
    });
    // A reading failure is reported before a decoding failure.
    if (failedReading) return audioFailure(3, *failedReading);
    if (decodingFailed) return SpeechError{WhisperDecoding::kDomain, 3, "Whisper не смог распознать запись"};
    report(1.0, "Готово");
    return wordsOf(segments);
}

}  // namespace qev
