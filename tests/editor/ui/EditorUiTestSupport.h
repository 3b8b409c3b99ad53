// A recordings root made by the test: recording folders with known files and, where asked, a
// project.json holding a known transcript.
#pragma once

#include "editor/core/EditJobs.h"
#include "editor/core/EditProject.h"
#include "editor/core/EditSession.h"
#include "editor/core/EditTestSupport.h"
#include "support/TestSupport.h"
#include "ui/kit/KitTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QKeyEvent>
#include <QPoint>
#include <QWidget>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

// Readable QStrings in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace qev::test {

// The transcript every recording of these tests carries: eleven words over six seconds with a
// 1.2 s silence after the fourth word.
inline std::vector<Word> knownWords() {
    struct Timing {
        const char* text;
        double start, end;
    };
    static const Timing timings[] = {
        {"Привет", 0.10, 0.45}, {"это", 0.50, 0.70},     {"запись", 0.75, 1.10}, {"для", 1.15, 1.30},
        {"теста", 2.50, 2.90},  {"монтажа", 2.95, 3.40}, {"слова", 3.45, 3.80},  {"идут", 3.85, 4.10},
        {"одно", 4.15, 4.40},   {"за", 4.45, 4.60},      {"другим", 4.65, 5.20},
    };
    std::vector<Word> words;
    for (const auto& t : timings) words.emplace_back(t.text, t.start, t.end, 0.9);
    return words;
}

inline EditProject knownProject(double duration = 6.0) {
    EditProject project;
    project.duration = duration;
    project.words = knownWords();
    return project;
}

// Makes `root`/`name` with empty media files named `files` (a real movie is written by the
// media tests themselves) and, when given, the project.
inline std::filesystem::path makeRecording(const std::filesystem::path& root, const std::string& name,
                                           const std::vector<std::string>& files,
                                           const std::optional<EditProject>& project = std::nullopt) {
    const auto folder = root / name;
    std::filesystem::create_directories(folder);
    for (const auto& file : files) std::ofstream(folder / file) << "";
    if (project) {
        EXPECT_TRUE(project->save(folder));
    }
    return folder;
}

// The widget's picture as the screen shows it.
inline QImage picture(QWidget& widget) { return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32); }

// Types text the way a keyboard layout delivers it (QTest's key clicks know only ASCII).
inline void typeText(QWidget* widget, const QString& text) {
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &release);
    }
}

inline void saveArtefact(QWidget& widget, const char* file) {
    const char* dir = std::getenv("QEV_TEST_ARTEFACTS");
    if (!dir) return;
    // Pending layouts first: a picture taken before them shows stale geometry.
    QApplication::processEvents();
    ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_TRUE(picture(widget).save(QDir(dir).filePath(file)));
}

// A transcription engine that answers every run with the words the test gives it, reporting
// half-way and done on the way, as both real engines do.
class FakeEngines final : public TranscriptionEngines {
public:
    explicit FakeEngines(std::vector<Word> words = {}, std::string error = {})
        : words_(std::move(words)), error_(std::move(error)) {}
    TranscriptionOutcome transcribe(EditProject::Engine engine, const std::filesystem::path&, const std::string&,
                                    const Progress& progress, std::stop_token) override {
        {
            std::lock_guard lock(mutex_);
            engines_.push_back(engine);
        }
        progress(0.5, std::string("половина"));
        progress(1.0, std::nullopt);
        TranscriptionOutcome outcome;
        if (error_.empty())
            outcome.words = words_;
        else
            outcome.error = error_;
        return outcome;
    }
    std::vector<EditProject::Engine> engines() {
        std::lock_guard lock(mutex_);
        return engines_;
    }

private:
    std::vector<Word> words_;
    std::string error_;
    std::mutex mutex_;
    std::vector<EditProject::Engine> engines_;
};

// A real edit session on a recordings root of the test's own, its debounces on the test's clock.
class EditorSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.path() / "Recordings";
        std::filesystem::create_directories(root);
    }
    std::filesystem::path recording(const std::string& name, const EditProject& project) {
        return test::makeRecording(root, name, {"program.mov", "microphone.wav"}, project);
    }
    void open(const std::filesystem::path& folder) {
        session->open(RecordingItem{folder, Date::min(), {"microphone.wav", "program.mov"}, true});
    }
    EditProject stored(const std::filesystem::path& folder) {
        session->flushPendingSave();
        auto project = EditProject::load(folder);
        EXPECT_TRUE(project);
        return project.value_or(EditProject{});
    }
    NoAnimations still;
    TempDir dir;
    std::filesystem::path root;
    std::shared_ptr<test::ManualScheduler> scheduler = std::make_shared<test::ManualScheduler>();
    std::unique_ptr<EditSession> session = std::make_unique<EditSession>(root, scheduler);
};

}  // namespace qev::test
