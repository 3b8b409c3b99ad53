#pragma once

#include "ModelDownload.h"
#include "SpeechRecognizer.h"
#include "editor/core/Word.h"

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace qev {

// Recognises speech on this machine with a Whisper-family model run by whisper.cpp. The model
// (large-v3 turbo, 5-bit) is downloaded once, on first use, into the speech-model folder, loaded
// once per process and kept loaded; the whole file is decoded in one call with word timings.
// transcribe() blocks: call it off the main thread, one run at a time.
class WhisperTranscriber {
public:
    using Result = std::variant<std::vector<Word>, SpeechError>;
    using Progress = std::function<void(double fraction, const std::string& text)>;

    // Where the model comes from and where it is kept.
    struct Model {
        std::filesystem::path file;
        ModelSource source;
    };
    // The application's model: "whisper/models/ggml-large-v3-turbo-q5_0.bin" in the
    // application-support folder, from the whisper.cpp model repository.
    static Model defaultModel();
    // The model every later run uses (tests point it at a generated one). Before the first run.
    static void setModel(Model model);

    // Threads the decoding uses; 0: whisper.cpp's choice (up to four).
    int threads = 0;
    // Once requested, the download or the decoding ends as soon as it can, with a failure.
    std::stop_token stop;

    Result transcribe(const std::filesystem::path& audio, const std::string& locale, const Progress& progress);

    // The language code whisper.cpp gets: the first two characters of the locale (all of a
    // shorter one).
    static std::string languageOf(const std::string& locale);

    // One timed word as the runner reports it, and a segment of them.
    struct WordTiming {
        std::string text;
        float start = 0;
        float end = 0;
        float probability = 0;
    };
    struct Segment {
        float start = 0;
        float end = 0;
        std::string text;
        std::optional<std::vector<WordTiming>> words;
    };
    // The words of the segments, sorted by start (stably).
    static std::vector<Word> wordsOf(const std::vector<Segment>& segments);

    // Whether the runner is loaded in this process.
    static bool isLoaded();
};

}  // namespace qev
