#pragma once

#include "EditProject.h"

#include <functional>
#include <string>

namespace qev {

// Which languages the transcription engines of this machine recognise, so the window can say
// so before a transcription is started. The speech library installs the real answer where it
// installs the engines; until then every language counts as known.
using EngineLanguageSupport = std::function<bool(EditProject::Engine engine, const std::string& locale)>;

void setEngineLanguageSupport(EngineLanguageSupport support);
bool engineKnowsLanguage(EditProject::Engine engine, const std::string& locale);

// Whether the fast engine would serve a locale with PocketSphinx's English model rather than the
// small speech model (English, while that model is not on this machine), so the window names the
// engine that will do the work. Installed with the answer above; until then never. Asked on the
// window's thread: the answer is what is known now, never a read of the model.
using FastEngineFallback = std::function<bool(const std::string& locale)>;

void setFastEngineFallback(FastEngineFallback fallback);
bool fastEngineRunsPocketSphinx(const std::string& locale);

}  // namespace qev
