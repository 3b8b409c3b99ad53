#pragma once

#include <functional>

namespace qev {

// Runs `fn` on the main thread's Qt event loop, after the current event. All observable
// state changes there. Without a QCoreApplication the task cannot run and is dropped
// with a system-log line.
void onMain(std::function<void()> fn);

// True on the thread that runs the QCoreApplication.
bool isMainThread();

}  // namespace qev
