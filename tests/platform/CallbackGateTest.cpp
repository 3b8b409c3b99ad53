// The gate a studio's call callbacks pass: the call's end waits for a callback another thread is
// running, and none gets in after it.

#include "platform/CallbackGate.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qev::test {
namespace {

TEST(CallbackGate, CloseWaitsForThePassUnderWayAndLetsNoneInAfter) {
    CallbackGate gate;
    std::atomic<bool> inPass{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> closedWhileInside{true};
    // A callback on another thread, held inside until the owner waits for it to end, or until
    // the owner went past its end of the call without waiting.
    std::thread callback([&] {
        CallbackGate::Pass pass(gate);
        ASSERT_TRUE(pass);
        inPass = true;
        while (!gate.closerWaiting() && !closed.load()) std::this_thread::yield();
        closedWhileInside = closed.load();
    });
    ASSERT_TRUE(waitUntil([&] { return inPass.load(); }));
    EXPECT_EQ(gate.inside(), 1);
    gate.close();
    closed = true;
    callback.join();
    EXPECT_FALSE(closedWhileInside.load());
    EXPECT_EQ(gate.inside(), 0);
    EXPECT_FALSE(gate.isOpen());
    // Later callbacks find it shut, on any thread.
    bool later = true;
    std::thread([&] { later = bool(CallbackGate::Pass(gate)); }).join();
    EXPECT_FALSE(later);
    // Closing again, with nobody inside, returns at once.
    gate.close();
}

TEST(CallbackGate, PassesOverlapWhileOpen) {
    CallbackGate gate;
    EXPECT_TRUE(gate.isOpen());
    CallbackGate::Pass first(gate);
    CallbackGate::Pass second(gate);
    EXPECT_TRUE(first && second);
    EXPECT_EQ(gate.inside(), 2);
}

}  // namespace
}  // namespace qev::test
