#include "editor/core/EditSession.h"
#include "editor/speech/PocketSphinxRecognizer.h"
#include "editor/speech/SpeechEngines.h"
#include "editor/speech/Transcriber.h"
#include "editor/speech/WavFile.h"
#include "support/NetLogLines.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

namespace qev {
namespace {

using test::TempDir;

// A source of `seconds` of a quiet tone at 16 kHz.
std::filesystem::path toneFile(const TempDir& dir, double seconds, const std::string& name = "speech.wav") {
    MonoPcm pcm;
    pcm.samples.resize(static_cast<size_t>(std::llround(seconds * pcm.sampleRate)));
    for (size_t i = 0; i < pcm.samples.size(); ++i)
        pcm.samples[i] = static_cast<int16_t>(3000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
    const auto file = dir / name;
    EXPECT_FALSE(writeWav(file, pcm).has_value());
    return file;
}

// One callback of the recogniser: a result (words with their chunk times), an error, or both.
struct Call {
    std::vector<std::pair<std::string, double>> words;  // text, start; each 0.25 s long
    bool result = false;
    bool isFinal = false;
    std::optional<SpeechError> error;
};
Call partial(std::vector<std::pair<std::string, double>> words) { return {std::move(words), true, false, {}}; }
Call final(std::vector<std::pair<std::string, double>> words) { return {std::move(words), true, true, {}}; }
Call failure(std::string domain, long code) { return {{}, false, false, SpeechError{std::move(domain), code, "сбой"}}; }

// Plays a script of callbacks per chunk and remembers what it was asked.
class ScriptedRecognizer final : public SpeechRecognizer {
public:
    std::vector<std::vector<Call>> scripts;  // per chunk; chunks past the end get an empty final
    std::vector<std::filesystem::path> files;
    std::vector<size_t> samples;
    std::vector<bool> onDevice;
    bool available = true;

    bool isAvailable() const override { return available; }
    bool supportsOnDeviceRecognition() const override { return true; }
    void recognize(const std::filesystem::path& file, bool device, const RecognitionControl&,
                   Handler handler) override {
        const size_t index = files.size();
        files.push_back(file);
        onDevice.push_back(device);
        auto pcm = readWav(file, nullptr);
        samples.push_back(pcm ? pcm->samples.size() : 0);
        const std::vector<Call> script = index < scripts.size() ? scripts[index] : std::vector<Call>{final({})};
        for (const Call& call : script) {
            RecognitionResult result;
            result.isFinal = call.isFinal;
            for (const auto& [text, start] : call.words) result.segments.push_back({text, start, 0.25, 0.75f});
            handler(call.result ? &result : nullptr, call.error ? &*call.error : nullptr);
        }
    }
};

struct SpeechRun {
    Transcriber::Result result;
    std::vector<double> progress;
    std::shared_ptr<ScriptedRecognizer> recognizer;
    std::vector<std::string> log;

    const std::vector<Word>& words() const { return std::get<std::vector<Word>>(result); }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const Word& w : words()) out.push_back(w.text);
        return out;
    }
};

SpeechRun transcribe(const std::filesystem::path& audio, std::vector<std::vector<Call>> scripts, double chunk = 20,
                     std::optional<bool> forceOnDevice = std::nullopt) {
    SpeechRun run;
    run.recognizer = std::make_shared<ScriptedRecognizer>();
    run.recognizer->scripts = std::move(scripts);
    Transcriber transcriber([r = run.recognizer](const std::string&) { return r; });
    transcriber.chunkSeconds = chunk;
    transcriber.forceOnDevice = forceOnDevice;
    run.result = transcriber.transcribe(audio, "en-US", [&](double p) { run.progress.push_back(p); });
    run.log = Transcriber::lastLog();
    return run;
}

TEST(Transcriber, CutsTheAudioIntoChunksAndShiftsTheirWords) {
    TempDir dir;
    const auto audio = toneFile(dir, 45);
    const SpeechRun run =
        transcribe(audio, {{final({{"one", 1.0}})}, {final({{"two", 2.0}, {"three", 3.0}})}, {final({{"four", 0.5}})}});
    ASSERT_TRUE(std::holds_alternative<std::vector<Word>>(run.result));
    ASSERT_EQ(run.words().size(), 4u);
    EXPECT_EQ(run.texts(), (std::vector<std::string>{"one", "two", "three", "four"}));
    EXPECT_DOUBLE_EQ(run.words()[0].start, 1.0);
    EXPECT_DOUBLE_EQ(run.words()[1].start, 22.0);
    EXPECT_DOUBLE_EQ(run.words()[2].end, 23.25);
    EXPECT_DOUBLE_EQ(run.words()[3].start, 40.5);
    EXPECT_DOUBLE_EQ(run.words()[3].confidence, 0.75);

    // Three chunks of 20, 20 and 5 s at 16 kHz, named by their number, in one fresh folder.
    ASSERT_EQ(run.recognizer->files.size(), 3u);
    EXPECT_EQ(run.recognizer->samples, (std::vector<size_t>{320000, 320000, 80000}));
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(run.recognizer->files[i].filename().string(), "chunk-" + std::to_string(i) + ".m4a");
    const auto folder = run.recognizer->files[0].parent_path();
    EXPECT_EQ(folder.parent_path(), std::filesystem::temp_directory_path());
    const std::string name = folder.filename().string();
    EXPECT_EQ(name.rfind("qev-transcribe-", 0), 0u);
    EXPECT_EQ(name.size(), std::string("qev-transcribe-").size() + 36);
    EXPECT_EQ(name, [&] {
        std::string upper = name;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return upper.replace(0, 15, "qev-transcribe-");
    }());
    EXPECT_FALSE(std::filesystem::exists(folder)) << "the chunk folder is removed after the run";

    ASSERT_EQ(run.progress.size(), 3u);
    EXPECT_DOUBLE_EQ(run.progress[0], 20.0 / 45);
    EXPECT_DOUBLE_EQ(run.progress[1], 40.0 / 45);
    EXPECT_DOUBLE_EQ(run.progress[2], 1.0);

    EXPECT_EQ(run.log, (std::vector<std::string>{
                           "распознаватель en-US, офлайн: true, куски по 20 с, файл speech.wav",
                           "chunk-0.m4a: final, 1 слов",
                           "chunk-1.m4a: final, 2 слов",
                           "chunk-2.m4a: final, 1 слов",
                       }));
}

TEST(Transcriber, ChunkLengthsAndTails) {
    struct Case {
        double seconds;
        double chunk;
        std::vector<size_t> samples;
        std::string logPart;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        // Lengths that would never advance the loop count as the default 20 s.
        {45, 0, {320000, 320000, 80000}, "куски по 20 с"},
        {45, -3, {320000, 320000, 80000}, "куски по 20 с"},
        {45, nan, {320000, 320000, 80000}, "куски по 20 с"},
        {45, inf, {320000, 320000, 80000}, "куски по 20 с"},
        // The log shows the whole seconds of a fractional length.
        {16, 7.5, {120000, 120000, 16000}, "куски по 7 с"},
        // A tail up to 0.05 s gets no chunk of its own.
        {40.04, 20, {320000, 320000}, "куски по 20 с"},
        {40.2, 20, {320000, 320000, 3200}, "куски по 20 с"},
        // Audio up to 0.05 s is not recognised at all.
        {0.04, 20, {}, "куски по 20 с"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("seconds " + std::to_string(c.seconds) + " chunk " + std::to_string(c.chunk));
        TempDir dir;
        const SpeechRun run = transcribe(toneFile(dir, c.seconds), {}, c.chunk);
        ASSERT_TRUE(std::holds_alternative<std::vector<Word>>(run.result));
        EXPECT_EQ(run.recognizer->samples, c.samples);
        EXPECT_EQ(run.progress.size(), c.samples.size());
        if (!run.progress.empty()) {
            // The share of the source the chunks covered: a skipped tail leaves it just short of 1.
            double covered = 0;
            for (size_t n : c.samples) covered += static_cast<double>(n) / 16000;
            EXPECT_DOUBLE_EQ(run.progress.back(), std::min(covered / c.seconds, 1.0));
        }
        ASSERT_FALSE(run.log.empty());
        EXPECT_NE(run.log[0].find(c.logPart), std::string::npos) << run.log[0];
        EXPECT_EQ(run.log.size(), c.samples.size() + 1);
    }
}

TEST(Transcriber, PartialResultsAndRecognitionErrors) {
    TempDir dir;
    const auto audio = toneFile(dir, 30);
    // Chunk 0: partial results grow, then an error: the best partial list stands.
    // Chunk 1: a final result shorter than the best partial one wins; later calls change nothing.
    const SpeechRun run = transcribe(audio, {{partial({{"a", 0.1}}), partial({{"a", 0.1}, {"b", 0.4}}),
                                              partial({{"x", 0.2}}), failure("pocketsphinx", 3)},
                                             {partial({{"p", 1}, {"q", 2}}), final({{"final", 1.5}}),
                                              final({{"late", 1}, {"later", 2}}), failure("pocketsphinx", 9)}});
    ASSERT_TRUE(std::holds_alternative<std::vector<Word>>(run.result));
    EXPECT_EQ(run.texts(), (std::vector<std::string>{"a", "b", "final"}));
    EXPECT_DOUBLE_EQ(run.words()[2].start, 21.5);
    EXPECT_EQ(run.log, (std::vector<std::string>{
                           "распознаватель en-US, офлайн: true, куски по 20 с, файл speech.wav",
                           "chunk-0.m4a: ошибка pocketsphinx 3 — сбой; частичных слов: 2",
                           "chunk-1.m4a: final, 1 слов",
                       }));

    // Errors that mean "nothing heard" give an empty chunk and the run goes on.
    for (const auto& [domain, code] : std::vector<std::pair<std::string, long>>{
             {"x", 1110}, {"x", 203}, {"y", 216}, {"kAFAssistantErrorDomain", 1}}) {
        SCOPED_TRACE(domain + " " + std::to_string(code));
        const SpeechRun quiet = transcribe(audio, {{failure(domain, code)}, {final({{"after", 1}})}});
        ASSERT_TRUE(std::holds_alternative<std::vector<Word>>(quiet.result));
        EXPECT_EQ(quiet.texts(), std::vector<std::string>{"after"});
        EXPECT_EQ(quiet.progress.size(), 2u);
    }

    // Any other error without partial words ends the run with that error, unchanged.
    const SpeechRun failed = transcribe(audio, {{final({{"lost", 1}})}, {failure("pocketsphinx", 1)}, {final({})}});
    ASSERT_TRUE(std::holds_alternative<SpeechError>(failed.result));
    const auto& error = std::get<SpeechError>(failed.result);
    EXPECT_EQ(error.domain, "pocketsphinx");
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.description, "сбой");
    EXPECT_EQ(error.debugDescription(), "Error Domain=pocketsphinx Code=1 \"сбой\"");
    EXPECT_EQ(failed.recognizer->files.size(), 2u) << "later chunks are not processed";
    EXPECT_FALSE(std::filesystem::exists(failed.recognizer->files[0].parent_path()));
    EXPECT_EQ(failed.log.size(), 3u);
}

TEST(Transcriber, BlankWordsAreDroppedAndNothingElseChanges) {
    std::vector<Word> words = {Word("a", 1, 2, 0.5), Word(" \n", 2, 3, 0.5), Word("", 3, 4, 0.5),
                               Word(" b ", 0.5, 0.7, 0.5), Word("a", 1, 2, 0.5)};
    const auto merged = Transcriber::mergeBoundaries(words);
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0], words[0]);
    EXPECT_EQ(merged[1], words[3]) << "a kept word keeps its text and times";
    EXPECT_EQ(merged[2], words[4]) << "words heard twice stay";
}

TEST(Transcriber, FailuresBeforeTheChunks) {
    TempDir dir;
    const auto audio = toneFile(dir, 5);
    // A language no recogniser here knows.
    for (const std::string locale : {"xx-YY", "e", ""}) {
        Transcriber transcriber;
        const auto result = transcriber.transcribe(audio, locale, {});
        ASSERT_TRUE(std::holds_alternative<SpeechError>(result)) << locale;
        const auto& error = std::get<SpeechError>(result);
        EXPECT_EQ(transcriberErrorCase(error), TranscriberError::unavailable);
        EXPECT_EQ(error.debugDescription(), "unavailable");
        EXPECT_EQ(error.description, "Распознавание для этого языка недоступно офлайн.");
        EXPECT_TRUE(Transcriber::lastLog().empty());
    }
    // An unavailable recogniser.
    auto unavailable = std::make_shared<ScriptedRecognizer>();
    unavailable->available = false;
    Transcriber off([&](const std::string&) { return unavailable; });
    EXPECT_EQ(transcriberErrorCase(std::get<SpeechError>(off.transcribe(audio, "en-US", {}))),
              TranscriberError::unavailable);

    // A file that cannot be opened fails with the audio layer's error, told in Russian (the
    // audio layer's own words go to net.log), and an empty log.
    {
        test::NetLogFolder netLog;
        auto scripted = std::make_shared<ScriptedRecognizer>();
        Transcriber transcriber([&](const std::string&) { return scripted; });
        const auto missing = transcriber.transcribe(dir / "nothing.wav", "en-US", {});
        ASSERT_TRUE(std::holds_alternative<SpeechError>(missing));
        EXPECT_FALSE(transcriberErrorCase(std::get<SpeechError>(missing)).has_value());
        EXPECT_EQ(std::get<SpeechError>(missing).domain, "qev.audio");
        EXPECT_EQ(std::get<SpeechError>(missing).description, "Не удалось прочитать звук записи");
        EXPECT_TRUE(Transcriber::lastLog().empty());
        const auto lines = netLog.texts();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("speech: qev.audio 1: nothing.wav: ", 0) == 0;
        }));
    }

    // The English locales all have the recogniser.
    for (const std::string locale : {"en", "en-US", "en_GB", "EN-au"}) EXPECT_TRUE(isEnglishLocale(locale)) << locale;
    for (const std::string locale : {"e", "eng", "ru-RU", "ne-NP"}) EXPECT_FALSE(isEnglishLocale(locale)) << locale;
}

TEST(PocketSphinx, RecognisesRealEnglishSpeech) {
    // A real recording of a man saying "go forward ten meters" (16 kHz, 16-bit mono, raw).
    const std::filesystem::path raw = "/usr/share/pocketsphinx/test/data/goforward.raw";
    ASSERT_TRUE(std::filesystem::exists(raw)) << "tools/install-deps installs pocketsphinx-testdata";
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    MonoPcm pcm;
    pcm.samples.resize(bytes.size() / 2);
    std::memcpy(pcm.samples.data(), bytes.data(), pcm.samples.size() * 2);
    TempDir dir;
    ASSERT_FALSE(writeWav(dir / "goforward.wav", pcm).has_value());

    Transcriber transcriber;
    std::vector<double> progress;
    const auto result =
        transcriber.transcribe(dir / "goforward.wav", "en-US", [&](double p) { progress.push_back(p); });
    ASSERT_TRUE(std::holds_alternative<std::vector<Word>>(result)) << std::get<SpeechError>(result).description;
    const auto& words = std::get<std::vector<Word>>(result);
    std::string text;
    for (const Word& w : words) text += (text.empty() ? "" : " ") + w.text;
    EXPECT_EQ(text, "go forward ten meters");
    for (size_t i = 1; i < words.size(); ++i) EXPECT_GT(words[i].start, words[i - 1].start);
    // Times count from the file's start: "go" begins after about half a second of silence and
    // "meters" ends before the recording does.
    const double seconds = static_cast<double>(pcm.samples.size()) / 16000;
    ASSERT_EQ(words.size(), 4u);
    EXPECT_GT(words[0].start, 0.2);
    EXPECT_LT(words[0].start, 0.8);
    EXPECT_LE(words[3].end, seconds);
    EXPECT_GT(words[3].end, seconds - 1.5);
    for (const Word& w : words) {
        EXPECT_GE(w.end, w.start);
        EXPECT_GE(w.confidence, 0.0);
        EXPECT_LE(w.confidence, 1.0);
    }
    EXPECT_EQ(progress, std::vector<double>{1.0});
    const auto log = Transcriber::lastLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "распознаватель en-US, офлайн: true, куски по 20 с, файл goforward.wav");
    EXPECT_EQ(log[1], "chunk-0.m4a: final, 4 слов");
}

// A real recording of a man saying "go forward ten meters" (16 kHz, 16-bit mono, raw).
MonoPcm goForward() {
    std::ifstream in("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    MonoPcm pcm;
    pcm.samples.resize(bytes.size() / 2);
    std::memcpy(pcm.samples.data(), bytes.data(), pcm.samples.size() * 2);
    return pcm;
}

TEST(PocketSphinx, WordsOfEveryChunkKeepTheirTimesInALongRecording) {
    // 31 s: the sample six times over a faint hiss, no copy across a chunk boundary of 10 or
    // 20 s. Each copy's words must land where that copy was put, whichever chunk holds it.
    const MonoPcm sample = goForward();
    ASSERT_GT(sample.samples.size(), 40000u) << "tools/install-deps installs pocketsphinx-testdata";
    const double sampleSeconds = static_cast<double>(sample.samples.size()) / 16000;
    const std::vector<double> copies{1, 6, 11, 16, 22, 27};
    MonoPcm pcm;
    pcm.samples.resize(31 * 16000);
    uint32_t noise = 1;
    for (auto& s : pcm.samples) {
        noise = noise * 1664525u + 1013904223u;
        s = static_cast<int16_t>(static_cast<int>(noise >> 29) - 4);
    }
    for (double at : copies)
        std::copy(sample.samples.begin(), sample.samples.end(),
                  pcm.samples.begin() + static_cast<long>(std::llround(at * 16000)));
    TempDir dir;
    ASSERT_FALSE(writeWav(dir / "long.wav", pcm).has_value());

    // Where the sample's first three words lie when it is recognised on its own (the last one
    // the decoder sometimes hears as two other words when it has heard the sample before).
    struct Expected {
        const char* text;
        double start, end;
    };
    const Expected sampleWords[] = {{"go", 0.46, 0.64}, {"forward", 0.64, 1.17}, {"ten", 1.17, 1.53}};

    // Chunks of 10 s: two copies in each of the first three chunks, the fourth the last second.
    {
        Transcriber transcriber;
        transcriber.chunkSeconds = 10;
        const auto result = transcriber.transcribe(dir / "long.wav", "en-US", {});
        ASSERT_TRUE(std::holds_alternative<std::vector<Word>>(result)) << std::get<SpeechError>(result).description;
        const auto& words = std::get<std::vector<Word>>(result);
        ASSERT_EQ(Transcriber::lastLog().size(), 5u);
        // Every word heard lies within a copy.
        for (const Word& w : words) {
            const bool inCopy = std::any_of(copies.begin(), copies.end(), [&](double at) {
                return w.start >= at - 0.3 && w.end <= at + sampleSeconds + 0.3;
            });
            EXPECT_TRUE(inCopy) << w.text << " at " << w.start << "–" << w.end;
        }
        // The first three words of every copy at the copy's start plus their time in the sample.
        for (double at : copies) {
            for (const Expected& expected : sampleWords) {
                const bool found = std::any_of(words.begin(), words.end(), [&](const Word& w) {
                    return w.text == expected.text && std::fabs(w.start - (at + expected.start)) <= 0.3 &&
                           std::fabs(w.end - (at + expected.end)) <= 0.3;
                });
                EXPECT_TRUE(found) << "\"" << expected.text << "\" near " << at + expected.start << " s";
            }
        }
    }
}

// Hands each chunk to a real recogniser and asks for the run's stop at its first partial result.
class StopAtFirstPartial final : public SpeechRecognizer {
public:
    StopAtFirstPartial(std::shared_ptr<SpeechRecognizer> real, std::stop_source stop)
        : real_(std::move(real)), stop_(std::move(stop)) {}
    int partialsAfterStop = 0;
    bool finalSeen = false;

    bool isAvailable() const override { return real_->isAvailable(); }
    bool supportsOnDeviceRecognition() const override { return true; }
    void recognize(const std::filesystem::path& file, bool onDevice, const RecognitionControl& control,
                   Handler handler) override {
        real_->recognize(file, onDevice, control, [&](const RecognitionResult* result, const SpeechError* error) {
            if (result && result->isFinal) finalSeen = true;
            if (result && !result->isFinal) {
                if (stop_.stop_requested()) ++partialsAfterStop;
                stop_.request_stop();
            }
            handler(result, error);
        });
    }

private:
    std::shared_ptr<SpeechRecognizer> real_;
    std::stop_source stop_;
};

TEST(PocketSphinx, AStopEndsTheChunkUnderWay) {
    // 40 s of the sample over and over: two chunks, the words of the first come after a second.
    const MonoPcm sample = goForward();
    ASSERT_GT(sample.samples.size(), 40000u) << "tools/install-deps installs pocketsphinx-testdata";
    MonoPcm pcm;
    pcm.samples.resize(40 * 16000);
    for (size_t at = 0; at + sample.samples.size() <= pcm.samples.size(); at += 4 * 16000)
        std::copy(sample.samples.begin(), sample.samples.end(), pcm.samples.begin() + static_cast<long>(at));
    TempDir dir;
    ASSERT_FALSE(writeWav(dir / "long.wav", pcm).has_value());

    std::stop_source stop;
    auto recognizer = std::make_shared<StopAtFirstPartial>(makePocketSphinxRecognizer("en-US"), stop);
    Transcriber transcriber([&](const std::string&) { return recognizer; });
    transcriber.stop = stop.get_token();
    const auto result = transcriber.transcribe(dir / "long.wav", "en-US", {});
    ASSERT_TRUE(std::holds_alternative<SpeechError>(result));
    EXPECT_EQ(std::get<SpeechError>(result).domain, Transcriber::stoppedDomain);
    // The recogniser noticed the stop within the chunk (at the next quarter second of audio, before
    // the next partial result) and kept nothing.
    EXPECT_FALSE(recognizer->finalSeen);
    EXPECT_EQ(recognizer->partialsAfterStop, 0);
    const auto log = Transcriber::lastLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].rfind("chunk-0.m4a: ошибка qev.transcriber.stopped 1 — Распознавание остановлено", 0), 0u)
        << log[1];
}

// The installed English model under a folder of the test's own: decoders are kept per model
// folder, so this one starts with none made.
class OwnSphinxModel {
public:
    OwnSphinxModel() {
        const auto installed = pocketSphinxModelDir();
        for (const char* name : {"en-us", "en-us.lm.bin", "cmudict-en-us.dict"})
            std::filesystem::create_directory_symlink(installed / name, dir_ / name);
        if (const char* old = std::getenv("QEV_SPHINX_MODEL_DIR")) old_ = old;
        setenv("QEV_SPHINX_MODEL_DIR", dir_.path().c_str(), 1);
    }
    ~OwnSphinxModel() {
        if (old_)
            setenv("QEV_SPHINX_MODEL_DIR", old_->c_str(), 1);
        else
            unsetenv("QEV_SPHINX_MODEL_DIR");
    }

private:
    TempDir dir_;
    std::optional<std::string> old_;
};

// A transcription on a thread of its own, which a test stops and waits for; a run still going
// after a minute counts as hung, and the decoders are let go so that it can end.
class SphinxRun {
public:
    SphinxRun(const std::filesystem::path& audio, std::shared_ptr<SpeechRecognizer> recognizer)
        : recognizer_(std::move(recognizer)) {
        thread_ = std::thread([this, audio] {
            Transcriber transcriber([this](const std::string&) { return recognizer_; });
            transcriber.stop = stop_.get_token();
            auto result = transcriber.transcribe(audio, "en-US", {});
            std::lock_guard lock(mutex_);
            result_ = std::move(result);
            done_.notify_all();
        });
    }
    ~SphinxRun() {
        if (thread_.joinable()) thread_.join();
    }
    std::stop_source& stop() { return stop_; }
    // The run's result, none when it hung.
    std::optional<Transcriber::Result> wait() {
        std::unique_lock lock(mutex_);
        const bool ended = done_.wait_for(lock, std::chrono::seconds(60), [&] { return result_.has_value(); });
        lock.unlock();
        if (!ended) holdPocketSphinxDecoders(false);
        thread_.join();
        return ended ? result_ : std::nullopt;
    }

private:
    std::shared_ptr<SpeechRecognizer> recognizer_;
    std::stop_source stop_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<Transcriber::Result> result_;
    std::thread thread_;
};

// Waits until the decoders' thread has nothing left to do (earlier runs' decoders freed and
// replaced), so that the figures a test reads are its own.
bool decodersSettled() {
    return test::waitUntil(
        [] {
            const auto s = pocketSphinxDecoders();
            return s.asked == 0 && s.used == 0 && s.ending == 0;
        },
        std::chrono::seconds(60));
}

std::string textOf(const Transcriber::Result& result) {
    std::string text;
    if (auto* words = std::get_if<std::vector<Word>>(&result))
        for (const Word& w : *words) text += (text.empty() ? "" : " ") + w.text;
    return text;
}

TEST(PocketSphinx, AStopWhileTheDecoderIsMadeReturnsAndTheDecoderIsKeptForTheNextRun) {
    OwnSphinxModel model;
    TempDir dir;
    ASSERT_FALSE(writeWav(dir / "goforward.wav", goForward()).has_value());
    ASSERT_TRUE(decodersSettled());
    const PocketSphinxDecoders before = pocketSphinxDecoders();

    // The decoders' thread makes nothing yet: the run waits for its decoder when it is stopped.
    holdPocketSphinxDecoders(true);
    {
        SphinxRun run(dir / "goforward.wav", makePocketSphinxRecognizer("en-US"));
        ASSERT_TRUE(test::waitUntil([&] { return pocketSphinxDecoders().waiting == before.waiting + 1; },
                                    std::chrono::seconds(60)));
        run.stop().request_stop();
        const auto result = run.wait();
        ASSERT_TRUE(result.has_value()) << "the stop waited for the decoder to be made";
        ASSERT_TRUE(std::holds_alternative<SpeechError>(*result));
        EXPECT_EQ(std::get<SpeechError>(*result).domain, Transcriber::stoppedDomain);
    }
    // The decoder asked for is still to be made, and is made once the run has gone.
    PocketSphinxDecoders now = pocketSphinxDecoders();
    EXPECT_EQ(now.waiting, before.waiting);
    EXPECT_EQ(now.asked, 1);
    EXPECT_EQ(now.made, before.made);
    holdPocketSphinxDecoders(false);
    ASSERT_TRUE(
        test::waitUntil([&] { return pocketSphinxDecoders().made == before.made + 1; }, std::chrono::seconds(60)));

    // The next run takes it; each run's decoder is replaced by a fresh one for the run after, and
    // every run hears the same words.
    for (int i = 0; i < 2; ++i) {
        SphinxRun run(dir / "goforward.wav", makePocketSphinxRecognizer("en-US"));
        const auto result = run.wait();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(textOf(*result), "go forward ten meters");
    }
    ASSERT_TRUE(decodersSettled());
    now = pocketSphinxDecoders();
    EXPECT_EQ(now.made, before.made + 3);
    EXPECT_GE(now.ready, 1);
}

TEST(PocketSphinx, AStopLeavesTheUtteranceOpenAndTheDecoderToTheDecodersThread) {
    OwnSphinxModel model;
    TempDir dir;
    const MonoPcm sample = goForward();
    ASSERT_FALSE(writeWav(dir / "goforward.wav", sample).has_value());
    // 40 s of the sample over and over: the stop comes at the first words of the first chunk.
    MonoPcm pcm;
    pcm.samples.resize(40 * 16000);
    for (size_t at = 0; at + sample.samples.size() <= pcm.samples.size(); at += 4 * 16000)
        std::copy(sample.samples.begin(), sample.samples.end(), pcm.samples.begin() + static_cast<long>(at));
    ASSERT_FALSE(writeWav(dir / "long.wav", pcm).has_value());

    // A decoder made and waiting.
    {
        SphinxRun run(dir / "goforward.wav", makePocketSphinxRecognizer("en-US"));
        const auto result = run.wait();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(textOf(*result), "go forward ten meters");
    }
    ASSERT_TRUE(decodersSettled());
    const PocketSphinxDecoders before = pocketSphinxDecoders();

    // The run returns without ending its utterance: the decoder goes to the decoders' thread as it
    // is, and that thread, held, has not touched it.
    holdPocketSphinxDecoders(true);
    {
        std::stop_source stop;
        auto recognizer = std::make_shared<StopAtFirstPartial>(makePocketSphinxRecognizer("en-US"), stop);
        Transcriber transcriber([&](const std::string&) { return recognizer; });
        transcriber.stop = stop.get_token();
        const auto result = transcriber.transcribe(dir / "long.wav", "en-US", {});
        ASSERT_TRUE(std::holds_alternative<SpeechError>(result));
        EXPECT_EQ(std::get<SpeechError>(result).domain, Transcriber::stoppedDomain);
        EXPECT_FALSE(recognizer->finalSeen);
    }
    PocketSphinxDecoders now = pocketSphinxDecoders();
    EXPECT_EQ(now.utterancesEnded, before.utterancesEnded);
    EXPECT_EQ(now.used, 1);
    EXPECT_EQ(now.ready, before.ready - 1);
    holdPocketSphinxDecoders(false);
    ASSERT_TRUE(decodersSettled());
    // Freed there and replaced: the next run hears the words at their times.
    now = pocketSphinxDecoders();
    EXPECT_EQ(now.ready, before.ready);
    EXPECT_EQ(now.made, before.made + 1);
    SphinxRun run(dir / "goforward.wav", makePocketSphinxRecognizer("en-US"));
    const auto result = run.wait();
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(textOf(*result), "go forward ten meters");
    const auto& words = std::get<std::vector<Word>>(*result);
    EXPECT_GT(words[0].start, 0.2);
    EXPECT_LT(words[0].start, 0.8);
    EXPECT_EQ(pocketSphinxDecoders().utterancesEnded, before.utterancesEnded + 1);
}

TEST(PocketSphinx, AStopAtAChunksEndReturnsBeforeTheEndIsDone) {
    OwnSphinxModel model;
    TempDir dir;
    ASSERT_FALSE(writeWav(dir / "goforward.wav", goForward()).has_value());
    // A decoder made and waiting.
    {
        SphinxRun run(dir / "goforward.wav", makePocketSphinxRecognizer("en-US"));
        const auto result = run.wait();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(textOf(*result), "go forward ten meters");
    }
    ASSERT_TRUE(decodersSettled());
    const PocketSphinxDecoders before = pocketSphinxDecoders();
    EXPECT_EQ(before.ending, 0);

    // The run hands its chunk's end to the decoders' thread, which is held: the stop returns
    // while the end is still to be done.
    holdPocketSphinxDecoders(true);
    {
        SphinxRun run(dir / "goforward.wav", makePocketSphinxRecognizer("en-US"));
        ASSERT_TRUE(test::waitUntil([] { return pocketSphinxDecoders().ending == 1; }, std::chrono::seconds(60)))
            << "the chunk's end was not handed over";
        run.stop().request_stop();
        const auto result = run.wait();
        ASSERT_TRUE(result.has_value()) << "the stop waited for the chunk's end";
        ASSERT_TRUE(std::holds_alternative<SpeechError>(*result));
        EXPECT_EQ(std::get<SpeechError>(*result).domain, Transcriber::stoppedDomain);
    }
    PocketSphinxDecoders now = pocketSphinxDecoders();
    EXPECT_EQ(now.utterancesEnded, before.utterancesEnded);
    EXPECT_EQ(now.ending, 1);
    // Let go, the thread drops the end nobody waits for and frees the decoder; the next run takes
    // a fresh one and hears the words.
    holdPocketSphinxDecoders(false);
    ASSERT_TRUE(decodersSettled());
    now = pocketSphinxDecoders();
    EXPECT_EQ(now.ending, 0);
    EXPECT_EQ(now.utterancesEnded, before.utterancesEnded);
    EXPECT_EQ(now.made, before.made + 1);
    EXPECT_EQ(now.ready, before.ready);
    SphinxRun run(dir / "goforward.wav", makePocketSphinxRecognizer("en-US"));
    const auto result = run.wait();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(textOf(*result), "go forward ten meters");
    EXPECT_EQ(pocketSphinxDecoders().utterancesEnded, before.utterancesEnded + 1);
}

TEST(PocketSphinx, TheEditSessionTranscribesARecordingWithTheRealEngines) {
    TempDir root;
    const auto folder = root / "2026-12-12_10-00-00";
    std::filesystem::create_directories(folder);
    std::ifstream in("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    MonoPcm pcm;
    pcm.samples.resize(bytes.size() / 2);
    std::memcpy(pcm.samples.data(), bytes.data(), pcm.samples.size() * 2);
    ASSERT_FALSE(writeWav(folder / "microphone.wav", pcm).has_value());
    std::ofstream(folder / "program.mov") << "x";

    EditSession session(root.path());
    installEditJobs(session);
    ASSERT_EQ(session.recordings().size(), 1u);
    session.open(session.recordings()[0]);
    EditProject project = session.project();
    project.engine = EditProject::Engine::apple;
    session.setProject(project);

    // A language no recogniser here knows: the engine's own text, nothing changes.
    project.language = "xx-YY";
    session.setProject(project);
    session.transcribe();
    ASSERT_TRUE(test::waitUntil([&] { return !session.isTranscribing(); }, std::chrono::seconds(60)));
    EXPECT_EQ(session.errorMessage(), transcriberErrorText(TranscriberError::unavailable));
    EXPECT_TRUE(session.project().words.empty());

    project = session.project();
    project.language = "en-US";
    session.setProject(project);
    session.transcribe();
    ASSERT_TRUE(test::waitUntil([&] { return !session.isTranscribing(); }, std::chrono::seconds(60)));
    EXPECT_FALSE(session.errorMessage().has_value()) << session.errorMessage().value_or("");
    std::string text;
    for (const Word& w : session.project().words) text += (text.empty() ? "" : " ") + w.text;
    EXPECT_EQ(text, "go forward ten meters");
    EXPECT_EQ(session.transcribeProgress(), 1.0);
    EXPECT_EQ(session.transcribeStatus(), "Распознаём речь…");
    EXPECT_TRUE(session.project().captionsEnabled);
}

}  // namespace
}  // namespace qev
