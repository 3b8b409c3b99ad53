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
std::shared_ptr<SpeechRecognizer> makePocketSphinxRecognizer(const std::string& locale);

// Whether a locale identifier names English.
bool isEnglishLocale(const std::string& locale);

}  // namespace qev
