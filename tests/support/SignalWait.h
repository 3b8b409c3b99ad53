#pragma once

#include "TestSupport.h"

#include <QSignalSpy>

namespace qev::test {

// Whether `spy` has seen exactly `count` signals, waiting for the last of them: an animated
// shortcut click or a queued signal lands later on a busy machine than a fixed pause allows.
inline bool sawSignals(const QSignalSpy& spy, int count) {
    return waitUntil([&] { return spy.count() >= count; }) && spy.count() == count;
}

}  // namespace qev::test
