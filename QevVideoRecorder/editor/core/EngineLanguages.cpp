/*
 * Keeps the two installed answer functions behind one mutex; each query copies its function under
 * the lock and calls that copy only after releasing it.
 */
#include "EngineLanguages.h"

#include <mutex>

namespace qev {

namespace {
std::mutex gMutex;
EngineLanguageSupport gSupport;
FastEngineFallback gFallback;
}  // namespace

void setEngineLanguageSupport(EngineLanguageSupport support) {
    std::lock_guard lock(gMutex);
    gSupport = std::move(support);
}

bool engineKnowsLanguage(EditProject::Engine engine, const std::string& locale) {
    // Called outside the lock, so an answer that installs a new function does not deadlock on the
    // non-recursive mutex.
    EngineLanguageSupport support;
    {
        std::lock_guard lock(gMutex);
        support = gSupport;
    }
    return !support || support(engine, locale);
}

void setFastEngineFallback(FastEngineFallback fallback) {
    std::lock_guard lock(gMutex);
    gFallback = std::move(fallback);
}

bool fastEngineRunsPocketSphinx(const std::string& locale) {
    FastEngineFallback fallback;
    {
        std::lock_guard lock(gMutex);
        fallback = gFallback;
    }
    return fallback && fallback(locale);
}

}  // namespace qev
