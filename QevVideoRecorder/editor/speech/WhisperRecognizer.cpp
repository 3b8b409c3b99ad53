/*
 * Runs the fast speech engine with one whisper.cpp runner shared by every recogniser in the
 * process. The runner is loaded from the model kept in gModel, which is the default until
 * setModel() replaces it, and the model file is fetched first when it is missing or fails its
 * check. recognize() holds gRunMutex for the whole run, so loading and decoding for one chunk
 * never overlap another's; gMutex guards only the choice of model. A chunk's WAVE samples are
 * scaled to floats and decoded in a single whisper_full call, whose segment callback sends the
 * words so far as partial results before the final one. The free functions at the end choose
 * between this engine and PocketSphinx for a locale.
 */
#include "WhisperRecognizer.h"

#include "ModelDownload.h"
#include "PocketSphinxRecognizer.h"
#include "WavFile.h"
#include "WhisperDecoding.h"
#include "platform/Paths.h"

#include <whisper.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace qev {

namespace {

// Guards gModel only and is held just long enough to read or replace it.
std::mutex gMutex;
// Stays empty until setModel() or the first model() call, which fills in defaultModel().
std::optional<WhisperTranscriber::Model> gModel;
// The loaded model and the file it came from; one recognition at a time uses it.
whisper_context* gRunner = nullptr;
// Compared with the requested model's file on each run: a different file loads a new runner in
// place of this one.
std::filesystem::path gRunnerFile;
// Held by recognize() for a whole run, so the runner is never swapped or freed while it decodes.
std::mutex gRunMutex;

// 0 means the count comes from the cores; setThreads() stores only values of 0 or more.
std::atomic<int> gThreads{0};

// As many threads as this process may run on, up to four: more than the cores only slows it.
int decodingThreads() {
    // An explicit count is used as given, including counts above four.
    if (gThreads.load() > 0) return gThreads.load();
    // hardware_concurrency() may return 0; the affinity mask replaces it when it can be read and
    // is not empty, and the clamp turns a 0 into 1. For example, 8 cores with an affinity of 2
    // give 2, and 12 allowed cores give 4.
    int cores = int(std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) cores = CPU_COUNT(&set);
    return std::clamp(cores, 1, 4);
}

// Truncates rather than rounds: 0.456 gives "45".
std::string wholePercent(double fraction) { return std::to_string(static_cast<int>(fraction * 100)); }

// The loaded runner for `model`, fetching the file first when this machine does not have it
// intact; under gRunMutex. The download reports its progress and ends at the stop.
whisper_context* runnerFor(const WhisperTranscriber::Model& model, const RecognitionControl& control,
                           SpeechError* error) {
    // A cached runner is matched by path alone, and a match skips the check of the file on disk.
    if (gRunner && gRunnerFile == model.file) return gRunner;
    auto status = [&](const std::optional<std::string>& text) {
        if (control.status) control.status(text);
    };
    bool reported = false;
    // Any verdict other than verified starts a download; a damaged file gets its own status text.
    if (const ModelOnDisk found = checkModel(model.file, model.source.sha1); found != ModelOnDisk::verified) {
        status(std::string(found == ModelOnDisk::damaged ? "Модель распознавания повреждена, скачиваем заново…"
                                                         : "Скачиваем модель (~60 МБ, один раз)…"));
        // Remembered so that the status line is cleared at the end, and only when this call set
        // it.
        reported = true;
        auto failed = downloadModel(
            model.source, model.file, [&](double f) { status("Скачиваем модель… " + wholePercent(f) + " %"); },
            control.stop);
        // The stop is checked before the download's failure, so a stopped download reports the
        // stop and not the failure text.
        if (control.stop.stop_requested()) {
            *error = stoppedError();
            return nullptr;
        }
        if (failed) {
            *error = SpeechError{WhisperDecoding::kDomain, 1, *failed};
            return nullptr;
        }
    }
    WhisperDecoding::logOnlyErrors();
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    whisper_context* runner = whisper_init_from_file_with_params(model.file.c_str(), params);
    if (!runner) {
        // A file that does not load is of no use: the next run fetches it afresh.
        forgetModel(model.file);
        *error = SpeechError{WhisperDecoding::kDomain, 2, "Не удалось загрузить модель распознавания"};
        return nullptr;
    }
    // The old runner is freed only after the new one has loaded, so a failed load leaves the
    // previous runner and its file in place.
    if (gRunner) whisper_free(gRunner);
    gRunner = runner;
    gRunnerFile = model.file;
    if (reported) status(std::nullopt);
    return runner;
}

RecognitionResult resultOf(const std::vector<WhisperTranscriber::Segment>& segments, bool isFinal) {
    RecognitionResult result;
    result.isFinal = isFinal;
    // wordsOf() returns the words sorted by start; each one becomes a text, a start, a duration
    // (end minus start) and a confidence narrowed to float.
    for (const Word& w : WhisperTranscriber::wordsOf(segments))
        result.segments.push_back({w.text, w.start, w.end - w.start, static_cast<float>(w.confidence)});
    return result;
}

}  // namespace

WhisperRecognizer::WhisperRecognizer(std::string language) : language_(std::move(language)) {}

WhisperTranscriber::Model WhisperRecognizer::defaultModel() {
    WhisperTranscriber::Model model;
    model.file = Paths::applicationSupport() / "whisper" / "models" / "ggml-base-q5_1.bin";
    model.source.url = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base-q5_1.bin";
    model.source.sha1 = "a3733eda680ef76256db5fc5dd9de8629e62c5e7";
    return model;
}

void WhisperRecognizer::setModel(WhisperTranscriber::Model model) {
    std::lock_guard lock(gMutex);
    gModel = std::move(model);
}

WhisperTranscriber::Model WhisperRecognizer::model() {
    std::lock_guard lock(gMutex);
    // Filled lazily, so a setModel() call made before the first use wins.
    if (!gModel) gModel = defaultModel();
    return *gModel;
}

// A negative count is stored as 0, which means the automatic choice.
void WhisperRecognizer::setThreads(int threads) { gThreads.store(std::max(0, threads)); }

bool WhisperRecognizer::hasModel() {
    const auto m = model();
    return isVerifiedModel(m.file, m.source.sha1);
}

std::optional<bool> WhisperRecognizer::knownHasModel() {
    const auto m = model();
    return knownModelVerdict(m.file, m.source.sha1);
}

bool WhisperRecognizer::knowsLanguage(const std::string& locale) {
    const std::string language = WhisperTranscriber::languageOf(locale);
    // Only two-character codes that whisper.cpp has an id for: "ru_RU" gives "ru", which passes;
    // "c" gives "c", which fails on its length.
    return language.size() == 2 && whisper_lang_id(language.c_str()) >= 0;
}

void WhisperRecognizer::recognize(const std::filesystem::path& file, bool, const RecognitionControl& control,
                                  Handler handler) {
    std::lock_guard run(gRunMutex);
    SpeechError error;
    // Not under gMutex: a download takes minutes, and hasModel() must answer meanwhile.
    whisper_context* runner = runnerFor(model(), control, &error);
    if (!runner) {
        handler(nullptr, &error);
        return;
    }
    std::string why;
    auto pcm = readWav(file, &why);
    if (!pcm) {
        const SpeechError failure{"qev.audio", 1, why};
        handler(nullptr, &failure);
        return;
    }
    std::vector<float> samples(pcm->samples.size());
    // The integer samples are divided by 32768 into the float range whisper.cpp takes: 16384 gives
    // 0.5 and −32768 gives −1.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(pcm->samples[i]) / 32768.0f;

    whisper_full_params params;
    WhisperDecoding::setOptions(params, language_, decodingThreads());
    // Each decoded segment: the words so far as a partial result.
    struct Partial {
        Handler* handler;
        std::vector<WhisperTranscriber::Segment> segments;
    } partial{&handler, {}};
    params.new_segment_callback = [](whisper_context* ctx, whisper_state*, int added, void* user) {
        auto* p = static_cast<Partial*>(user);
        const int total = whisper_full_n_segments(ctx);
        // Reads only the segments just added: with 5 in total and 2 added, it starts at segment 3.
        // The offset is 0 because the chunk is decoded whole, and max() keeps the start from going
        // below 0.
        auto fresh = WhisperDecoding::segments(ctx, 0, std::max(0, total - added));
        p->segments.insert(p->segments.end(), fresh.begin(), fresh.end());
        // Each partial result carries every word decoded so far, not only the new ones.
        const RecognitionResult result = resultOf(p->segments, false);
        (*p->handler)(&result, nullptr);
    };
    params.new_segment_callback_user_data = &partial;
    // Asked between the model's steps: a stop ends the decoding within one of them.
    std::stop_token stop = control.stop;
    params.abort_callback = [](void* user) { return static_cast<const std::stop_token*>(user)->stop_requested(); };
    params.abort_callback_user_data = &stop;
    const int decoded = control.stop.stop_requested()
                            ? -1
                            : whisper_full(runner, params, samples.data(), static_cast<int>(samples.size()));
    // Checked before the return code: a decoding ended by the stop fails, but it reports the stop
    // and not a failure to recognise.
    if (control.stop.stop_requested()) {
        const SpeechError stopped = stoppedError();
        handler(nullptr, &stopped);
        return;
    }
    if (decoded != 0) {
        const SpeechError failure{WhisperDecoding::kDomain, 3, "Не удалось распознать запись"};
        handler(nullptr, &failure);
        return;
    }
    // The final result reads all of the runner's segments again instead of using the list the
    // callback built.
    const RecognitionResult final = resultOf(WhisperDecoding::segments(runner, 0), true);
    handler(&final, nullptr);
}

bool systemRecognizerIsPocketSphinx(const std::string& locale) {
    // With an error_code, exists() does not throw; a check that cannot be made counts as a missing
    // file.
    std::error_code ec;
    // English goes to PocketSphinx only while the Whisper model is not verified and PocketSphinx's
    // English language model is installed.
    return isEnglishLocale(locale) && !WhisperRecognizer::hasModel() &&
           std::filesystem::exists(pocketSphinxModelDir() / "en-us.lm.bin", ec);
}

bool systemRecognizerIsPocketSphinxAsKnown(const std::string& locale) {
    std::error_code ec;
    // An unknown verdict counts as a model on disk, so PocketSphinx is reported only when the
    // model is known to be missing or bad.
    return isEnglishLocale(locale) && !WhisperRecognizer::knownHasModel().value_or(true) &&
           std::filesystem::exists(pocketSphinxModelDir() / "en-us.lm.bin", ec);
}

std::shared_ptr<SpeechRecognizer> makeSystemRecognizer(const std::string& locale) {
    // When PocketSphinx cannot be made, the locale falls through to Whisper if Whisper knows the
    // language.
    if (systemRecognizerIsPocketSphinx(locale))
        if (auto english = makePocketSphinxRecognizer(locale)) return english;
    if (WhisperRecognizer::knowsLanguage(locale))
        return std::make_shared<WhisperRecognizer>(WhisperTranscriber::languageOf(locale));
    return nullptr;
}

bool systemRecognizerKnowsLanguage(const std::string& locale) {
    // English counts as known without checking either engine's model.
    return WhisperRecognizer::knowsLanguage(locale) || isEnglishLocale(locale);
}

}  // namespace qev
