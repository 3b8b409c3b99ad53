#pragma once

#include "SpeechRecognizer.h"
#include "editor/core/Word.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace qev {

// The transcriber's own failures, in this order.
enum class TranscriberError { denied, unavailable, noAudio };

// The SpeechError that stands for one of the transcriber's own failures (domain
// TranscriberError::domain, the case's index as code, the Russian text as description).
SpeechError transcriberError(TranscriberError error);
// The case a SpeechError stands for, when it is one of the transcriber's own.
std::optional<TranscriberError> transcriberErrorCase(const SpeechError& error);
// The Russian text shown for a case.
std::string transcriberErrorText(TranscriberError error);

// Turns a recording's audio into timed words with the system's speech recogniser. The audio is
// cut into consecutive chunks (chunkSeconds each), every chunk is written as a 16 kHz mono
// file into a temporary folder of its own and recognised on its own, and the chunk's words are
// shifted onto the source's time line. A chunk whose recognition fails after partial results
// still yields the words heard so far. Every run leaves its diagnostic lines in lastLog().
//
// transcribe() blocks until the run is over: call it off the main thread. One run at a time
// per process (lastLog is shared and unlocked).
class Transcriber {
public:
    using Result = std::variant<std::vector<Word>, SpeechError>;
    using Progress = std::function<void(double)>;

    static constexpr double defaultChunkSeconds = 20;

    // Length of one chunk in seconds. A value that is not a finite number above 0 counts as
    // the default, so the chunk loop always advances.
    double chunkSeconds = defaultChunkSeconds;
    // true: recognition must stay on this machine; false: the recogniser may use a service;
    // none: on the machine exactly when the recogniser can do that for the locale.
    std::optional<bool> forceOnDevice;
    // Once requested, the run ends with a failure (stoppedDomain) as soon as the recogniser
    // notices it within the chunk in progress, and removes its chunk folder.
    std::stop_token stop;
    static constexpr const char* stoppedDomain = "qev.transcriber.stopped";
    // Texts for the user while the recogniser gets ready (its model's download), none once it
    // is; called on this thread.
    std::function<void(const std::optional<std::string>&)> status;

    // The real recognisers of this machine by default.
    explicit Transcriber(RecognizerFactory factory = {});

    // `progress` is called on this thread after every chunk with the share done (0 to 1).
    Result transcribe(const std::filesystem::path& audio, const std::string& locale, const Progress& progress);

    // The diagnostic lines of the last run (emptied when a run starts).
    static std::vector<std::string> lastLog();

    // Keeps the words whose text is not blank, unchanged otherwise.
    static std::vector<Word> mergeBoundaries(std::vector<Word> words);

private:
    std::variant<std::vector<Word>, SpeechError> recognize(const std::filesystem::path& chunk,
                                                           SpeechRecognizer& recognizer, bool onDevice) const;

    RecognizerFactory factory_;
};

}  // namespace qev
