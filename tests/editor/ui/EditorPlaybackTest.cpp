/*
 * End-to-end tests of the editor over a generated 6-second, 320 by 240 movie, driven through a
 * real preview player, an EditSession and the widgets on top of it. They cover opening from the
 * library, play and pause, seeking by the strip, cutting by drag and Delete, export from the tools
 * panel (checked with ffprobe), the save written when the window closes, the notice shown when
 * that save fails, and the release of a mounted disk after close. The fixture writes one recording
 * folder with program.mov under a temporary root. Tests poll session state with waitUntil and save
 * pictures as artefacts.
 */
#include "EditorUiTestSupport.h"
#include "editor/core/EditSession.h"
#include "editor/media/GeneratedRecording.h"
#include "editor/media/MediaPreviewPlayer.h"
#include "editor/media/SessionExporter.h"
#include "editor/ui/EditToolsPanel.h"
#include "editor/ui/EditorControls.h"
#include "editor/ui/CaptionsSection.h"
#include "editor/ui/EditorView.h"
#include "editor/ui/PlayerOverlayEditor.h"
#include "ui/kit/SettingToggle.h"
#include "editor/ui/TitlesSection.h"
#include "ui/kit/Dropdown.h"
#include "editor/ui/LibraryPanel.h"
#include "editor/ui/PlayerPane.h"
#include "editor/ui/TimelineStrip.h"
#include "editor/ui/TranscriptPane.h"
#include "ui/kit/KitTestSupport.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace qev {
namespace {

using namespace std::chrono_literals;

// The frame number a BGRA picture of the generated recording shows.
int numberShown(const PixelBufferRef& pixels) {
    // A missing frame gives -2, so any comparison with a real frame number fails instead of
    // dereferencing null.
    if (!pixels) return -2;
    // One byte per pixel. Width and height are widened to size_t before multiplying so large
    // frames cannot overflow int.
    std::vector<uint8_t> luma(size_t(pixels->width()) * size_t(pixels->height()));
    for (int y = 0; y < pixels->height(); ++y)
        for (int x = 0; x < pixels->width(); ++x)
            luma[size_t(y) * size_t(pixels->width()) + size_t(x)] =
                pixels->data()[y * pixels->bytesPerRow() + 4 * x + 1];
    // The luma buffer is packed tightly, so its stride passed to readBars equals the width.
    return test::readBars(luma.data(), pixels->width(), pixels->height(), pixels->width());
}

class EditorPlaybackTest : public ::testing::Test {
protected:
    void SetUp() override {
        // root is the library folder the session lists, and folder is the one recording inside it,
        // so the library shows exactly one row.
        root = dir.path() / "Recordings";
        folder = test::makeRecording(root, "2024-05-01_12-30-00", {}, test::knownProject());
        // write returns nullopt when the movie was written without error.
        ASSERT_EQ(test::GeneratedRecording{}.write(folder / "program.mov"), std::nullopt);
    }
    // Members are destroyed in reverse order, so the temporary directory goes before still does.
    test::NoAnimations still;
    test::TempDir dir;
    std::filesystem::path root, folder;
};

TEST_F(EditorPlaybackTest, OpenPlayPauseSeekAndCutAWordsSpan) {
    auto player = std::make_shared<MediaPreviewPlayer>(MediaPreviewPlayer::Options{false, {}});
    // The session lists recordings under root and reads a movie's length through
    // loadMovieDuration.
    EditSession session(root, std::make_shared<QtEditScheduler>(), loadMovieDuration, player);
    EditorView view(session);
    // Each decoded frame goes into the view's video widget. Without this, video()->frame() stays
    // null and the frame waits below never pass.
    player->setFrameHandler([&](const PixelBufferRef& pixels, double) { view.player()->video()->setFrame(pixels); });
    view.resize(1200, 720);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

    // Open from the library.
    auto rows = view.library()->rows();
    ASSERT_EQ(rows.size(), 1u);
    // Opening is asynchronous, so the test waits for the player to hold an item before checking
    // duration and aspect.
    QTest::mouseClick(rows[0], Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return player->hasItem(); }));
    EXPECT_NEAR(session.project().duration, 6.0, 0.05);
    EXPECT_NEAR(session.previewAspect(), 320.0 / 240.0, 1e-9);
    ASSERT_TRUE(test::waitUntil([&] { return view.player()->video()->frame() != nullptr; }));
    // The first picture shown after opening is frame 0.
    EXPECT_EQ(numberShown(view.player()->video()->frame()), 0);

    // Play, then pause, with the round button.
    PlayButton* play = view.player()->transport()->playButton();
    QTest::mouseClick(play, Qt::LeftButton);
    // Waiting past 0.4 s proves the clock really advanced, not just that the playing flag was set.
    ASSERT_TRUE(test::waitUntil([&] { return session.clock().isPlaying() && session.clock().currentTime() > 0.4; }));
    EXPECT_TRUE(play->playing());
    QTest::mouseClick(play, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !session.clock().isPlaying(); }));
    EXPECT_FALSE(play->playing());

    // A click in the middle of the strip: half the length, and the picture of that moment.
    TimelineStrip* strip = view.player()->strip();
    QTest::mouseClick(strip, Qt::LeftButton, {}, QPoint(strip->width() / 2, strip->height() / 2));
    // The expected time comes from the strip's own x-to-time mapping, so any margins in the strip
    // do not skew the check.
    const double half = strip->timeAt(strip->width() / 2);
    EXPECT_NEAR(session.clock().currentTime(), half, 1e-9);
    // Half of the 6 s movie is about 3.0 s.
    EXPECT_NEAR(half, 3.0, 0.02);
    ASSERT_TRUE(test::waitUntil(
        [&] { return std::abs(numberShown(view.player()->video()->frame()) - int(std::floor(half * 30))) <= 1; }));

    // Select "это запись для" by dragging and cut it with Delete.
    TranscriptFlow* flow = view.tabs()->transcript()->flow();
    const QPoint from = flow->wordRect(1)->center().toPoint(), to = flow->wordRect(3)->center().toPoint();
    QTest::mousePress(flow, Qt::LeftButton, {}, from);
    // QTest has no move with a button held, so a MouseMove carrying LeftButton in its buttons is
    // sent by hand to extend the selection.
    QMouseEvent move(QEvent::MouseMove, QPointF(to), flow->mapToGlobal(QPointF(to)), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(flow, &move);
    QTest::mouseRelease(flow, Qt::LeftButton, {}, to);
    // The range is inclusive, words 1 to 3, the three words named above.
    EXPECT_EQ(session.selection(), (WordRange{1, 3}));
    QTest::keyClick(flow, Qt::Key_Delete);
    ASSERT_EQ(session.project().cuts.size(), 1u);
    const Cut cut = session.project().cuts.front();
    // The cut starts at word 1's start in the known project.
    EXPECT_NEAR(cut.start, 0.45, 1e-9);
    // The preview is rebuilt without the span.
    ASSERT_TRUE(test::waitUntil([&] { return player->itemDuration() < 6.0 - (cut.end - cut.start) + 0.05; }));

    // Space plays from the start; the playhead never lands inside the cut.
    session.seek(0);
    std::vector<double> times;
    // Connected after seek(0), so only times reached during playback are recorded.
    QObject::connect(&session.clock(), &EditClock::currentTimeChanged, &view,
                     [&] { times.push_back(session.clock().currentTime()); });
    flow->setFocus();
    // Space is sent to the view while the transcript has focus, and it toggles play.
    QTest::keyClick(&view, Qt::Key_Space);
    // Playback runs in real time, so reaching 2.0 s needs a longer timeout than the default.
    ASSERT_TRUE(test::waitUntil([&] { return session.clock().currentTime() > 2.0; }, 15s));
    QTest::keyClick(&view, Qt::Key_Space);
    ASSERT_TRUE(test::waitUntil([&] { return !session.clock().isPlaying(); }));
    ASSERT_FALSE(times.empty());
    bool sawBefore = false, sawAfter = false;
    for (double t : times) {
        // A 0.05 s margin at each edge of the cut lets ticks that land on the boundary pass.
        EXPECT_FALSE(t > cut.start + 0.05 && t < cut.end - 0.05) << "inside the cut at " << t;
        sawBefore = sawBefore || t < cut.start;
        sawAfter = sawAfter || t > cut.end;
    }
    EXPECT_TRUE(sawBefore);
    EXPECT_TRUE(sawAfter);

    // In a text field Space types and does not play.
    session.seek(0.2);
    QLineEdit* field = view.player()->captionBar()->field();
    field->setFocus();
    // With the cursor at 0, a typed space must be the first character, which startsWith checks.
    field->setCursorPosition(0);
    QTest::keyClick(field, Qt::Key_Space);
    EXPECT_TRUE(field->text().startsWith(QLatin1Char(' ')));
    // 200 ms gives a wrongly started playback time to show up before the check.
    test::pumpEvents(200ms);
    EXPECT_FALSE(session.clock().isPlaying());

    // The window with its transcript, the cut and the picture, for a person to look at.
    session.seek(2.6);
    session.setSelection(WordRange{5, 6});
    test::pumpEvents(300ms);
    test::saveArtefact(view, "editor-window.png");
}

// What ffprobe reads of a movie: "codec_name=..." and "duration=..." lines.
QString probe(const std::filesystem::path& file) {
    QProcess ffprobe;
    // ffprobe must be on PATH. default=nw=1 prints plain key=value lines without section wrappers.
    ffprobe.start(QStringLiteral("ffprobe"),
                  {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                   QStringLiteral("format=duration:stream=codec_type,codec_name"), QStringLiteral("-of"),
                   QStringLiteral("default=nw=1"), QString::fromStdString(file.string())});
    // On timeout the result is empty, and the contains checks below fail with the empty text
    // printed.
    if (!ffprobe.waitForFinished(30000)) return {};
    return QString::fromUtf8(ffprobe.readAllStandardOutput());
}

TEST_F(EditorPlaybackTest, ExportFromThePanelWritesTheEditedMovie) {
    auto player = std::make_shared<MediaPreviewPlayer>(MediaPreviewPlayer::Options{false, {}});
    EditSession session(root, std::make_shared<QtEditScheduler>(), loadMovieDuration, player);
    // Without an exporter set, the export click below would have nothing to write the movie with.
    session.setMovieExporter(std::make_shared<SessionExporter>());
    std::vector<std::filesystem::path> revealed;
    // The revealer only records each path it is given, so the reveal click can be checked.
    session.setFileRevealer([&](const std::filesystem::path& file) { revealed.push_back(file); });
    EditToolsPanel panel(session);
    // The panel is 1400 px tall so every section is laid out.
    panel.resize(300, 1400);
    panel.show();
    session.open(RecordingItem{folder, Date::min(), {"program.mov"}, true});
    ASSERT_TRUE(test::waitUntil([&] { return session.project().duration > 0; }));
    // "теста монтажа" (and the silence before it) cut; a title on the picture.
    session.setSelection(WordRange{4, 5});
    // The cut of words 4 to 5 leaves the movie under 5 s, as the duration check at the end
    // expects.
    panel.cutButton()->click();
    session.setSelection(WordRange{6, 6});
    // A one-word selection becomes a title, which the next lines check.
    panel.titlesSection()->fromSelectionButton()->click();
    ASSERT_EQ(session.project().titles.size(), 1u);
    EXPECT_TRUE(session.project().titles[0].behindPerson);
    // The chosen signal is emitted directly, as if that preset were picked, and ffprobe later
    // expects an h264 stream.
    emit panel.presetDropdown()->chosen(QStringLiteral("h264High"));

    // The player with the caption and the title drawn, and the overlay's boxes over them, for a
    // person to look at.
    {
        // The view lives only inside this block. The frame handler is cleared at its end so the
        // player never calls into a destroyed view.
        EditorView view(session);
        player->setFrameHandler(
            [&](const PixelBufferRef& pixels, double) { view.player()->video()->setFrame(pixels); });
        view.resize(1400, 900);
        view.show();
        panel.captionsSection()->enableToggle()->toggle()->click();
        ASSERT_TRUE(session.project().captionsEnabled);
        session.seek(session.project().titles[0].start + 0.5);
        // The seek before this wait starts a rebuild with captions and the title. Clearing the
        // frame and seeking again makes the next wait see a frame drawn after the rebuild.
        ASSERT_TRUE(test::waitUntil([&] { return session.previewRendering() && !session.rebuilding(); }));
        view.player()->video()->setFrame(nullptr);
        session.seek(session.project().titles[0].start + 0.5);
        ASSERT_TRUE(test::waitUntil([&] { return view.player()->video()->frame() != nullptr; }));
        // Two boxes: the caption and the title.
        EXPECT_EQ(view.player()->overlay()->boxes().size(), 2u);
        test::saveArtefact(*view.player(), "editor-player-captions-titles.png");
        player->setFrameHandler({});
    }

    QStringList labels;
    // The button text is recorded at every export change, and the first recorded text must be the
    // progress label.
    QObject::connect(&session, &EditSession::exportChanged, &panel, [&] { labels << panel.exportButton()->text(); });
    panel.exportButton()->click();
    EXPECT_TRUE(session.isExporting());
    EXPECT_FALSE(panel.exportButton()->isEnabled());
    EXPECT_TRUE(panel.exportProgressBar()->isVisibleTo(&panel));
    // Encoding is real work, hence the two-minute limit.
    ASSERT_TRUE(test::waitUntil([&] { return !session.isExporting(); }, 120s));
    // The message is dereferenced only when the optional holds one, because the stream runs only
    // on failure.
    EXPECT_FALSE(session.errorMessage()) << *session.errorMessage();
    ASSERT_TRUE(session.lastExport());
    EXPECT_TRUE(labels.first().startsWith(QStringLiteral("Экспорт… ")));
    EXPECT_EQ(panel.exportButton()->text(), QStringLiteral("Экспортировать"));
    EXPECT_TRUE(panel.exportButton()->isEnabled());
    EXPECT_FALSE(panel.exportProgressBar()->isVisibleTo(&panel));
    EXPECT_TRUE(panel.revealButton()->isVisibleTo(&panel));
    EXPECT_EQ(panel.revealButton()->text(), QString::fromStdString(session.lastExport()->filename().string()));
    panel.revealButton()->click();
    EXPECT_EQ(revealed, std::vector<std::filesystem::path>{*session.lastExport()});
    // Exports land in an export folder inside the recording.
    EXPECT_EQ(session.lastExport()->parent_path(), folder / "export");

    double kept = 0;
    // The sum of kept ranges is the length the exported movie must have.
    for (const SourceRange& range : session.project().keptRanges()) kept += range.length();
    const QString probed = probe(*session.lastExport());
    EXPECT_TRUE(probed.contains(QStringLiteral("codec_name=h264"))) << probed.toStdString();
    EXPECT_TRUE(probed.contains(QStringLiteral("codec_type=audio"))) << probed.toStdString();
    const auto at = probed.indexOf(QStringLiteral("duration="));
    ASSERT_GE(at, 0) << probed.toStdString();
    // Nine characters skip "duration=", and the first line holds the number. For example, "4.53\n"
    // gives 4.53.
    const double duration = probed.mid(at + 9).section(u'\n', 0, 0).toDouble();
    EXPECT_NEAR(duration, kept, 0.1);
    // The source is 6 s, so a length under 5 s shows the cut was applied.
    EXPECT_LT(duration, 5.0);
    test::saveArtefact(panel, "editor-tools-after-export.png");
}

TEST_F(EditorPlaybackTest, ClosingTheWindowWritesThePendingSave) {
    test::IsolatedPaths paths;
    // The window is built with no arguments and finds this recording under the isolated paths, as
    // the single library row confirms.
    const auto recording = test::makeRecording(paths.recordings(), "2024-06-01_10-00-00", {}, test::knownProject());
    ASSERT_EQ(test::GeneratedRecording{}.write(recording / "program.mov"), std::nullopt);
    EditorWindow window;
    window.resize(1200, 720);
    window.show();
    auto rows = window.view()->library()->rows();
    ASSERT_EQ(rows.size(), 1u);
    QTest::mouseClick(rows[0], Qt::LeftButton);
    ASSERT_TRUE(window.session().current());
    // The window's own player, with sound where the test services give a sound server.
    ASSERT_TRUE(test::waitUntil([&] { return window.view()->player()->video()->frame() != nullptr; }));
    // Playing before close lets the test check that closing also stops playback.
    window.session().togglePlay();
    ASSERT_TRUE(test::waitUntil([&] { return window.session().clock().currentTime() > 0.3; }));
    window.session().setSelection(WordRange{4, 5});
    window.session().deleteSelection();
    // The cut leaves a save pending, which closing must write.
    ASSERT_TRUE(window.session().hasPendingSave());
    window.close();
    EXPECT_FALSE(window.session().hasPendingSave());
    // A closed window does not go on playing.
    EXPECT_FALSE(window.session().clock().isPlaying());
    // Reloading from disk shows the cut was written, not only held in memory.
    const auto saved = EditProject::load(recording);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->cuts.size(), 1u);
}

// A folder that takes no write when the window closes: the box left on screen says where the
// changes were kept, and they are there.
TEST_F(EditorPlaybackTest, ClosingOverAFolderThatTakesNoWriteSaysWhereTheChangesAre) {
    test::IsolatedPaths paths;
    const auto recording = test::makeRecording(paths.recordings(), "2024-06-01_10-00-00", {}, test::knownProject());
    ASSERT_EQ(test::GeneratedRecording{}.write(recording / "program.mov"), std::nullopt);
    EditorWindow window;
    window.resize(1200, 720);
    window.show();
    auto rows = window.view()->library()->rows();
    ASSERT_EQ(rows.size(), 1u);
    QTest::mouseClick(rows[0], Qt::LeftButton);
    ASSERT_TRUE(window.session().current());
    // Waiting out the save made by opening leaves only the later cut pending at close.
    ASSERT_TRUE(test::waitUntil([&] { return !window.session().hasPendingSave() && !window.session().isSaving(); }));
    // A folder in the way of the file stops any user, root too.
    std::filesystem::remove(recording / "project.json");
    std::filesystem::create_directories(recording / "project.json" / "inside");
    window.session().setSelection(WordRange{4, 5});
    window.session().deleteSelection();
    window.close();
    ASSERT_TRUE(window.unsavedNotice());
    EXPECT_TRUE(window.unsavedNotice()->isVisible());
    // The notice must name the path where the unsaved copy went, and the project loaded from that
    // copy's folder must hold the cut.
    const auto copy = EditSession::unsavedCopy(recording);
    const QString text = window.unsavedNotice()->text();
    EXPECT_TRUE(text.contains(QString::fromStdString(copy.string()))) << text.toStdString();
    EXPECT_TRUE(text.startsWith(QString::fromStdString("Не удалось сохранить проект в папке «" + recording.string() +
                                                       "»: на месте файла проекта стоит папка. Правки с ")))
        << text.toStdString();
    const auto kept = EditProject::load(copy.parent_path());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->cuts.size(), 1u);
}

// A recording edited from a disk: the closed window holds no file or folder of it, so the disk
// is unmounted as an eject does it (not lazily), its edits on it; shown again, the window edits
// the same project and saves it there.
TEST_F(EditorPlaybackTest, AClosedWindowLetsGoOfTheDiskItsRecordingLiesOn) {
    // Mounting needs root, so other users skip the test.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a disk takes root; the tests run as root in CI";
    struct Way {
        const char* name;
        std::uint64_t journalFrom;  // the edits go whole into project.json, or as steps into a journal
    };
    // The whole scenario runs once per save mode, each time with fresh paths and a fresh mount.
    for (const Way& way : {Way{"written whole", ProjectSaver::kJournalFrom}, Way{"journaled", 0}}) {
        SCOPED_TRACE(way.name);
        test::IsolatedPaths paths;
        const std::filesystem::path disk = paths.recordings();
        std::filesystem::create_directories(disk);
        // A 32 MB tmpfs mounted over the recordings folder stands in for a removable disk.
        ASSERT_EQ(::mount("qev-test", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=32m,mode=0755"), 0)
            << std::strerror(errno);
        // Taken away lazily should the test stop before its own unmount.
        struct Mounted {
            std::filesystem::path at;
            bool mounted = true;
            // Detaches lazily only when the strict unmount at the end did not run.
            ~Mounted() {
                if (mounted) ::umount2(at.c_str(), MNT_DETACH);
            }
        } mounted{disk};
        const auto recording = test::makeRecording(disk, "2024-06-01_10-00-00", {}, test::knownProject());
        ASSERT_EQ(test::GeneratedRecording{}.write(recording / "program.mov"), std::nullopt);
        const auto journal = recording / "project.json.journal";

        EditorWindow window;
        EditSession& session = window.session();
        // Set before opening, so every save of this round uses the chosen mode.
        session.setJournalFrom(way.journalFrom);
        window.resize(1200, 720);
        window.show();
        auto rows = window.view()->library()->rows();
        ASSERT_EQ(rows.size(), 1u);
        QTest::mouseClick(rows[0], Qt::LeftButton);
        for (const WordRange cut : {WordRange{4, 5}, WordRange{7, 8}}) {
            // lower == 4 marks the first round. The second round cuts words 7 to 8 after the
            // window is shown again.
            SCOPED_TRACE(cut.lower == 4 ? "first opening" : "shown again");
            // The player reads the movie.
            EXPECT_TRUE(test::waitUntil([&] { return window.view()->player()->video()->frame() != nullptr; }));
            ASSERT_TRUE(session.current());
            EXPECT_EQ(session.current()->folder, recording);
            EXPECT_TRUE(window.view()->showsEditing());
            // While the recording is open, the process holds files under the disk.
            EXPECT_FALSE(test::descriptorsUnder(disk).empty());
            const std::size_t cuts = session.project().cuts.size();
            EXPECT_EQ(cuts, cut.lower == 4 ? 0u : 1u);
            session.setSelection(cut);
            session.deleteSelection();
            // A save counts as finished only once the saved revision has caught up with the
            // session's.
            ASSERT_TRUE(test::waitUntil([&] {
                return !session.hasPendingSave() && !session.isSaving() &&
                       session.savedRevision() == session.revision();
            }));
            // The journal exists only in the journaled mode.
            EXPECT_EQ(std::filesystem::exists(journal), way.journalFrom == 0);

            window.close();
            // Waiting for saves first means a write still in flight cannot hold a file when
            // descriptors are counted.
            session.waitForSaves();
            EXPECT_EQ(test::descriptorsUnder(disk), std::vector<std::string>{});
            EXPECT_FALSE(session.current());
            EXPECT_FALSE(window.view()->showsEditing());
            // On the disk, in project.json alone.
            EXPECT_FALSE(std::filesystem::exists(journal));
            const auto saved = EditProject::load(recording);
            ASSERT_TRUE(saved);
            EXPECT_EQ(saved->cuts.size(), cuts + 1);
            EXPECT_FALSE(window.unsavedNotice());

            if (cut.lower == 4) {
                // Shown again: the recording that was open, read from its disk as it is now.
                window.view()->player()->video()->setFrame(nullptr);
                window.show();
            }
        }
        // Not lazily: the call fails (EBUSY) while anything of the process holds the disk.
        ASSERT_EQ(::umount2(disk.c_str(), 0), 0) << std::strerror(errno);
        // Marked unmounted, so the guard's destructor does not detach it again.
        mounted.mounted = false;
        // The recording folder lived on the tmpfs, so its absence shows the mount is gone.
        EXPECT_FALSE(std::filesystem::exists(recording));
    }
}

}  // namespace
}  // namespace qev
