#include "EngineLanguages.h"

#include <mutex>

namespace qev {

namespace {
std::mutex gMutex;
EngineLanguageSupport gSupport;
}  // namespace

void setEngineLanguageSupport(EngineLanguageSupport support) {
    std::lock_guard lock(gMutex);
    gSupport = std::move(support);
}

bool engineKnowsLanguage(EditProject::Engine engine, const std::string& locale) {
    EngineLanguageSupport support;
    {
        std::lock_guard lock(gMutex);
        support = gSupport;
    }
    return !support || support(engine, locale);
}

}  // namespace qev
