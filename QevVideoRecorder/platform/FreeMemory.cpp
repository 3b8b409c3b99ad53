/*
 * malloc_trim(0) does the releasing; the delayed form posts to the main queue and arms a 3000 ms
 * timer.
 */
#include "FreeMemory.h"

#include "MainQueue.h"

#include <QTimer>

#include <malloc.h>

namespace qev {

namespace {
constexpr int kSettleMs = 3000;
}

void returnFreeMemory() { malloc_trim(0); }

void returnFreeMemorySoon() {
    onMain([] { QTimer::singleShot(kSettleMs, [] { returnFreeMemory(); }); });
}

}  // namespace qev
