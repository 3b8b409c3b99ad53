#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace qev {

// A failure as a recogniser or the audio layer reports it: where it came from, a number
// within that domain and a text for the user.
struct SpeechError {
    std::string domain;
    long code = 0;
    std::string description;

    // "Error Domain=… Code=… "…"", the form the debug report writes.
    std::string debugDescription() const;
};

// The failure of a recognition ended by its run's stop.
SpeechError stoppedError();
// A failure with a short Russian text for the user; `detail` (the audio layer's or the
// system's own words) goes to net.log.
SpeechError speechFailure(std::string domain, long code, std::string text, const std::string& detail);
// The audio layer's failure to read a recording ("qev.audio", `code`).
SpeechError audioFailure(long code, const std::string& detail);

// What a recogniser gets with each file besides the audio. Once `stop` is requested the
// recognition, its model's download included, ends as soon as it can with stoppedError().
// `status` gets a text for the user while the recogniser gets ready (a model download: "Скачиваем
// модель… N %"), and none once it is ready.
struct RecognitionControl {
    std::stop_token stop;
    std::function<void(const std::optional<std::string>& status)> status;
};

// One recognised word of a file, in seconds from the file's start.
struct RecognizedSegment {
    std::string text;
    double timestamp = 0;
    double duration = 0;
    float confidence = 0;
};

struct RecognitionResult {
    std::vector<RecognizedSegment> segments;  // the best hypothesis so far
    bool isFinal = false;
};

// A speech recogniser for one language that recognises audio files. The transcriber drives it
// chunk by chunk.
class SpeechRecognizer {
public:
    // Called one or more times, one call at a time, with a result, an error or both, until a
    // final result or an error has been delivered. Either pointer may be null.
    using Handler = std::function<void(const RecognitionResult* result, const SpeechError* error)>;

    virtual ~SpeechRecognizer() = default;
    virtual bool isAvailable() const = 0;
    virtual bool supportsOnDeviceRecognition() const = 0;
    // Recognises `file`; the handler may be called on this thread before the call returns or
    // later from a thread of the recogniser's.
    virtual void recognize(const std::filesystem::path& file, bool onDevice, const RecognitionControl& control,
                           Handler handler) = 0;
};

// The recogniser for a locale identifier such as "en-US", or null when there is none.
using RecognizerFactory = std::function<std::shared_ptr<SpeechRecognizer>(const std::string& locale)>;

}  // namespace qev
