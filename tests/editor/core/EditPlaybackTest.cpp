// The session's clock, seeking, play and pause, and preview rebuilds, against a player that
// records what it is asked to do.
#include "editor/core/EditSession.h"
#include "support/TestSupport.h"
#include "EditTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>

using namespace qev;
using qev::test::ManualScheduler;
using qev::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Stands in for the real player. Every call is recorded in public fields, and replaceItem can be
// made to fail or to run a hook while it works.
class FakePlayer final : public PreviewPlayer {
public:
    // Keeps the interval and the callback, so a test can check the interval and fire reports by
    // hand through report.
    void observeTime(double interval, std::function<void(double)> report) override {
        observerInterval = interval;
        this->report = std::move(report);
    }
    bool hasItem() const override { return !items.empty(); }
    // Rate follows the playing flag, so a test can set playing directly to make the player look
    // like it is running without calling play().
    double rate() const override { return playing ? 1 : 0; }
    double currentTime() const override { return time; }
    double itemDuration() const override { return duration; }
    void seek(double editedTime, bool exact) override {
        seeks.push_back({editedTime, exact});
        time = editedTime;
    }
    void play() override {
        playing = true;
        ++plays;
    }
    void pause() override { playing = false; }
    // Runs duringReplace first, so a test can act in the middle of a rebuild. With failure set, it
    // returns the message and records nothing, so items keeps the earlier project. Otherwise it
    // records the project and the render flag and answers with sourceSize.
    std::variant<QSizeF, std::string> replaceItem(const fs::path& source, const EditProject& project,
                                                  bool render) override {
        if (duringReplace) duringReplace();
        if (failure) return *failure;
        items.push_back(project);
        renders.push_back(render);
        this->source = source;
        return sourceSize;
    }
    // Stops playback and counts the call; items is left as it was.
    void clearItem() override {
        playing = false;
        ++clears;
    }

    struct Seek {
        double time;
        bool exact;
    };
    bool playing = false;
    double time = 0, duration = 0;
    int plays = 0;
    int clears = 0;
    std::vector<Seek> seeks;
    std::vector<EditProject> items;
    std::vector<bool> renders;
    fs::path source;
    // 1280 by 720, so a preview built straight from the source reports an aspect of 1280/720.
    QSizeF sourceSize{1280, 720};
    std::optional<std::string> failure;
    std::function<void()> duringReplace;
    double observerInterval = 0;
    std::function<void(double)> report;
};

struct Fixture {
    TempDir dir;
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<FakePlayer> player = std::make_shared<FakePlayer>();
    fs::path folder;
    std::unique_ptr<EditSession> session;

    // A 20 s recording with words every 2 s and the given cuts.
    explicit Fixture(std::vector<std::pair<double, double>> cuts = {}) {
        folder = dir / "rec";
        fs::create_directories(folder);
        // One byte is enough: the fake player never reads the file and only records its path.
        std::ofstream(folder / "program.mov") << "x";
        EditProject stored;
        stored.duration = 20;
        // Word i spans 2i to 2i + 1 s with confidence 1, leaving a 1 s gap after each word.
        for (int i = 0; i < 10; ++i) stored.words.push_back(Word("w" + std::to_string(i), i * 2.0, i * 2.0 + 1, 1));
        for (auto [a, b] : cuts) stored.cuts.push_back(Cut(a, b, Cut::Reason::manual));
        stored.save(folder);
        session = std::make_unique<EditSession>(dir.path(), scheduler, EditSession::DurationLoader{}, player);
        session->open(session->recordings().at(0));
        // Lets the scheduler run the first preview build, so every test starts with one item in
        // the player.
        scheduler->advance(1);
    }
};

}  // namespace

TEST(EditPlayback, OpeningBuildsThePreviewAtOnce) {
    Fixture f;
    ASSERT_EQ(f.player->items.size(), 1u);
    EXPECT_EQ(f.player->source, f.folder / "program.mov");
    EXPECT_FALSE(f.session->previewRendering());
    EXPECT_DOUBLE_EQ(f.session->previewAspect(), 1280.0 / 720.0);
    // Choosing the vertical shape draws through the render engine at 1080 x 1920.
    EditProject p = f.session->project();
    p.exportAspect = ExportAspect::vertical;
    f.session->setProject(p);
    // 0.29 s after the change nothing has been rebuilt. After 0.02 s more, 0.31 s in all, it has,
    // so the rebuild waits for a time between those two.
    f.scheduler->advance(0.29);
    EXPECT_EQ(f.player->items.size(), 1u);
    f.scheduler->advance(0.02);
    ASSERT_EQ(f.player->items.size(), 2u);
    EXPECT_TRUE(f.player->renders.back());
    EXPECT_TRUE(f.session->previewRendering());
    // The fake still answered 1280 by 720, so when rendering, the aspect comes from the chosen
    // shape rather than from the player's answer.
    EXPECT_DOUBLE_EQ(f.session->previewAspect(), 1080.0 / 1920.0);
}

TEST(EditPlayback, ABurstOfChangesRebuildsOnceWithTheLastProject) {
    Fixture f;
    // Five changes 0.2 s apart: each comes before the wait ends, so 1 s passes with no rebuild.
    // 0.11 s after the last change, 0.31 s past it, one rebuild runs with the final cuts.
    for (int i = 0; i < 5; ++i) {
        f.session->toggleCut(i * 2.0, i * 2.0 + 0.5, Cut::Reason::manual);
        f.scheduler->advance(0.2);
    }
    EXPECT_EQ(f.player->items.size(), 1u);
    f.scheduler->advance(0.11);
    ASSERT_EQ(f.player->items.size(), 2u);
    EXPECT_EQ(f.player->items.back().cuts, f.session->project().cuts);
    // A change the preview does not show rebuilds nothing.
    EditProject p = f.session->project();
    p.language = "en-US";
    f.session->setProject(p);
    f.scheduler->advance(1);
    EXPECT_EQ(f.player->items.size(), 2u);
}

TEST(EditPlayback, RebuildKeepsThePlayheadAndThePlayingState) {
    struct Case {
        const char* name;
        double playhead;
        std::pair<double, double> newCut;
        double expectedEdited;
    };
    // Traced with no other cuts. Cutting 2 to 4 puts 7.5 at 7.5 - 2 = 5.5 edited. Cutting 6 to 9
    // removes the playhead's spot, which moves to the cut's start, 6 edited. Playhead 19.5, inside
    // a cut reaching the end, has no kept time after it and goes to 0.
    const Case cases[] = {
        {"inside a kept range", 7.5, {2, 4}, 5.5},
        {"the range holding the playhead is cut", 7.5, {6, 9}, 6.0},
        {"after the last kept range", 19.5, {15, 20}, 0.0},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.session->seek(c.playhead);
        // The fake reports playing, so the rebuild must resume with exactly one play() after its
        // seek.
        f.player->playing = true;
        // Drops the seek made by seek() above, so only the rebuild's seek is counted.
        f.player->seeks.clear();
        f.session->toggleCut(c.newCut.first, c.newCut.second, Cut::Reason::manual);
        f.scheduler->advance(0.3);
        ASSERT_EQ(f.player->seeks.size(), 1u) << c.name;
        EXPECT_DOUBLE_EQ(f.player->seeks[0].time, c.expectedEdited) << c.name;
        EXPECT_TRUE(f.player->seeks[0].exact) << c.name;
        EXPECT_EQ(f.player->plays, 1) << c.name;
    }
}

TEST(EditPlayback, ReportsDuringARebuildDoNotMoveTheClock) {
    Fixture f;
    f.session->seek(5);
    // A report arriving while the player's item is being replaced must not move the clock off 5.
    f.player->duringReplace = [&] { f.session->tick(0.5); };
    f.session->rebuildPlayer(true);
    // Runs the work due now on the manual scheduler, so the rebuild has finished before the
    // checks.
    f.scheduler->advance(0);
    EXPECT_EQ(f.session->clock().currentTime(), 5);
    EXPECT_FALSE(f.session->rebuilding());
}

TEST(EditPlayback, AFailedRebuildKeepsTheOldItemAndSaysWhy) {
    Fixture f;
    f.player->failure = "файл повреждён";
    f.session->rebuildPlayer(true);
    f.scheduler->advance(0);
    // The player's own message follows a fixed prefix, and the earlier item stays in place.
    EXPECT_EQ(f.session->errorMessage(), "Не удалось собрать превью: файл повреждён");
    EXPECT_EQ(f.player->items.size(), 1u);
    EXPECT_FALSE(f.session->rebuilding());
}

TEST(EditPlayback, SeekingAndTheClock) {
    // Cuts 4 to 8 and 16 to 20: kept 0 to 4 and 8 to 16, 12 s edited.
    Fixture f({{4, 8}, {16, 20}});
    struct Case {
        double source;
        double edited;
    };
    // Traced against the kept ranges 0 to 4 and 8 to 16. Source 5 lies in a cut and maps to the
    // next kept start, edited 4. Source 10 is 4 + (10 - 8) = 6. Source 17 lies in the final cut
    // and maps to the end, 12. Source 25 clamps to 12 and -1 to 0.
    for (auto c : {Case{2, 2}, Case{5, 4}, Case{8, 4}, Case{10, 6}, Case{17, 12}, Case{25, 12}, Case{-1, 0}}) {
        f.session->seek(c.source);
        EXPECT_DOUBLE_EQ(f.player->seeks.back().time, c.edited) << c.source;
        EXPECT_TRUE(f.player->seeks.back().exact);
        // The clock shows the requested time until the next report.
        EXPECT_EQ(f.session->clock().currentTime(), c.source);
    }
    // Reports map edited time back; past the end gives the duration.
    for (auto c : {Case{1, 1}, Case{9, 5}, Case{20, 12}, Case{20, 30}}) {
        // Edited 5 is 1 s past the first range's 4 s, so source 8 + 1 = 9. Edited 12 and 30 both
        // give 20, the recording's duration.
        f.session->tick(c.edited);
        EXPECT_DOUBLE_EQ(f.session->clock().currentTime(), c.source) << c.edited;
    }
    // The player's reports arrive through the observer the session installed.
    EXPECT_EQ(f.player->observerInterval, 0.04);
    ASSERT_TRUE(f.player->report);
    f.player->playing = true;
    // A report taken while the fake plays marks the clock as playing. Edited 1 is source 1, since
    // it comes before any cut.
    f.player->report(1);
    EXPECT_TRUE(f.session->clock().isPlaying());
    EXPECT_EQ(f.session->clock().currentTime(), 1);
    f.player->playing = false;
    // With the fake paused, the next report clears the playing state.
    f.session->tick(1);
    EXPECT_FALSE(f.session->clock().isPlaying());

    f.session->seekToWord(5);
    // Word 5 starts at source 10, which is edited 10 - 4 = 6.
    EXPECT_DOUBLE_EQ(f.player->seeks.back().time, 6);
    const auto count = f.player->seeks.size();
    // There are ten words, so 10 and -1 name none and no seek is made.
    f.session->seekToWord(10);
    f.session->seekToWord(-1);
    EXPECT_EQ(f.player->seeks.size(), count);
}

// The fake changes report only inside observeTime. An empty report after the session ends
// therefore means the session handed the player an empty callback as it went.
TEST(EditPlayback, EndingTheSessionStopsTheReports) {
    // The player outlives the fixture through the shared pointer, so it can be checked after the
    // session is gone.
    auto player = std::make_shared<FakePlayer>();
    {
        Fixture f;
        player = f.player;
        EXPECT_TRUE(player->report);
    }
    EXPECT_FALSE(player->report);
}

TEST(EditPlayback, WordUnderThePlayhead) {
    Fixture f;  // word i from 2i to 2i + 1
    struct Case {
        double t;
        std::optional<int> word;
    };
    // Words cover 2i to 2i + 1, yet 1.3 still gives word 0 and 1.31 gives none. The lookup
    // therefore reaches 0.3 s past a word's end, which is also why 19.3 gives word 9.
    for (auto c : {Case{0, 0}, Case{1.3, 0}, Case{1.31, std::nullopt}, Case{2.0, 1}, Case{-0.1, std::nullopt},
                   Case{19.3, 9}, Case{30, std::nullopt}}) {
        EXPECT_EQ(f.session->wordIndex(c.t), c.word) << c.t;
        // A negative time is ticked as 0, and the current word is compared only for times inside
        // the 20 s recording.
        f.session->tick(c.t < 0 ? 0 : c.t);
        if (c.t >= 0 && c.t <= 20) {
            EXPECT_EQ(f.session->currentWordIndex(), c.word) << c.t;
        }
    }
}

TEST(EditPlayback, PlayAndPause) {
    Fixture f;
    f.player->duration = 20;
    // 0.04 s before the 20 s item's end counts as the end, so play starts over from 0.
    f.player->time = 19.96;
    f.session->togglePlay();
    EXPECT_TRUE(f.player->playing);
    ASSERT_FALSE(f.player->seeks.empty());
    EXPECT_EQ(f.player->seeks.back().time, 0);
    // The rewind to the start is not exact, unlike the seeks made by seek().
    EXPECT_FALSE(f.player->seeks.back().exact);
    EXPECT_TRUE(f.session->clock().isPlaying());
    f.session->togglePlay();
    EXPECT_FALSE(f.player->playing);
    // No report follows a pause: the clock must know at once.
    EXPECT_FALSE(f.session->clock().isPlaying());
    const auto count = f.player->seeks.size();
    // Mid-item at 10 s, play resumes where it is without seeking.
    f.player->time = 10;
    f.session->togglePlay();
    EXPECT_TRUE(f.player->playing);
    EXPECT_TRUE(f.session->clock().isPlaying());
    EXPECT_EQ(f.player->seeks.size(), count);
}
