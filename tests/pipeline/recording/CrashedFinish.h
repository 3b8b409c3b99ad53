#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace qev::test {

// A movie in fragments as the recorder leaves it on disk while recording: a camera picture with
// the microphone, about two seconds, written in `dir` (which then holds the finished
// "camera.mov"). Another `shade` gives another movie of the same length.
std::string recordedFragments(const std::filesystem::path& dir, uint8_t shade = 0);

// Finishes `movie` (MovieIndex::makeRegular) in a process of its own, killed part-way as a crash,
// a kill or a power cut would stop it. Each returns whether the process was killed (false: the
// finish was over first); anything else fails the calling test.

// Killed by the kernel (SIGXFSZ) at its first write past `fileLimit` bytes of any file.
bool finishKilledByFileLimit(const std::filesystem::path& movie, uint64_t fileLimit);

// Killed (SIGKILL, by a tracer) as it enters its `step`-th call that changes a file: a write, a
// sync, a truncation, a removal or a rename, counted from 1 at the start of the finish. A folder
// for `movie` kills the recovery a start runs there (MovieIndex::finishInterrupted) instead.
bool finishKilledAtStep(const std::filesystem::path& movie, int step);

// What became of a finish whose movie another writer changed (finishChangedAtStep).
enum class ChangedAt {
    over,       // the finish was over before that step
    changed,    // the movie was changed there (the finish must refuse it: checked)
    committed,  // the step removes the finish's record: the movie was kept before the change
};

// Runs `change` (another writer at work on `movie`) as the finish (a process of its own, traced)
// enters its `step`-th call that changes a file, and lets the finish go on. Checks that a finish
// that met the change reports the movie not finished and one over before it reports it finished.
ChangedAt finishChangedAtStep(const std::filesystem::path& movie, int step, const std::function<void()>& change);

// The same at the finish's `read`-th read of the movie after its second sync (the index's, then
// the renamed fragment headers'): as it reads the finished movie back. `committed` is never told.
ChangedAt finishChangedAtReadBack(const std::filesystem::path& movie, int read, const std::function<void()>& change);

// A movie whose finish a crash cut short: "camera.mov" in `folder` (made here), recorded in
// fragments (in `scratch`) and finished by finishKilledByFileLimit at its first write past them.
struct CrashCutMovie {
    std::filesystem::path file;  // empty when a step failed (the calling test has failed)
    std::string finished;        // the movie as a finish never cut short leaves it
    std::string cut;             // the movie as the crash left it
};
CrashCutMovie crashCutMovie(const std::filesystem::path& folder, const std::filesystem::path& scratch);

// The lock of `movie` held by another process (a child that takes it and keeps it), as another
// process's finish of the same movie holds it, until release() or the end of this object.
class LockHeldElsewhere {
public:
    explicit LockHeldElsewhere(const std::filesystem::path& movie);
    ~LockHeldElsewhere();
    LockHeldElsewhere(const LockHeldElsewhere&) = delete;
    LockHeldElsewhere& operator=(const LockHeldElsewhere&) = delete;

    // Whether the child holds the lock (false: it could not take it, and the test failed).
    bool held() const { return held_; }
    // Lets the lock go and waits for the child to end. Any thread; once.
    void release();

private:
    int pid_ = -1;
    int hold_ = -1;  // the child keeps the lock until this end of a pipe closes
    bool held_ = false;
};

// Runs `quit`, which must not wait for the process holding `other`'s lock. A hang bound only:
// should `quit` still run after `bound`, the lock is let go so that it ends (the test's checks
// of a wait given up then fail).
void quitWhileHeld(LockHeldElsewhere& other, const std::function<void()>& quit,
                   std::chrono::seconds bound = std::chrono::seconds(120));

}  // namespace qev::test
