#pragma once

#include "SpeechRecognizer.h"

#include <filesystem>
#include <memory>
#include <string>

namespace qev {

// Where the English acoustic model, language model and dictionary lie (Debian's
// pocketsphinx-en-us); QEV_SPHINX_MODEL_DIR points elsewhere.
std::filesystem::path pocketSphinxModelDir();

// The recognisers of this machine: PocketSphinx with its English model for English locales
// ("en", "en-US", "en_GB" …); null for every other language, and when the model is not installed.
// The decoders behind them are made on a thread of their own ahead of the run that takes one, a
// fresh one per run: a run's stop never waits for one being made, nor for the end of an
// utterance, which that thread does too.
std::shared_ptr<SpeechRecognizer> makePocketSphinxRecognizer(const std::string& locale);

// What the process's decoders are doing.
struct PocketSphinxDecoders {
    int ready = 0;            // made, waiting for a run
    int asked = 0;            // asked for or being made
    int used = 0;             // back from their runs, to be freed
    int made = 0;             // made since the process started
    int waiting = 0;          // runs waiting for a decoder
    int utterancesEnded = 0;  // chunks whose utterance was ended (decoded to the end)
    int ending = 0;           // chunks whose utterance was handed to the decoders' thread to end
};
PocketSphinxDecoders pocketSphinxDecoders();
// While held, the decoders' thread starts nothing new (tests catch a run waiting for it).
void holdPocketSphinxDecoders(bool hold);

// Whether a locale identifier names English.
bool isEnglishLocale(const std::string& locale);

}  // namespace qev
