// Transcription and export of the edit session, with engines and an exporter that the tests
// script (the real engines and exporter have tests of their own).
#include "EditTestSupport.h"
#include "editor/core/EditSession.h"
#include "support/TestSupport.h"

#include <QDesktopServices>
#include <QObject>
#include <QUrl>

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <bit>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace qev {
namespace {

using test::makeWords;
using test::ManualScheduler;
using test::TempDir;
using test::W;
namespace fs = std::filesystem;

void touch(const fs::path& file) { std::ofstream(file, std::ios::binary) << "x"; }

fs::path recording(const fs::path& root, const std::string& name, std::initializer_list<const char*> files) {
    fs::create_directories(root / name);
    for (const char* f : files) touch(root / name / f);
    return root / name;
}

RecordingItem itemFor(const fs::path& folder) {
    for (const auto& item : RecordingItem::scan(folder.parent_path()))
        if (item.folder == folder) return item;
    return RecordingItem{folder, Date::min(), {}, false};
}

// Answers each run with the outcome the test gives it, once the test opens the gate.
class ScriptedEngines final : public TranscriptionEngines {
public:
    struct Call {
        EditProject::Engine engine;
        fs::path audio;
        std::string language;
    };
    TranscriptionOutcome outcome;
    std::vector<std::pair<double, std::optional<std::string>>> reports;
    std::shared_future<void> gate = ready();

    TranscriptionOutcome transcribe(EditProject::Engine engine, const fs::path& audio, const std::string& language,
                                    const Progress& progress, std::stop_token stop) override {
        {
            std::lock_guard lock(mutex);
            calls.push_back({engine, audio, language});
        }
        if (!pass(gate, stop)) return {};
        for (const auto& [fraction, status] : reports) progress(fraction, status);
        return outcome;
    }
    std::vector<Call> takeCalls() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // Waits for the gate; false when the session stops the run first.
    static bool pass(const std::shared_future<void>& gate, const std::stop_token& stop) {
        while (gate.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
            if (stop.stop_requested()) return false;
        return true;
    }
    static std::shared_future<void> ready() {
        std::promise<void> p;
        p.set_value();
        return p.get_future().share();
    }

private:
    std::mutex mutex;
    std::vector<Call> calls;
};

class ScriptedExporter final : public MovieExporter {
public:
    std::optional<std::string> failure;
    std::shared_future<void> gate = ScriptedEngines::ready();
    std::vector<std::pair<fs::path, ExportPreset>> calls;
    std::vector<EditProject> projects;

    std::optional<std::string> exportMovie(const fs::path&, const EditProject& project, const fs::path& to,
                                           ExportPreset preset, const std::function<void(double)>& progress,
                                           std::stop_token stop) override {
        if (!ScriptedEngines::pass(gate, stop)) return std::string("остановлен");
        calls.push_back({to, preset});
        projects.push_back(project);
        progress(0.5);
        if (failure) return failure;
        fs::create_directories(to.parent_path());
        touch(to);
        progress(1.0);
        return std::nullopt;
    }
};

struct Fixture {
    TempDir dir;
    test::OwnSupportFolder support{dir.path() / "support"};
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<ScriptedEngines> engines = std::make_shared<ScriptedEngines>();
    fs::path folder = recording(dir.path(), "2026-12-12_10-00-00", {"program.mov"});
    EditSession session{dir.path(), scheduler};

    explicit Fixture(const std::vector<W>& words = {}, EditProject::Engine engine = EditProject::Engine::apple) {
        session.setTranscriptionEngines(engines);
        session.open(itemFor(folder));
        EditProject p = session.project();
        p.words = makeWords(words);
        p.engine = engine;
        session.setProject(p);
        scheduler->advance(1);
        session.waitForSaves();
    }
    void transcribeAndWait() {
        session.transcribe();
        ASSERT_TRUE(session.isTranscribing());
        ASSERT_TRUE(test::waitUntil([&] { return !session.isTranscribing(); }));
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const Word& w : session.project().words) out.push_back(w.text);
        return out;
    }
};

TEST(EditSessionTranscription, TakesTheMicrophoneTrackElseTheMovieWithTheProjectsEngineAndLanguage) {
    for (bool microphone : {true, false}) {
        SCOPED_TRACE(microphone);
        Fixture f({}, EditProject::Engine::whisper);
        if (microphone) touch(f.folder / "microphone.wav");
        EditProject p = f.session.project();
        p.language = "en-US";
        f.session.setProject(p);
        f.engines->outcome.words = makeWords({{"hi", 0, 1}});
        f.transcribeAndWait();
        const auto calls = f.engines->takeCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].audio, f.folder / (microphone ? "microphone.wav" : "program.mov"));
        EXPECT_EQ(calls[0].engine, EditProject::Engine::whisper);
        EXPECT_EQ(calls[0].language, "en-US");
    }
    // Without an open recording nothing starts.
    TempDir dir;
    auto engines = std::make_shared<ScriptedEngines>();
    EditSession idle(dir.path(), std::make_shared<ManualScheduler>());
    idle.setTranscriptionEngines(engines);
    idle.transcribe();
    EXPECT_FALSE(idle.isTranscribing());
    EXPECT_TRUE(engines->takeCalls().empty());
}

TEST(EditSessionTranscription, ProgressAndStatusPerEngine) {
    using Reports = std::vector<std::pair<double, std::optional<std::string>>>;
    struct Case {
        EditProject::Engine engine;
        Reports reports;
        std::string status;
    };
    // The speech model's texts are shown as they come; the system recogniser shows a text only
    // while it gets ready (its model's download), the general one with shares alone.
    const Case cases[] = {
        {EditProject::Engine::whisper, {{0.3, "Распознаём речь (Whisper)…"}, {1.0, "Готово"}}, "Готово"},
        {EditProject::Engine::whisper,
         {{0.3, "Распознаём речь (Whisper)…"}, {1.0, std::nullopt}},
         "Распознаём речь (Whisper)…"},
        {EditProject::Engine::apple,
         {{0, "Скачиваем модель… 50 %"}, {0.5, std::nullopt}, {1.0, std::nullopt}},
         "Распознаём речь…"},
        {EditProject::Engine::apple, {{0.2, std::nullopt}, {0.2, "Скачиваем модель… 7 %"}}, "Скачиваем модель… 7 %"},
    };
    for (const Case& c : cases) {
        Fixture f({}, c.engine);
        f.session.setErrorMessage("старая ошибка");
        std::promise<void> open;
        f.engines->gate = open.get_future().share();
        f.engines->reports = c.reports;
        f.engines->outcome.words = makeWords({{"a", 0, 1}});
        f.session.transcribe();
        EXPECT_TRUE(f.session.isTranscribing());
        EXPECT_EQ(f.session.transcribeProgress(), 0);
        EXPECT_EQ(f.session.transcribeStatus(), "Распознаём речь…");
        EXPECT_FALSE(f.session.errorMessage().has_value());
        // A second start while one runs does nothing.
        f.session.transcribe();
        open.set_value();
        ASSERT_TRUE(test::waitUntil([&] { return !f.session.isTranscribing(); }));
        test::pumpEvents(std::chrono::milliseconds(20));
        EXPECT_EQ(f.engines->takeCalls().size(), 1u);
        EXPECT_EQ(f.session.transcribeProgress(), c.reports.back().first);
        EXPECT_EQ(f.session.transcribeStatus(), c.status);
    }
}

TEST(EditSessionTranscription, WordsReplaceTheOldOnesAndTheFirstRunSwitchesCaptionsOn) {
    Fixture f({{"old", 0, 1}});
    f.engines->outcome.words = makeWords({{"one", 0, 1}, {" \t", 1, 2}, {"two", 2, 3}});
    f.transcribeAndWait();
    EXPECT_EQ(f.texts(), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(f.session.project().transcribedAt.has_value());
    EXPECT_TRUE(f.session.project().captionsEnabled);
    EXPECT_EQ(f.session.project().captions, *CaptionStyle::preset("highlight"));
    EXPECT_FALSE(f.session.errorMessage().has_value());
    f.scheduler->advance(1);
    f.session.waitForSaves();
    auto saved = EditProject::load(f.folder);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->words.size(), 2u);

    // A later run keeps the caption settings the user chose since.
    EditProject p = f.session.project();
    p.captionsEnabled = false;
    f.session.setProject(p);
    f.engines->outcome.words = makeWords({{"three", 0, 1}});
    f.transcribeAndWait();
    EXPECT_EQ(f.texts(), std::vector<std::string>{"three"});
    EXPECT_FALSE(f.session.project().captionsEnabled);
}

TEST(EditSessionTranscription, ANewTranscriptionStartsANewHistory) {
    // Steps of the old words, undone or not, never bring a word of the old transcript into the
    // new one; nor does a cut step survive to be taken for one of the new words.
    for (bool undoneFirst : {false, true}) {
        SCOPED_TRACE(undoneFirst);
        Fixture f({{"раз", 0, 0.4}, {"два", 0.5, 0.9}, {"три", 2.0, 2.4}, {"четыре", 2.5, 2.9}});
        f.session.toggleCut(1.0, 1.5, Cut::Reason::manual);
        f.session.applyCaptionText("раз два");
        if (undoneFirst) f.session.undo();
        f.engines->outcome.words = makeWords({{"one", 0, 1}, {"two", 2, 3}});
        f.transcribeAndWait();
        const EditProject transcribed = f.session.project();
        EXPECT_TRUE(f.session.undoStack().empty());
        EXPECT_TRUE(f.session.redoStack().empty());
        f.session.undo();
        f.session.redo();
        f.session.undo();
        EXPECT_EQ(f.session.project(), transcribed);
        EXPECT_EQ(f.texts(), (std::vector<std::string>{"one", "two"}));
    }
}

// A caption text edited at a few places apart, as the text view reports it: the new text and
// the stretches changed, in its positions (the words are ASCII: bytes are UTF-16 units).
struct TextEdit {
    std::string text;
    std::vector<CaptionTextRange> changed;
};

TextEdit editCaptionText(const std::string& shown, std::mt19937& random, const std::vector<std::string>& vocabulary) {
    std::vector<std::pair<std::size_t, std::size_t>> tokens;  // [start, end) of each word
    for (std::size_t at = 0; at < shown.size();) {
        while (at < shown.size() && (shown[at] == ' ' || shown[at] == '\n')) ++at;
        const std::size_t start = at;
        while (at < shown.size() && shown[at] != ' ' && shown[at] != '\n') ++at;
        if (at > start) tokens.emplace_back(start, at);
    }
    struct Replace {
        std::size_t at, length;
        std::string with;
    };
    std::vector<Replace> edits;
    std::size_t next = 0;  // the first token a further edit may touch
    const std::size_t spots = 1 + random() % 3;
    for (std::size_t spot = 0; spot < spots; ++spot) {
        if (tokens.size() < next + 2) break;
        const std::size_t t = next + random() % std::min<std::size_t>(tokens.size() - next - 1, 12);
        const std::string word = vocabulary[random() % vocabulary.size()];
        switch (random() % 5) {
        case 0:
        case 1: {
            // A passage of one to three words, with the separator after it or the one before it.
            const std::size_t last = std::min(tokens.size() - 1, t + random() % 3);
            std::size_t from = tokens[t].first, to = tokens[last].second;
            if ((t > 0 && random() % 2 == 0) || last + 1 == tokens.size()) {
                if (t > 0) from = tokens[t - 1].second;
            } else {
                to = tokens[last + 1].first;
            }
            edits.push_back({from, to - from, ""});
            next = last + 2;
            break;
        }
        case 2:
            edits.push_back({tokens[t].second, 0, " " + word});
            next = t + 2;
            break;
        case 3:
            edits.push_back({tokens[t].first, tokens[t].second - tokens[t].first, word});
            next = t + 2;
            break;
        default:
            // The separator after a word: lines joined or a line split.
            edits.push_back({tokens[t].second, 1, shown[tokens[t].second] == '\n' ? " " : "\n"});
            next = t + 2;
        }
    }
    TextEdit edit{shown, {}};
    long shift = 0;
    for (const Replace& r : edits) {
        const std::size_t at = std::size_t(long(r.at) + shift);
        edit.text.replace(at, r.length, r.with);
        edit.changed.push_back({int(at), int(r.length), int(r.with.size())});
        shift += long(r.with.size()) - long(r.length);
    }
    return edit;
}

TEST(EditSessionHistory, RandomMixedSequencesKeepTimeOrderAndUndoExactly) {
    // Caption text edits (told where they were made, or whole), screens retyped, joined and split
    // in the list, a word's text, cuts and restores, undo and redo, and now and then a new
    // transcription, in random order. After every command the words are in time order, in the
    // session and in project.json, and none of an earlier transcript comes back; an undo or redo
    // right after the command it reverses restores the project exactly, and one that no longer
    // fits changes nothing and ends the history.
    const std::vector<std::string> vocabulary{"a", "b", "the", "and", "yes"};
    std::mt19937 random(65);
    auto talk = [&](std::size_t count) {
        std::vector<Word> words;
        double t = 0.2;
        for (std::size_t i = 0; i < count; ++i) {
            words.push_back(Word(vocabulary[random() % vocabulary.size()], t, t + 0.3, 0.9));
            t += random() % 4 == 0 ? 1.0 : 0.4;
        }
        return words;
    };
    for (int sequence = 0; sequence < 60; ++sequence) {
        Fixture f;
        EditProject start = f.session.project();
        start.words = talk(30 + random() % 30);
        f.session.setProject(start);
        f.scheduler->advance(1);
        // Each undo takes `to` back to `from`; each redo `from` on to `to`.
        struct Step {
            EditProject from, to;
        };
        std::vector<Step> undos, redos;
        std::set<QUuid> replaced;  // words of earlier transcripts
        for (int command = 0; command < 40; ++command) {
            const EditProject before = f.session.project();
            const std::size_t undoCount = f.session.undoStack().size(), redoCount = f.session.redoStack().size();
            const auto& words = before.words;
            const auto groups = f.session.captionGroups();
            const std::size_t g = groups.empty() ? 0 : random() % groups.size();
            const int i = words.empty() ? 0 : int(random() % words.size());
            // Undo and redo often, so that they meet the other commands' changes.
            const int kinds[] = {0, 0, 1, 2, 3, 3, 4, 5, 6, 7, 8, 9, 9, 9, 10, 10};
            const int kind = random() % 40 == 0 ? 11 : kinds[random() % std::size(kinds)];
            SCOPED_TRACE("sequence " + std::to_string(sequence) + " command " + std::to_string(command) + " kind " +
                         std::to_string(kind));
            switch (kind) {
            case 0:
            case 1: {
                const TextEdit edit = editCaptionText(f.session.captionText(), random, vocabulary);
                f.session.applyCaptionText(edit.text, edit.changed);
                break;
            }
            case 2:
                f.session.applyCaptionText(editCaptionText(f.session.captionText(), random, vocabulary).text);
                break;
            case 3: {
                if (groups.empty()) break;
                std::vector<std::string> texts;
                for (const Word& word : groups[g].words) texts.push_back(word.text);
                switch (random() % 3) {
                case 0: texts[random() % texts.size()] = vocabulary[random() % vocabulary.size()] + "!"; break;
                case 1: texts.insert(texts.begin() + long(random() % texts.size()), "new"); break;
                default:
                    if (texts.size() > 1) texts.erase(texts.begin() + long(random() % texts.size()));
                }
                std::string line;
                for (const auto& text : texts) line += (line.empty() ? "" : " ") + text;
                f.session.replaceText(groups[g], line);
                break;
            }
            case 4:
                if (!groups.empty()) f.session.mergeWithNext(groups[g]);
                break;
            case 5:
                if (!groups.empty() && groups[g].words.size() > 1)
                    f.session.setBreak(groups[g].words[random() % (groups[g].words.size() - 1)].id, true);
                break;
            case 6: f.session.setWordText(i, vocabulary[random() % vocabulary.size()] + "?"); break;
            case 7:
            case 8:
                f.session.setSelection(WordRange{i, std::min(int(words.size()) - 1, i + int(random() % 4))});
                if (kind == 7) {
                    f.session.deleteSelection();
                } else {
                    f.session.restoreSelection();
                }
                break;
            case 9: f.session.undo(); break;
            case 10: f.session.redo(); break;
            default:
                for (const Word& word : words) replaced.insert(word.id);
                f.engines->outcome.words = talk(20 + random() % 20);
                f.transcribeAndWait();
            }
            const EditProject& now = f.session.project();
            const std::size_t undoNow = f.session.undoStack().size(), redoNow = f.session.redoStack().size();
            ASSERT_TRUE(std::is_sorted(now.words.begin(), now.words.end(),
                                       [](const Word& a, const Word& b) { return a.start < b.start; }));
            std::set<QUuid> ids;
            for (const Word& word : now.words) {
                ASSERT_TRUE(ids.insert(word.id).second);
                ASSERT_FALSE(replaced.count(word.id));
            }
            if (now.words != before.words) {
                f.scheduler->advance(1);
                f.session.waitForSaves();
                const auto saved = EditProject::load(f.folder);
                ASSERT_TRUE(saved);
                ASSERT_EQ(saved->words, now.words);
            }

            if (kind == 9 || kind == 10) {
                auto& from = kind == 9 ? undos : redos;
                auto& to = kind == 9 ? redos : undos;
                if (from.empty()) {
                    ASSERT_EQ(now, before);
                } else if (undoNow + redoNow == undoCount + redoCount) {
                    // Taken: right after the command it reverses, exactly the project before it.
                    const Step step = from.back();
                    from.pop_back();
                    if (kind == 9 && before == step.to) {
                        ASSERT_EQ(now, step.from);
                    }
                    if (kind == 10 && before == step.from) {
                        ASSERT_EQ(now, step.to);
                    }
                    to.push_back(kind == 9 ? Step{now, before} : Step{before, now});
                } else {
                    // No longer fitting: nothing changes, nothing older is taken instead, and only
                    // the direction it was taken in ends; the other keeps its steps.
                    ASSERT_EQ(now, before);
                    ASSERT_EQ(kind == 9 ? undoNow : redoNow, 0u);
                    ASSERT_EQ(kind == 9 ? redoNow : undoNow, kind == 9 ? redoCount : undoCount);
                    from.clear();
                }
            } else if (kind == 11) {
                ASSERT_EQ(undoNow + redoNow, 0u);
                undos.clear();
                redos.clear();
            } else if (undoNow == undoCount + 1) {
                undos.push_back({before, now});
                redos.clear();
            }
            ASSERT_EQ(undoNow, undos.size());
            ASSERT_EQ(redoNow, redos.size());
        }
    }
}

TEST(EditSessionTranscription, AnEmptyResultKeepsTheWordsAndSaysWhy) {
    struct Case {
        EditProject::Engine engine;
        std::vector<W> result;
        std::string message;
    };
    const std::vector<Case> cases = {
        {EditProject::Engine::apple, {}, "Речь не распознана. распознаватель en-US · chunk-0.m4a: final, 0 слов"},
        {EditProject::Engine::apple,
         {{" ", 0, 1}},
         "Речь не распознана. распознаватель en-US · chunk-0.m4a: final, 0 слов"},
        // The diagnostic lines belong to the system recogniser only.
        {EditProject::Engine::whisper, {}, "Речь не распознана. "},
    };
    for (const Case& c : cases) {
        Fixture f({{"kept", 0, 1}}, c.engine);
        f.engines->outcome.words = makeWords(c.result);
        f.engines->outcome.log = {"распознаватель en-US", "chunk-0.m4a: final, 0 слов"};
        f.transcribeAndWait();
        EXPECT_EQ(f.texts(), std::vector<std::string>{"kept"});
        EXPECT_EQ(f.session.errorMessage(), c.message);
        EXPECT_TRUE(f.session.project().transcribedAt.has_value());
        EXPECT_FALSE(f.session.project().captionsEnabled) << "nothing heard switches no captions on";
    }
}

TEST(EditSessionTranscription, AFailureIsShownAndChangesNothing) {
    Fixture f({{"kept", 0, 1}});
    f.engines->outcome.error = "Распознавание для этого языка недоступно офлайн.";
    f.transcribeAndWait();
    EXPECT_EQ(f.texts(), std::vector<std::string>{"kept"});
    EXPECT_EQ(f.session.errorMessage(), "Распознавание для этого языка недоступно офлайн.");
    EXPECT_FALSE(f.session.project().transcribedAt.has_value());
}

TEST(EditSessionTranscription, TheResultGoesToTheRecordingItWasMadeFor) {
    Fixture f({{"a-old", 0, 1}});
    const fs::path other = recording(f.dir.path(), "2026-12-12_11-00-00", {"program.mov"});
    std::promise<void> open;
    f.engines->gate = open.get_future().share();
    f.engines->outcome.words = makeWords({{"a-new", 0, 1}});
    f.session.transcribe();
    f.session.open(itemFor(other));
    EditProject p = f.session.project();
    p.words = makeWords({{"b", 0, 1}});
    f.session.setProject(p);
    open.set_value();
    ASSERT_TRUE(test::waitUntil([&] { return !f.session.isTranscribing(); }));
    f.session.waitForSaves();
    EXPECT_EQ(f.texts(), std::vector<std::string>{"b"}) << "the open recording keeps its words";
    auto first = EditProject::load(f.folder);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->words.size(), 1u);
    EXPECT_EQ(first->words[0].text, "a-new");
    EXPECT_TRUE(first->captionsEnabled);
    f.scheduler->advance(1);
    f.session.waitForSaves();
    auto second = EditProject::load(other);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->words.size(), 1u);
    EXPECT_EQ(second->words[0].text, "b");
}

// A transcription that ends while its recording is closed goes into the stored file. An unreadable
// journal beside that file may hold steps the file does not: it is kept aside before the file is
// written, and the user hears of it when that recording opens next, once.
TEST(EditSessionTranscription, AJournalKeptAsideForAClosedProjectIsToldWhenItOpens) {
    Fixture f({{"a-old", 0, 1}});
    const fs::path other = recording(f.dir.path(), "2026-12-12_11-00-00", {"program.mov"});
    std::promise<void> open;
    f.engines->gate = open.get_future().share();
    f.engines->outcome.words = makeWords({{"a-new", 0, 1}});
    f.session.transcribe();
    f.session.open(itemFor(other));
    // Nothing that can be read stands at the journal's name.
    const fs::path journal = f.folder / "project.json.journal";
    ASSERT_EQ(::mkfifo(journal.c_str(), 0644), 0);
    f.session.setErrorMessage(std::nullopt);
    open.set_value();
    ASSERT_TRUE(test::waitUntil([&] { return !f.session.isTranscribing(); }));
    f.session.waitForSaves();
    auto saved = EditProject::load(f.folder);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->words.size(), 1u);
    EXPECT_EQ(saved->words[0].text, "a-new");
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(f.folder))
        if (e.path().filename().string().starts_with("project.json.journal.")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside[0])));
    EXPECT_FALSE(fs::exists(fs::symlink_status(journal)));
    EXPECT_FALSE(f.session.errorMessage()) << "said where that project is, not here";

    f.session.open(itemFor(f.folder));
    EXPECT_EQ(f.session.errorMessage(), "Журнал правок project.json.journal не читается. Он сохранён рядом как «" +
                                            aside[0].filename().string() + "», а проект открыт без его правок.");
    EXPECT_EQ(f.texts(), std::vector<std::string>{"a-new"});
    f.session.setErrorMessage(std::nullopt);
    f.session.open(itemFor(other));
    f.session.open(itemFor(f.folder));
    EXPECT_FALSE(f.session.errorMessage()) << "said once";
}

// The same, when the journal cannot be kept aside either (here the name it would be kept under is
// longer than a file name may be): the file its steps continue is not written over. The words go
// to the unsaved copy, and the user is told at once where they are and why.
TEST(EditSessionTranscription, AJournalThatCannotBeKeptAsideLeavesAClosedProjectAsItIs) {
    test::IsolatedPaths paths;
    Fixture f({{"a-old", 0, 1}});
    const fs::path linked = recording(f.dir.path(), "2026-12-12_12-00-00", {"program.mov"});
    const fs::path target = f.dir.path() / "store" / (std::string(225, 't') + ".json");
    fs::create_directories(target.parent_path());
    EditProject stored;
    stored.words = makeWords({{"l-old", 0, 1}});
    ASSERT_TRUE(stored.saveAt(target));
    const std::string file = test::readFile(target);
    fs::create_symlink(target, linked / "project.json");
    f.session.open(itemFor(linked));
    std::promise<void> open;
    f.engines->gate = open.get_future().share();
    f.engines->outcome.words = makeWords({{"l-new", 0, 1}});
    f.session.transcribe();
    f.session.open(itemFor(f.folder));
    const fs::path journal = target.string() + ".journal";
    ASSERT_EQ(::mkfifo(journal.c_str(), 0644), 0);
    f.session.setErrorMessage(std::nullopt);
    open.set_value();
    ASSERT_TRUE(test::waitUntil([&] { return !f.session.isTranscribing(); }));
    f.session.waitForSaves();
    const fs::path copy = EditSession::unsavedCopy(linked);
    EXPECT_EQ(f.session.errorMessage(), "Расшифровка записи «2026-12-12_12-00-00» сохранена в «" + copy.string() +
                                            "». Журнал правок «" + journal.string() +
                                            "» не читается: это не обычный файл. Отложить его не удалось: " +
                                            std::generic_category().message(ENAMETOOLONG) + ".");
    EXPECT_EQ(test::readFile(target), file);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(journal)));
    const auto kept = EditProject::load(copy.parent_path());
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->words.size(), 1u);
    EXPECT_EQ(kept->words[0].text, "l-new");
}

// The calling thread writes as an ordinary user does while this lives: a folder whose mode gives
// no one write access refuses it even when the tests run as root (the capabilities that pass over
// file modes leave its effective set; they stay permitted, and come back at the end).
class WithoutWriteOverride {
public:
    WithoutWriteOverride() {
        header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
        if (::syscall(SYS_capget, &header_, was_) != 0) return;
        __user_cap_data_struct less[2] = {was_[0], was_[1]};
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            less[cap / 32].effective &= ~(1u << (cap % 32));
        dropped_ = ::syscall(SYS_capset, &header_, less) == 0;
    }
    ~WithoutWriteOverride() {
        if (dropped_) ::syscall(SYS_capset, &header_, was_);
    }
    WithoutWriteOverride(const WithoutWriteOverride&) = delete;
    WithoutWriteOverride& operator=(const WithoutWriteOverride&) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct was_[2]{};
    bool dropped_ = false;
};

// How many descriptors of this process stand for the folder `folder` (found by its identity).
int heldOpen(const fs::path& folder) {
    struct stat wanted {};
    if (::stat(folder.c_str(), &wanted) != 0) return -1;
    int held = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        struct stat info {};
        if (::stat(e.path().c_str(), &info) == 0 && info.st_dev == wanted.st_dev && info.st_ino == wanted.st_ino)
            ++held;
    }
    return held;
}

// A transcription of a recording whose project is closed by the time it ends, started on
// `f.folder` (words "a-old"); `meanwhile` runs while it runs, after another recording opened.
void transcribeClosed(Fixture& f, const std::function<void()>& meanwhile) {
    const fs::path other = recording(f.dir.path(), "2026-12-12_11-00-00", {"program.mov"});
    std::promise<void> open;
    f.engines->gate = open.get_future().share();
    f.engines->outcome.words = makeWords({{"a-new", 0, 1}});
    f.session.transcribe();
    f.session.open(itemFor(other));
    f.session.setErrorMessage(std::nullopt);
    meanwhile();
    open.set_value();
    ASSERT_TRUE(test::waitUntil([&] { return !f.session.isTranscribing(); })) << "the transcription's end";
    // Written off the window's thread.
    f.session.waitForSaves();
}

std::vector<std::string> wordsIn(const fs::path& folder) {
    std::vector<std::string> out;
    if (auto p = EditProject::load(folder)) {
        for (const Word& w : p->words) out.push_back(w.text);
    }
    return out;
}

// A transcription is long work: its words go into the folder it was started for wherever that
// folder was moved or renamed meanwhile (its journal, unreadable, kept aside there and told when
// the project opens there), the user is told where, and the folder is let go once they are written.
TEST(EditSessionTranscription, AClosedProjectsWordsFollowItsFolderWhereverItWent) {
    struct Case {
        const char* name;
        const char* to;  // under the recordings folder
        bool journal;
    };
    for (const Case& c : {Case{"moved into another folder", "elsewhere/2026-12-12_10-00-00", false},
                          Case{"renamed in place", "2026-12-12_10-00-00 интервью", false},
                          Case{"moved with an unreadable journal", "elsewhere/2026-12-12_10-00-00", true}}) {
        SCOPED_TRACE(c.name);
        Fixture f({{"a-old", 0, 1}});
        const fs::path to = f.dir.path() / c.to;
        transcribeClosed(f, [&] {
            if (c.journal) {
                ASSERT_EQ(::mkfifo((f.folder / "project.json.journal").c_str(), 0644), 0);
            }
            fs::create_directories(to.parent_path());
            fs::rename(f.folder, to);
        });
        EXPECT_EQ(wordsIn(to), std::vector<std::string>{"a-new"});
        EXPECT_FALSE(fs::exists(f.folder)) << "nothing is made at the path it left";
        EXPECT_EQ(f.session.errorMessage(),
                  "Расшифровка записи «2026-12-12_10-00-00» сохранена в её папке, "
                  "перенесённой в «" +
                      fs::canonical(to).string() + "».");
        EXPECT_EQ(heldOpen(to), 0) << "let go once the words are written";
        if (!c.journal) continue;
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(to))
            if (e.path().filename().string().starts_with("project.json.journal.")) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside[0])));
        f.session.open(itemFor(to));
        EXPECT_EQ(f.session.errorMessage(), "Журнал правок project.json.journal не читается. Он сохранён рядом как «" +
                                                aside[0].filename().string() + "», а проект открыт без его правок.");
    }
}

// Words their folder does not take (it is not writable, or it was removed meanwhile) go to an
// unsaved copy, and the user is told where it is and why.
TEST(EditSessionTranscription, WordsTheirFolderDoesNotTakeGoToAnUnsavedCopy) {
    for (bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed" : "not writable");
        test::IsolatedPaths paths;
        Fixture f({{"a-old", 0, 1}});
        const fs::path copy = EditSession::unsavedCopy(f.folder);
        std::string where = f.folder.string();
        std::optional<WithoutWriteOverride> asAUser;
        transcribeClosed(f, [&] {
            if (removed) {
                fs::remove_all(f.folder);
                where = f.folder.string();
            } else {
                fs::permissions(f.folder, fs::perms(0555));
                asAUser.emplace();
            }
        });
        asAUser.reset();
        EXPECT_EQ(f.session.errorMessage(),
                  "Расшифровка записи «2026-12-12_10-00-00» сохранена в «" + copy.string() +
                      "». Не удалось сохранить проект в папке «" + where +
                      "»: " + (removed ? "этой папки больше нет." : "нет прав на запись в эту папку."));
        EXPECT_EQ(wordsIn(copy.parent_path()), std::vector<std::string>{"a-new"});
        if (removed) {
            EXPECT_FALSE(fs::exists(f.folder)) << "nothing is made at the path it left";
        } else {
            fs::permissions(f.folder, fs::perms(0755));
            EXPECT_EQ(wordsIn(f.folder), std::vector<std::string>{"a-old"});
        }
    }
}

// Another opening of the fixture's recording, whose writes stop between their look and their
// write at `gate`.
struct HeldOpening {
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    EditSession session;
    HeldOpening(Fixture& f, test::WriteGate& gate) : session(f.dir.path(), scheduler) {
        session.open(itemFor(f.folder));
        scheduler->advance(1);
        session.waitForSaves();
        session.setBetweenLookAndWrite(gate.hook());
    }
    // Cuts; its write is then held at the gate.
    void cutUntilHeld(test::WriteGate& gate) {
        session.toggleCut(0, 0.5, Cut::Reason::manual);
        scheduler->advance(EditSession::autosaveCeiling);
        ASSERT_TRUE(test::waitUntil([&] { return gate.reached(); }, test::kHungRun));
    }
};

// Words for a closed project wait for another opening's write of it: the file they go into is the
// one that write left, never one it is about to replace. An opening that keeps the project longer
// than a write takes leaves the words in an unsaved copy, and the user is told where and why.
TEST(EditSessionTranscription, WordsForAClosedProjectNeverLandBetweenAnotherOpeningsLookAndWrite) {
    test::IsolatedPaths paths;
    // Outlives the sessions, whose last writes (their ends) pass it open.
    test::WriteGate gate;
    Fixture f({{"a-old", 0, 1}});
    f.session.setLockPatience(std::chrono::milliseconds(50));
    HeldOpening held(f, gate);
    EditSession& other = held.session;
    transcribeClosed(f, [&] { held.cutUntilHeld(gate); });
    gate.open();
    other.waitForSaves();
    EXPECT_FALSE(other.errorMessage()) << *other.errorMessage();
    EXPECT_EQ(EditProject::load(f.folder), other.project());
    const fs::path copy = EditSession::unsavedCopy(f.folder);
    EXPECT_EQ(wordsIn(copy.parent_path()), std::vector<std::string>{"a-new"});
    EXPECT_EQ(f.session.errorMessage(), "Расшифровка записи «2026-12-12_10-00-00» сохранена в «" + copy.string() +
                                            "». Не удалось сохранить проект в папке «" + f.folder.string() +
                                            "»: его файлы долго заняты другим окном.");

    // Once that opening has written, the next words go into the file it left.
    f.session.open(itemFor(f.folder));
    f.session.setErrorMessage(std::nullopt);
    transcribeClosed(f, [] {});
    EXPECT_FALSE(f.session.errorMessage()) << *f.session.errorMessage();
    const auto stored = EditProject::load(f.folder);
    ASSERT_TRUE(stored);
    EXPECT_EQ(wordsIn(f.folder), std::vector<std::string>{"a-new"});
    EXPECT_EQ(stored->cuts, other.project().cuts);
}

// A closed project's words are read, looked at and written off the window's thread: while another
// opening holds the project (here for as long as the test likes), the transcription ends and the
// window goes on; the words land after that opening's write, in the file it left. An opening of
// the recording meanwhile waits for them off the window's thread, and gets them.
TEST(EditSessionTranscription, AClosedProjectsWordsNeverHoldTheWindow) {
    for (bool reopened : {false, true}) {
        SCOPED_TRACE(reopened ? "opened again while they are written" : "left closed");
        test::WriteGate gate;
        Fixture f({{"a-old", 0, 1}});
        // Far longer than any test waits: a write that waited on the window's thread would hold it.
        f.session.setLockPatience(std::chrono::minutes(10));
        HeldOpening held(f, gate);
        EditSession& other = held.session;

        const fs::path next = recording(f.dir.path(), "2026-12-12_11-00-00", {"program.mov"});
        std::promise<void> open;
        f.engines->gate = open.get_future().share();
        f.engines->outcome.words = makeWords({{"a-new", 0, 1}});
        f.session.transcribe();
        f.session.open(itemFor(next));
        held.cutUntilHeld(gate);
        open.set_value();
        ASSERT_TRUE(test::waitUntil([&] { return !f.session.isTranscribing(); }, test::kHungRun));
        // The window answers while the words wait for the other opening's write.
        EXPECT_TRUE(gate.reached());
        EXPECT_EQ(wordsIn(f.folder), std::vector<std::string>{"a-old"});
        if (reopened) {
            f.session.open(itemFor(f.folder));
            EXPECT_TRUE(f.session.isLoadingProject()) << "waits for the words off the window's thread";
        }
        gate.open();
        other.waitForSaves();
        EXPECT_FALSE(other.errorMessage()) << *other.errorMessage();
        if (reopened) {
            ASSERT_TRUE(test::waitUntil([&] { return !f.session.isLoadingProject(); }, test::kHungRun));
            EXPECT_EQ(f.texts(), std::vector<std::string>{"a-new"});
            EXPECT_EQ(f.session.project().cuts, other.project().cuts);
        }
        f.session.waitForSaves();
        EXPECT_FALSE(f.session.errorMessage()) << *f.session.errorMessage();
        const auto stored = EditProject::load(f.folder);
        ASSERT_TRUE(stored);
        EXPECT_EQ(wordsIn(f.folder), std::vector<std::string>{"a-new"});
        EXPECT_EQ(stored->cuts, other.project().cuts) << "after the other opening's write, in the file it left";
        EXPECT_FALSE(fs::exists(EditSession::unsavedCopy(f.folder).parent_path()));
    }
}

// The note that a closed project's journal was kept aside outlives the program: a session started
// afterwards tells it when that project opens, once.
TEST(EditSessionTranscription, AJournalKeptAsideForAClosedProjectIsToldAfterARestart) {
    Fixture f({{"a-old", 0, 1}});
    transcribeClosed(f, [&] { ASSERT_EQ(::mkfifo((f.folder / "project.json.journal").c_str(), 0644), 0); });
    EXPECT_EQ(wordsIn(f.folder), std::vector<std::string>{"a-new"});
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(f.folder))
        if (e.path().filename().string().starts_with("project.json.journal.")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    const std::string told = "Журнал правок project.json.journal не читается. Он сохранён рядом как «" +
                             aside[0].filename().string() + "», а проект открыт без его правок.";

    // Kept in the recording's folder, for its owner alone.
    EXPECT_EQ(fs::symlink_status(f.folder / "project.json.journal-note").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EditSession restarted(f.dir.path(), f.scheduler);
    restarted.open(itemFor(f.folder));
    EXPECT_EQ(restarted.errorMessage(), told);
    // Not said by the next opening of it, nor left standing from this one.
    restarted.open(itemFor(f.folder));
    EXPECT_FALSE(restarted.errorMessage()) << "said once, by the opening it is true for";
    restarted.open(itemFor(f.dir.path() / "2026-12-12_11-00-00"));
    restarted.open(itemFor(f.folder));
    EXPECT_FALSE(restarted.errorMessage()) << "said once";
    EditSession again(f.dir.path(), f.scheduler);
    again.open(itemFor(f.folder));
    EXPECT_FALSE(again.errorMessage()) << "said once, across restarts too";
    EXPECT_FALSE(fs::exists(f.folder / "project.json.journal-note"));
}

// A project file of 100 MB is read off the main thread. A transcription of its recording that
// ends meanwhile reaches the stored project once that is in place, or its file when the session
// ends first; a cut tried meanwhile is refused rather than taken and lost.
TEST(EditSessionTranscription, WorkDuringALargeProjectsLoadIsNeverLost) {
    // Half a million words, a title and a cut of the user's.
    EditProject stored;
    for (int i = 0; i < 600000; ++i) stored.words.push_back(Word("распознанное", i * 0.5, i * 0.5 + 0.4, 0.9));
    stored.titles.push_back(TitleClip("Глава", 1, 3));
    stored.cuts.push_back(Cut(10, 11, Cut::Reason::manual));
    for (bool sessionEndsFirst : {false, true}) {
        SCOPED_TRACE(sessionEndsFirst ? "the session ends first" : "the project arrives");
        TempDir dir;
        const fs::path folder = recording(dir.path(), "large", {"program.mov"});
        const fs::path other = recording(dir.path(), "other", {"program.mov"});
        auto scheduler = std::make_shared<ManualScheduler>();
        auto engines = std::make_shared<ScriptedEngines>();
        auto session = std::make_unique<EditSession>(dir.path(), scheduler);
        session->setTranscriptionEngines(engines);
        session->open(itemFor(folder));
        std::promise<void> open;
        engines->gate = open.get_future().share();
        engines->outcome.words = makeWords({{"новое", 0, 1}, {"слово", 1, 2}});
        session->transcribe();
        // Meanwhile another recording opens, the project grows large, and the recording opens
        // again: its file is read off the main thread.
        session->open(itemFor(other));
        stored.sourceFile = "program.mov";
        ASSERT_TRUE(stored.save(folder));
        ASSERT_GE(fs::file_size(folder / "project.json"), std::uintmax_t(100) << 20);
        session->open(itemFor(folder));
        ASSERT_TRUE(session->isLoadingProject());
        open.set_value();
        ASSERT_TRUE(test::waitUntil([&] { return !session->isTranscribing(); }, std::chrono::seconds(60)));
        // Reading 100 MB takes far longer than handing over a result.
        EXPECT_TRUE(session->isLoadingProject());
        session->toggleCut(0, 1, Cut::Reason::manual);
        EXPECT_TRUE(session->project().cuts.empty());
        EXPECT_TRUE(session->undoStack().empty());

        std::optional<EditProject> result;
        if (sessionEndsFirst) {
            session.reset();
            result = EditProject::load(folder);
        } else {
            ASSERT_TRUE(test::waitUntil([&] { return !session->isLoadingProject(); }, std::chrono::seconds(120)));
            result = session->project();
            scheduler->advance(1);
            session->waitForSaves();
            auto saved = EditProject::load(folder);
            ASSERT_TRUE(saved);
            EXPECT_EQ(saved->words, result->words);
        }
        ASSERT_TRUE(result);
        std::vector<std::string> texts;
        for (const Word& w : result->words) texts.push_back(w.text);
        EXPECT_EQ(texts, (std::vector<std::string>{"новое", "слово"}));
        EXPECT_EQ(result->titles.size(), 1u);
        EXPECT_EQ(result->cuts, stored.cuts);
    }
}

TEST(EditSessionExport, WritesIntoTheExportFolderAndReportsProgress) {
    Fixture f({{"a", 0, 1}});
    auto exporter = std::make_shared<ScriptedExporter>();
    std::vector<fs::path> revealed;
    f.session.setMovieExporter(exporter);
    f.session.setFileRevealer([&](const fs::path& file) { revealed.push_back(file); });
    f.session.revealExport();
    EXPECT_TRUE(revealed.empty()) << "nothing exported yet";

    EXPECT_EQ(EditSession::exportDestination("/r/2025-01-31_10-00-00", "14-05"),
              fs::path("/r/2025-01-31_10-00-00/export/2025-01-31_10-00-00_монтаж_14-05.mov"));

    std::promise<void> open;
    exporter->gate = open.get_future().share();
    f.session.setExportPreset(ExportPreset::h264High);
    f.session.exportMovie();
    EXPECT_TRUE(f.session.isExporting());
    f.session.exportMovie();  // ignored while one runs
    // Edits made meanwhile do not reach the running export.
    EditProject p = f.session.project();
    p.words = makeWords({{"changed", 0, 1}});
    f.session.setProject(p);
    open.set_value();
    ASSERT_TRUE(test::waitUntil([&] { return !f.session.isExporting(); }));
    test::pumpEvents(std::chrono::milliseconds(20));
    ASSERT_EQ(exporter->calls.size(), 1u);
    EXPECT_EQ(exporter->calls[0].second, ExportPreset::h264High);
    EXPECT_EQ(exporter->projects[0].words[0].text, "a");
    const fs::path to = exporter->calls[0].first;
    EXPECT_EQ(to.parent_path(), f.folder / "export");
    EXPECT_TRUE(std::regex_match(to.filename().string(),
                                 std::regex("2026-12-12_10-00-00_монтаж_([01][0-9]|2[0-3])-[0-5][0-9]\\.mov")))
        << to;
    EXPECT_EQ(f.session.lastExport(), to);
    EXPECT_EQ(f.session.exportProgress(), 1.0);
    EXPECT_FALSE(f.session.errorMessage().has_value());
    f.session.revealExport();
    EXPECT_EQ(revealed, std::vector<fs::path>{to});

    exporter->failure = "Экспорт в этом формате недоступен";
    f.session.exportMovie();
    ASSERT_TRUE(test::waitUntil([&] { return !f.session.isExporting(); }));
    EXPECT_EQ(f.session.errorMessage(), "Экспорт не удался: Экспорт в этом формате недоступен");
    EXPECT_EQ(f.session.lastExport(), to);
}

// Without a revealer of the window's, the export's folder is opened by its URL. A recording copied
// from another system may sit in a folder named in Latin-1: the URL carries the folder's bytes,
// percent-encoded, so it names that folder and no other.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    std::vector<QByteArray> urls;
public slots:
    void open(const QUrl& url) { urls.push_back(url.toEncoded()); }
};

TEST(EditSessionExport, RevealsAFolderNamedInLatin1ByItsBytes) {
    TempDir dir;
    const std::string name =
        "Aufnahme \xE9"
        "t\xE9";  // "Aufnahme été" in Latin-1
    const fs::path folder = recording(dir.path(), name, {"program.mov"});
    auto scheduler = std::make_shared<ManualScheduler>();
    EditSession session(dir.path(), scheduler);
    session.open(itemFor(folder));
    auto exporter = std::make_shared<ScriptedExporter>();
    session.setMovieExporter(exporter);
    session.exportMovie();
    ASSERT_TRUE(test::waitUntil([&] { return !session.isExporting(); }));
    test::pumpEvents(std::chrono::milliseconds(20));
    ASSERT_TRUE(session.lastExport());
    EXPECT_EQ(session.lastExport()->parent_path(), folder / "export");

    OpenedUrls opened;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open");
    session.revealExport();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    std::string expected = "file://";
    const fs::path exportFolder = folder / "export";
    for (unsigned char c : exportFolder.native()) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            expected += char(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            expected += hex;
        }
    }
    ASSERT_EQ(opened.urls.size(), 1u);
    EXPECT_EQ(opened.urls[0].toStdString(), expected);
}

// Engines that throw, or that run until the session stops them, noting that they saw the stop
// and returned.
class UnrulyJobs final : public TranscriptionEngines, public MovieExporter {
public:
    bool throwing = false;
    std::atomic<int> started{0};
    std::atomic<int> stoppedAndReturned{0};

    TranscriptionOutcome transcribe(EditProject::Engine, const fs::path&, const std::string&, const Progress&,
                                    std::stop_token stop) override {
        run(stop);
        return {};
    }
    std::optional<std::string> exportMovie(const fs::path&, const EditProject&, const fs::path&, ExportPreset,
                                           const std::function<void(double)>&, std::stop_token stop) override {
        run(stop);
        return std::string("остановлен");
    }

private:
    void run(const std::stop_token& stop) {
        ++started;
        if (throwing) throw std::runtime_error("vector::_M_range_check");
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Still working a little after the stop, as an engine finishing its chunk does.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ++stoppedAndReturned;
    }
};

TEST(EditSessionJobs, AnExceptionInAJobBecomesItsFailureText) {
    Fixture f({{"a", 0, 1}});
    auto jobs = std::make_shared<UnrulyJobs>();
    jobs->throwing = true;
    f.session.setTranscriptionEngines(jobs);
    f.session.setMovieExporter(jobs);
    f.session.transcribe();
    ASSERT_TRUE(test::waitUntil([&] { return !f.session.isTranscribing(); }));
    EXPECT_EQ(f.session.errorMessage(), "Распознавание не удалось: внутренняя ошибка программы");
    ASSERT_EQ(f.session.project().words.size(), 1u);
    f.session.exportMovie();
    ASSERT_TRUE(test::waitUntil([&] { return !f.session.isExporting(); }));
    EXPECT_EQ(f.session.errorMessage(), "Экспорт не удался: внутренняя ошибка программы");
    EXPECT_FALSE(f.session.lastExport().has_value());
    // Both can run again.
    jobs->throwing = false;
    f.session.setErrorMessage(std::nullopt);
    f.session.transcribe();
    f.session.exportMovie();
    ASSERT_TRUE(test::waitUntil([&] { return jobs->started == 4; }));
}

TEST(EditSessionJobs, QuittingDuringEachJobStopsItAndWaitsForIt) {
    for (int jobs : {1, 2, 3}) {  // transcription, export, both
        SCOPED_TRACE(jobs);
        TempDir dir;
        const fs::path folder = recording(dir.path(), "2026-12-12_10-00-00", {"program.mov"});
        auto unruly = std::make_shared<UnrulyJobs>();
        {
            auto session = std::make_unique<EditSession>(dir.path(), std::make_shared<ManualScheduler>());
            session->setTranscriptionEngines(unruly);
            session->setMovieExporter(unruly);
            session->open(itemFor(folder));
            if (jobs & 1) session->transcribe();
            if (jobs & 2) session->exportMovie();
            const int expected = std::popcount(unsigned(jobs));
            ASSERT_TRUE(test::waitUntil([&] { return unruly->started == expected; }));
            session.reset();
            // Gone only once every job has returned.
            EXPECT_EQ(unruly->stoppedAndReturned, expected);
        }
        // Their results, had any been posted, find no session.
        test::pumpEvents(std::chrono::milliseconds(20));
        EXPECT_EQ(unruly.use_count(), 1);
    }
}

}  // namespace
}  // namespace qev

#include "EditSessionJobsTest.moc"
