#include "SpeechEngines.h"

#include "Transcriber.h"
#include "WhisperRecognizer.h"
#include "WhisperTranscriber.h"
#include "editor/core/EngineLanguages.h"
#include "editor/core/EditSession.h"
#include "editor/media/SessionExporter.h"

namespace qev {

TranscriptionOutcome SpeechEngines::transcribe(EditProject::Engine engine, const std::filesystem::path& audio,
                                               const std::string& language, const Progress& progress,
                                               std::stop_token stop) {
    TranscriptionOutcome outcome;
    if (engine == EditProject::Engine::apple) {
        Transcriber transcriber;
        transcriber.stop = stop;
        // The share done so far stays while the recogniser gets ready (the model's download).
        double share = 0;
        transcriber.status = [&](const std::optional<std::string>& text) { progress(share, text); };
        auto result = transcriber.transcribe(audio, language, [&](double p) {
            share = p;
            progress(p, std::nullopt);
        });
        if (auto* words = std::get_if<std::vector<Word>>(&result))
            outcome.words = std::move(*words);
        else
            outcome.error = std::get<SpeechError>(result).description;
        outcome.log = Transcriber::lastLog();
        return outcome;
    }
    WhisperTranscriber whisper;
    whisper.stop = stop;
    auto result = whisper.transcribe(audio, language, [&](double p, const std::string& text) { progress(p, text); });
    if (auto* words = std::get_if<std::vector<Word>>(&result))
        outcome.words = std::move(*words);
    else
        outcome.error = std::get<SpeechError>(result).description;
    return outcome;
}

void installEditJobs(EditSession& session) {
    // Both engines are whisper.cpp (the fast one falls back to PocketSphinx for English): they
    // know the languages the speech model knows.
    setEngineLanguageSupport([](EditProject::Engine engine, const std::string& locale) {
        return engine == EditProject::Engine::apple ? systemRecognizerKnowsLanguage(locale)
                                                    : WhisperRecognizer::knowsLanguage(locale);
    });
    // The window asks: only what is known without reading the model. Each run's check of the
    // model makes it known, and the window asks again when the run's state changes.
    setFastEngineFallback(&systemRecognizerIsPocketSphinxAsKnown);
    session.setTranscriptionEngines(std::make_shared<SpeechEngines>());
    session.setMovieExporter(std::make_shared<SessionExporter>());
}

}  // namespace qev
