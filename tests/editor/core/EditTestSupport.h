// Helpers the edit session and word-editing tests share: a scheduler driven by the test's own clock
// and a compact way to write word lists.
#pragma once

#include "editor/core/EditScheduler.h"
#include "editor/core/Word.h"
#include "platform/Paths.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace qev::test {

// Points the application-support folder (where copies of unsaved projects and the log go) into
// `folder` for the life of the object, unless the test pointed it at a folder of its own already
// (its log is read there): no test sees another's copies, nor leaves its own behind.
class OwnSupportFolder {
public:
    explicit OwnSupportFolder(const std::filesystem::path& folder) : set_(!Paths::applicationSupportRedirection()) {
        if (set_) Paths::setApplicationSupport(folder);
    }
    ~OwnSupportFolder() {
        if (set_) Paths::setApplicationSupport(std::nullopt);
    }
    OwnSupportFolder(const OwnSupportFolder&) = delete;
    OwnSupportFolder& operator=(const OwnSupportFolder&) = delete;

private:
    bool set_;
};

// Runs the session's delayed work when the test moves its clock.
class ManualScheduler final : public EditScheduler {
public:
    Token after(double seconds, std::function<void()> work) override {
        Token token = next_++;
        pending_.emplace(token, Item{now_ + seconds, std::move(work)});
        return token;
    }
    void cancel(Token token) override { pending_.erase(token); }
    void advance(double seconds) {
        const double until = now_ + seconds;
        for (;;) {
            auto due = pending_.end();
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                if (it->second.at <= until + 1e-9 && (due == pending_.end() || it->second.at < due->second.at))
                    due = it;
            }
            if (due == pending_.end()) break;
            now_ = std::max(now_, due->second.at);
            auto work = std::move(due->second.work);
            pending_.erase(due);
            work();
        }
        now_ = until;
    }
    std::size_t pending() const { return pending_.size(); }

private:
    struct Item {
        double at;
        std::function<void()> work;
    };
    double now_ = 0;
    Token next_ = 1;
    std::map<Token, Item> pending_;
};

struct W {
    const char* text;
    double start, end;
};

inline std::vector<Word> makeWords(const std::vector<W>& timings) {
    std::vector<Word> words;
    for (const auto& w : timings) words.push_back(Word(w.text, w.start, w.end, 0.9));
    return words;
}

// "we start the plan is simple the end", one word every 10 s (one caption screen each): "the"
// at 20 s and again at 60 s. `first` replaces "we".
inline std::vector<W> planWords(const char* first = "we") {
    return {{first, 0, 0.5},  {"start", 10, 10.5},  {"the", 20, 20.5}, {"plan", 30, 30.5},
            {"is", 40, 40.5}, {"simple", 50, 50.5}, {"the", 60, 60.5}, {"end", 70, 70.5}};
}

// A two-hour transcript as speech gives it: a few short words very often, most rarely (a word's
// share falls with its rank), so that long stretches hold no word that occurs only once; one word
// every 0.36 s.
inline std::string spokenWord(unsigned rank) {
    static const char* common[] = {"и",   "в",  "не", "на", "я",   "что", "он", "с",  "это", "а",
                                   "как", "то", "по", "но", "так", "вот", "ну", "да", "мы",  "к"};
    return rank < std::size(common) ? common[rank] : "слово" + std::to_string(rank);
}

inline std::vector<std::string> spokenTexts(std::size_t count, unsigned vocabulary, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<double> weights;
    for (unsigned rank = 1; rank <= vocabulary; ++rank) weights.push_back(1.0 / rank);
    std::discrete_distribution<unsigned> pick(weights.begin(), weights.end());
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) texts.push_back(spokenWord(pick(random)));
    return texts;
}

inline std::vector<Word> spokenTranscript(std::size_t count, unsigned vocabulary, unsigned seed) {
    std::vector<Word> words;
    for (const auto& text : spokenTexts(count, vocabulary, seed)) {
        const double start = double(words.size()) * 0.36;
        words.push_back(Word(text, start, start + 0.3, 0.9));
    }
    return words;
}

// Where each descriptor this process holds under `under` lies, as the system names it now: a
// file or folder open there keeps its disk from being unmounted.
inline std::vector<std::string> descriptorsUnder(const std::filesystem::path& under) {
    std::error_code ec;
    const std::string prefix = std::filesystem::weakly_canonical(under, ec).string();
    std::vector<std::string> held;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code unread;
        const std::string target = std::filesystem::read_symlink(it->path(), unread).string();
        if (!unread && (target == prefix || target.starts_with(prefix + "/")))
            held.push_back(it->path().filename().string() + " -> " + target);
    }
    return held;
}

// Holds a write on its saver's thread once it has looked at the project's files, until opened.
class WriteGate {
public:
    std::function<void(const std::filesystem::path&)> hook() {
        return [this](const std::filesystem::path&) {
            std::unique_lock lock(mutex_);
            reached_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
        };
    }
    bool reached() {
        std::lock_guard lock(mutex_);
        return reached_;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    ~WriteGate() { open(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool open_ = false;
};

}  // namespace qev::test
