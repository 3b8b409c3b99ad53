// The calls' soak between real studio programs: a guest and two hosts driven through a seeded
// run of steps and stories (SoakStories.cpp), then checked (SoakChecks.cpp); how it drives the
// programs is in SoakHarness.cpp.
//
// Every run first tells a fixed list of stories, one of each kind the stop, late-start and
// record logic serves (`Soak::tellEveryStory`), then the seeded steps. A take starts only
// once its host reported its last one finished ("driver: recording off"), however long a
// loaded machine takes, within a bound; every wait sleeps between looks and is bounded, and a
// program that does not start, finish a take or end ends the run with what it waited for (a
// watchdog ends one stuck in a call past its limit: "[soak] stuck: waited ... for ..."). The sequence of steps
// follows from the seed alone (the timing of the programs does not); a failure names the seed,
// the steps and whether the list ran, and runs again the same way with them:
//   QEV_SOAK_SEED=N      the seed (default 64, the run CI makes)
//   QEV_SOAK_STEPS=K     how many steps after the list (default 10; the run takes a few minutes)
//   QEV_SOAK_LIST=0      leaves the fixed list out (default 1)
//   QEV_SOAK_KEEP=DIR    on a failure, the programs' homes (logs, recordings) are copied there
// e.g. `QEV_SOAK_SEED=$RANDOM QEV_SOAK_STEPS=60 ctest -R session_soak_tests --output-on-failure`.
// The named seeds below tell their story in their first steps with the list left out
// (QEV_SOAK_LIST=0). Seeds whose first steps tell one story, for a short run of it: with QEV_SOAK_STEPS=1 a second
// host during a take (8, 48, 64; with 288 the guest goes back to the first host), a burst of
// takes (31, 53, 70, each over the slower uplink: 70 found a first take left `receiving` with
// its files there, its word that all was offered dropped by a guest that kept only the newest
// 8 such words while key checks waited; 31 left one so, after the guest left and came back
// while the word of its first take, whose files had all arrived, still waited on a key check,
// and the guest's list of owed takes had let that take go), the guest
// leaving during a take (99, 142), a host that gives no key (155; with a cut while the take's
// files come 194; the guest then leaving during a take and back after its stop 339; both 41);
// with QEV_SOAK_STEPS=2, after a take's start, a link cut between a stop and the next start
// (49, 80) or a restart that swallows a stop (192, 291); with QEV_SOAK_STEPS=1 again, the guest
// joining during a take (44 at the first host, 72 at the second), a take's start lost in a
// stall (105, 199) or in a cut (134, 231). Seed 1234 with 36 steps found a take
// the guest stopped itself left `receiving`: its host's stop, lost with a cut link, was what its
// word waited for.
// The checks find the faults the stop, late-start and record logic exist to prevent. Each put
// back by hand, CI's run (seed 64, 10 steps, with the list) fails:
// - a host that never repeats a stop to a guest back with a take's key (the first line of
//   `RunningTake::tellEnded` a `return;`): "the guest's recording of ... ended 21 s after
//   Хост had it seated again, back after the take's stop" (with the list left out, also
//   QEV_SOAK_SEED=99 QEV_SOAK_STEPS=3);
// - a guest that obeys any host's stop (in `Studio::handleRemoteRecordCommand`, `itsHost` true
//   whenever a take is owed): "the guest's recording of Хост's take ... ended at Второй's stop
//   of its take of the same name, and began again back at Хост as part 2: it obeyed another
//   host's stop". Only the fixed story of two hosts' takes started in one second shows it:
//   where the other host's take has another name, the stop's folder name already keeps the
//   guest recording, so no other story and no seeded step covers it (a stop that names no take
//   is not told by the run);
// - a host that tells no late guest of its running take (the first line of
//   `RunningTake::lateStart` a `return;`): "the guest was seated at Второй in its take ...
//   (joined during the take ...), and has no recording of it; Второй's record of it names no
//   key of the guest";
// - a busy guest that declines a start without a word (the first line of
//   `Studio::declineRemoteStart` a `return;`): "the guest, busy with Хост's take, was seated at
//   Второй for its take ..., and Второй's record of it says granted while the guest stayed";
// - a host that books no second for a guest's start that reached it late (the first line of
//   `HostSession::recordingBegan` a `return;`): "Второй's record of ... places the guest's part
//   1 at the take's start (no startsAt), and the guest began it 5.0 s into the take (by its
//   log)", from the fixed story of a start held on the way;
// - a host that takes a round trip through a silence of the link for its measure (in
//   `PeerConnection::ponged` every trip recorded): "Второй's record of ... places the guest's
//   part 1 at 2.0 s, and the guest began it 4.1 s into the take (by their clocks)", from the
//   same story, whose ping is held with the start on a link joined just before.
// And with faults in the soak's own matching, a short run (QEV_SOAK_LIST=0 QEV_SOAK_STEPS=1)
// fails on the checks that then check nothing: the seat tracking reading the other host's
// seat ("the seat tracking never saw the guest seated for the final visit's take ..."), the
// start of a recording looked for under a misspelt line ("no recording's length was checked
// at ..."), the camera's movie looked for under another extension ("no camera movie of the
// guest was decoded whole at ..."); and a host folder given a copy of a guest's file as
// `guest_Гость-2_microphone.wav` fails it ("... holds one file twice", "... holds guest files
// under 2 names ..., and 1 guests recorded that take").
// A run longer than ctest's time limit (a step takes a few seconds): the binary itself, with
// the test services started (tools/test-services) and QEV_RECORDER_BIN naming the driver,
// `QEV_RECORDER_BIN=build/tests/call/session/qev_test_studio_driver QEV_SOAK_SEED=N
// QEV_SOAK_STEPS=400 build/tests/call/session/session_soak_tests`.

#include "Soak.h"

#include <gtest/gtest.h>

namespace qev::test {
namespace {

using soak::envNumber;
using soak::Soak;

TEST(CallSoak, EveryFileAGuestRecordedForAHostArrivesOrIsStillOwed) {
    QEV_PROGRAM_ON_SERVICES(program, false);
    const uint64_t seed = envNumber("QEV_SOAK_SEED", 64);
    const int steps = int(envNumber("QEV_SOAK_STEPS", 10));
    const bool list = envNumber("QEV_SOAK_LIST", 1) != 0;
    Soak soak(program, seed, steps, list);
    std::vector<std::string> failures;
    // The programs' homes are kept for a soak that broke too.
    try {
        failures = soak.run();
    } catch (const std::exception& error) {
        failures.push_back(std::string("the soak itself threw: ") + error.what());
    }
    if (failures.empty()) return;
    if (const char* keep = std::getenv("QEV_SOAK_KEEP"); keep && *keep) soak.keep(keep);
    std::string all;
    for (const std::string& failure : failures) all += failure + "\n";
    ADD_FAILURE() << "replay: QEV_SOAK_SEED=" << seed << " QEV_SOAK_STEPS=" << steps << " QEV_SOAK_LIST=" << list
                  << "\n"
                  << all << "--- steps:\n"
                  << soak.journal() << soak.logs();
}

}  // namespace
}  // namespace qev::test
