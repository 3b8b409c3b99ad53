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

}  // namespace qev
