/*
 * Cuts a recording's audio into chunks, has a SpeechRecognizer recognise each one and joins the
 * words onto the recording's time line. transcribe() checks the recogniser and the source and
 * makes a temporary folder that is removed on every way out. For each chunk it writes a 16 kHz
 * mono WAVE file with writeChunk and hands it to recognize(), which blocks on a condition variable
 * until the recogniser's handler settles an outcome. Diagnostic lines go to one process-wide list
 * under logMutex, emptied when a run starts and read by lastLog(). The remaining functions build
 * SpeechErrors and map the transcriber's own failures to and from domain and code.
 */
#include "Transcriber.h"

#include "WavFile.h"
#include "WhisperRecognizer.h"
#include "editor/media/SourceTracks.h"
#include "settings/NetLog.h"

#include <QUuid>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace qev {

namespace {

// transcriberErrorCase recognises the transcriber's own failures by this domain.
constexpr const char* kTranscriberDomain = "qev.transcriber";
constexpr int kChunkRate = 16000;
// Shorter than this, a tail is not worth a chunk of its own.
constexpr double kTailSeconds = 0.05;

// Guards logLines, which the running transcribe() and the recogniser's handler threads both append
// to.
std::mutex logMutex;
std::vector<std::string> logLines;

void appendLog(std::string line) {
    std::lock_guard lock(logMutex);
    logLines.push_back(std::move(line));
}

// Empty text counts as blank too. The cast to unsigned char keeps bytes above 127, such as UTF-8
// bytes, valid input for std::isspace.
bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

// The span [start, start + length) of the source as a 16 kHz mono chunk file.
std::optional<SpeechError> writeChunk(AudioTrackReader& reader, double start, double length,
                                      const std::filesystem::path& file) {
    // Both sample bounds are rounded separately and the count is their difference, so consecutive
    // chunks meet without gap or overlap: start 20 and length 20 give first 320000 and count
    // 640000 - 320000 = 320000.
    const auto first = static_cast<int64_t>(std::llround(start * kChunkRate));
    const auto count = std::max<int64_t>(0, static_cast<int64_t>(std::llround((start + length) * kChunkRate)) - first);
    // A reader that reports 0 channels is read as mono, so neither the buffer size nor the divisor
    // below is ever zero.
    const int channels = std::max(1, reader.channels());
    std::vector<float> frames(static_cast<size_t>(count * channels));
    std::string error;
    // An empty span skips the read but still writes a WAVE file with no samples.
    if (count > 0 && !reader.read(first, count, frames.data(), &error)) return audioFailure(3, error);
    MonoPcm pcm;
    pcm.sampleRate = kChunkRate;
    pcm.samples.resize(static_cast<size_t>(count));
    // Channels are averaged and clamped before scaling, so the int16 cast stays in range: stereo
    // 0.6 and 0.8 give 0.7, written as lrint(0.7 * 32767) = 22937.
    for (int64_t i = 0; i < count; ++i) {
        float sum = 0;
        for (int c = 0; c < channels; ++c) sum += frames[static_cast<size_t>(i * channels + c)];
        const float v = std::clamp(sum / static_cast<float>(channels), -1.0f, 1.0f);
        pcm.samples[static_cast<size_t>(i)] = static_cast<int16_t>(std::lrint(v * 32767.0f));
    }
    if (auto failed = writeWav(file, pcm))
        return speechFailure("qev.audio", 3, "Не удалось записать звук для распознавания",
                             file.string() + ": " + *failed);
    return std::nullopt;
}

// Formats a chunk length for the log without its fraction: 20 gives "20" and 2.5 gives "2". NaN,
// infinities and magnitudes above 9e15 give "0", so the cast to long long stays in range.
std::string wholeNumber(double v) {
    const double t = std::trunc(v);
    if (!std::isfinite(t) || std::fabs(t) > 9e15) return "0";
    return std::to_string(static_cast<long long>(t));
}

}  // namespace

std::string SpeechError::debugDescription() const {
    // The transcriber's own cases print as their bare case names; every other error prints domain,
    // code and description.
    if (auto kind = transcriberErrorCase(*this)) {
        switch (*kind) {
        case TranscriberError::denied: return "denied";
        case TranscriberError::unavailable: return "unavailable";
        case TranscriberError::noAudio: return "noAudio";
        }
    }
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + description + "\"";
}

SpeechError stoppedError() { return SpeechError{Transcriber::stoppedDomain, 1, "Распознавание остановлено"}; }

SpeechError speechFailure(std::string domain, long code, std::string text, const std::string& detail) {
    NetLog::write("speech: " + domain + " " + std::to_string(code) + ": " + detail);
    return SpeechError{std::move(domain), code, std::move(text)};
}

SpeechError audioFailure(long code, const std::string& detail) {
    return speechFailure("qev.audio", code, "Не удалось прочитать звук записи", detail);
}

std::string transcriberErrorText(TranscriberError error) {
    switch (error) {
    case TranscriberError::denied:
        return "Нет разрешения на распознавание речи. Включи его в Настройках → Конфиденциальность → "
               "Распознавание речи.";
    case TranscriberError::unavailable: return "Распознавание для этого языка недоступно офлайн.";
    case TranscriberError::noAudio: return "В записи нет аудиодорожки.";
    }
    return {};
}

SpeechError transcriberError(TranscriberError error) {
    return SpeechError{kTranscriberDomain, static_cast<long>(error), transcriberErrorText(error)};
}

std::optional<TranscriberError> transcriberErrorCase(const SpeechError& error) {
    // Codes 0 to 2 are the indices of the three enum cases; any other code or domain is not one of
    // them.
    if (error.domain != kTranscriberDomain || error.code < 0 || error.code > 2) return std::nullopt;
    return static_cast<TranscriberError>(error.code);
}

Transcriber::Transcriber(RecognizerFactory factory)
    : factory_(factory ? std::move(factory) : RecognizerFactory(&makeSystemRecognizer)) {}

std::vector<std::string> Transcriber::lastLog() {
    std::lock_guard lock(logMutex);
    return logLines;
}

std::vector<Word> Transcriber::mergeBoundaries(std::vector<Word> words) {
    // The kept words keep their order and all their other fields.
    std::erase_if(words, [](const Word& w) { return isBlank(w.text); });
    return words;
}

Transcriber::Result Transcriber::transcribe(const std::filesystem::path& audio, const std::string& locale,
                                            const Progress& progress) {
    {
        std::lock_guard lock(logMutex);
        logLines.clear();
    }
    // Recognition runs on this machine with installed models: there is no permission to ask.
    auto recognizer = factory_(locale);
    // A missing recogniser and one that reports itself unavailable fail alike, before the source
    // is opened.
    if (!recognizer || !recognizer->isAvailable()) return transcriberError(TranscriberError::unavailable);

    std::string error;
    auto info = readSourceInfo(audio, &error);
    if (!info) return audioFailure(1, error);
    if (info->audioTracks == 0) return transcriberError(TranscriberError::noAudio);
    // Without the length there are no chunks to cut: a failure, not an empty transcript.
    if (!info->durationKnown) return SpeechError{"qev.audio", 4, "Не удалось узнать длительность записи"};
    const double duration = info->duration;

    const bool onDevice = forceOnDevice.value_or(recognizer->supportsOnDeviceRecognition());
    // A length that would never advance the loop (0, negative, NaN, infinite) is the default.
    const double chunk = std::isfinite(chunkSeconds) && chunkSeconds > 0 ? chunkSeconds : defaultChunkSeconds;

    appendLog("распознаватель " + locale + ", офлайн: " + (onDevice ? "true" : "false") + ", куски по " +
              wholeNumber(chunk) + " с, файл " + audio.filename().string());

    std::error_code ec;
    // A fresh UUID per run keeps the folders of separate runs apart.
    const auto folder =
        std::filesystem::temp_directory_path(ec) /
        ("qev-transcribe-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString());
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return speechFailure("qev.files", ec.value(), "Не удалось создать временную папку для распознавания",
                             folder.string() + ": " + ec.message());
    // Its destructor removes the folder with every chunk file on each return below, failures and
    // stops included, and ignores removal errors.
    struct RemoveFolder {
        std::filesystem::path folder;
        ~RemoveFolder() {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } removeFolder{folder};

    std::vector<Word> words;
    // A recording no longer than kTailSeconds yields no chunk and an empty word list.
    if (duration > kTailSeconds) {
        auto reader = AudioTrackReader::open(audio, 0, kChunkRate, &error);
        if (!reader) return audioFailure(2, error);
        double start = 0;
        // Each pass takes at most `chunk` seconds from `start`. With duration 45 and chunk 20: [0,
        // 20) reports 0.44, [20, 40) 0.89, then [40, 45) reaches 45, which is not below 44.95, so
        // the loop ends. With duration 40.03 it ends after [20, 40), since 40 is not below 39.98,
        // and the 0.03 s tail gets no chunk.
        for (int index = 0;; ++index) {
            // Stop is checked once before each chunk; within a chunk the recogniser sees it
            // through RecognitionControl.
            if (stop.stop_requested()) return stoppedError();
            const double length = std::min(duration - start, chunk);
            const auto file = folder / ("chunk-" + std::to_string(index) + ".m4a");
            if (auto failed = writeChunk(*reader, start, length, file)) return *failed;
            auto recognized = recognize(file, *recognizer, onDevice);
            if (auto* failure = std::get_if<SpeechError>(&recognized)) return *failure;
            // The recogniser times words from the chunk's own start; adding `start` puts them on
            // the source's time line.
            for (Word& w : std::get<std::vector<Word>>(recognized)) {
                w.start += start;
                w.end += start;
                words.push_back(std::move(w));
            }
            const double next = start + length;
            if (progress) progress(std::min(next / duration, 1.0));
            // As a negated comparison, a NaN also ends the loop.
            if (!(next < duration - kTailSeconds)) break;
            start = next;
        }
    }
    return mergeBoundaries(std::move(words));
}

std::variant<std::vector<Word>, SpeechError> Transcriber::recognize(const std::filesystem::path& chunk,
                                                                    SpeechRecognizer& recognizer, bool onDevice) const {
    // The handler holds this state through a shared_ptr, so a call from the recogniser's thread
    // after this method returns still finds it alive.
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::vector<Word> best;
        std::optional<std::variant<std::vector<Word>, SpeechError>> outcome;
    };
    auto state = std::make_shared<State>();
    const std::string name = chunk.filename().string();
    // Calls after the first final result or error are ignored. A non-final result replaces the
    // best list only when it has at least as many words, so a shorter later hypothesis cannot
    // shrink what was heard.
    const SpeechRecognizer::Handler handler = [state, name](const RecognitionResult* result, const SpeechError* error) {
        std::lock_guard lock(state->mutex);
        if (state->finished) return;
        if (result) {
            std::vector<Word> list;
            list.reserve(result->segments.size());
            for (const auto& s : result->segments)
                list.emplace_back(s.text, s.timestamp, s.timestamp + s.duration, static_cast<double>(s.confidence));
            if (list.size() >= state->best.size()) state->best = list;
            if (result->isFinal) {
                state->finished = true;
                appendLog(name + ": final, " + std::to_string(list.size()) + " слов");
                state->outcome = std::move(list);
                state->done.notify_all();
            }
            return;
        }
        // A call with neither pointer changes nothing and the wait goes on.
        if (!error) return;
        state->finished = true;
        appendLog(name + ": ошибка " + error->domain + " " + std::to_string(error->code) + " — " + error->description +
                  "; частичных слов: " + std::to_string(state->best.size()));
        // These codes, and any error of that domain, count as nothing heard: with no partial words
        // the chunk yields an empty list instead of failing the run.
        const bool nothingHeard = error->code == 1110 || error->code == 203 || error->code == 216 ||
                                  error->domain == "kAFAssistantErrorDomain";
        // A stopped run keeps nothing it heard.
        if (error->domain == stoppedDomain)
            state->outcome = *error;
        else if (!state->best.empty())
            state->outcome = state->best;
        else if (nothingHeard)
            state->outcome = std::vector<Word>{};
        else
            state->outcome = *error;
        state->done.notify_all();
    };
    // The handler may settle the outcome before this call returns; the predicated wait then passes
    // at once. The wait ends only once a final result or an error has set an outcome.
    recognizer.recognize(chunk, onDevice, RecognitionControl{stop, status}, handler);
    std::unique_lock lock(state->mutex);
    state->done.wait(lock, [&] { return state->outcome.has_value(); });
    // Moved out under the lock; since finished is set, any later handler call leaves it alone.
    return std::move(*state->outcome);
}

}  // namespace qev
