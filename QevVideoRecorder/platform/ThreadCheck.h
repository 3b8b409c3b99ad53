#pragma once

// Checks of the thread contracts written at classes and methods ("on the queue", "main thread").
// Active when NDEBUG is not defined or the build sets QEV_CHECK_THREADS (sanitizer builds do);
// otherwise they compile to nothing and never evaluate their argument. A broken contract logs
// the place and the expected thread, then aborts, so a test that breaks one fails loudly.
//
//   QEV_ASSERT_ON_QUEUE(queue_);   // the calling thread runs `queue_` (a SerialQueue)
//   QEV_ASSERT_MAIN_THREAD();      // the calling thread runs the QCoreApplication

#include "platform/MainQueue.h"
#include "platform/SerialQueue.h"

namespace qev::detail {
[[noreturn]] void threadContractBroken(const char* expected, const char* file, int line, const char* function);
}

#if !defined(NDEBUG) || defined(QEV_CHECK_THREADS)
#define QEV_THREAD_CHECKS 1
#define QEV_ASSERT_ON_QUEUE(queue) \
    ((queue).isCurrent() ? (void)0 \
                         : ::qev::detail::threadContractBroken((queue).label().c_str(), __FILE__, __LINE__, __func__))
#define QEV_ASSERT_MAIN_THREAD()     \
    (::qev::isMainThread() ? (void)0 \
                           : ::qev::detail::threadContractBroken("the main thread", __FILE__, __LINE__, __func__))
#else
#define QEV_THREAD_CHECKS 0
#define QEV_ASSERT_ON_QUEUE(queue) ((void)0)
#define QEV_ASSERT_MAIN_THREAD() ((void)0)
#endif
