// Helpers the edit session and word-editing tests share: a scheduler driven by the test's own clock
// and a compact way to write word lists.
#pragma once

#include "editor/core/EditScheduler.h"
#include "editor/core/Word.h"

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

namespace qev::test {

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

}  // namespace qev::test
