#pragma once

#include "SpeechRecognizer.h"
#include "WhisperTranscriber.h"

#include <memory>
#include <optional>
#include <string>

namespace qev {

// The fast engine's recogniser on this machine: whisper.cpp with the small multilingual model
// "base-q5_1" (about 60 MB), fetched once into the speech-model folder with the same verified
// download as the large model, loaded once per process and kept. It recognises the chunk files
// the transcriber writes (16 kHz mono WAVE), one at a time, entirely on this machine: the words
// of each decoded segment arrive as a partial result, all of them as the final one. A model
// that cannot be fetched or loaded is the chunk's error. The run's stop ends the download or the
// decoding under way.
class WhisperRecognizer final : public SpeechRecognizer {
public:
    // `language` is whisper.cpp's code ("ru", "en" …).
    explicit WhisperRecognizer(std::string language);

    bool isAvailable() const override { return true; }
    // Everything runs here once the model is on disk.
    bool supportsOnDeviceRecognition() const override { return true; }
    void recognize(const std::filesystem::path& file, bool onDevice, const RecognitionControl& control,
                   Handler handler) override;

    const std::string& language() const { return language_; }

    // The application's model: "whisper/models/ggml-base-q5_1.bin" in the application-support
    // folder, from the whisper.cpp model repository, SHA-1 pinned.
    static WhisperTranscriber::Model defaultModel();
    // The model later recognisers use (tests point it at a generated one).
    static void setModel(WhisperTranscriber::Model model);
    static WhisperTranscriber::Model model();
    // Whether this machine has the model, downloaded and verified. May read the whole model:
    // never on the window's thread.
    static bool hasModel();
    // What is known of hasModel() without reading the model: none while only a check can tell.
    static std::optional<bool> knownHasModel();
    // Threads each decoding uses; 0 (the default): as many as this process may run on, up to four.
    static void setThreads(int threads);
    // Whether the speech model knows the locale's language.
    static bool knowsLanguage(const std::string& locale);

private:
    std::string language_;
};

// The system recogniser for a locale: the speech model for every language it knows, except
// English while its model is not on this machine, which PocketSphinx's installed English model
// serves without a download. Null for a language neither knows.
std::shared_ptr<SpeechRecognizer> makeSystemRecognizer(const std::string& locale);

// Whether makeSystemRecognizer() gives PocketSphinx for `locale` now. Checks the model: off the
// window's thread only.
bool systemRecognizerIsPocketSphinx(const std::string& locale);
// The same from what is known without reading the model, for the window: a model on disk that
// no run has checked yet counts as good. The check before each run makes the answer known.
bool systemRecognizerIsPocketSphinxAsKnown(const std::string& locale);

// Whether the fast engine can transcribe `locale` on this machine.
bool systemRecognizerKnowsLanguage(const std::string& locale);

}  // namespace qev
