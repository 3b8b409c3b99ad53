#include "TinyWhisperModel.h"
#include "editor/speech/ModelDownload.h"
#include "editor/speech/WavFile.h"
#include "editor/speech/WhisperTranscriber.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <stop_token>

namespace qev {
namespace {

using test::LoopbackHttpServer;
using test::TempDir;
using Segment = WhisperTranscriber::Segment;
using Timing = WhisperTranscriber::WordTiming;

std::vector<std::string> texts(const std::vector<Word>& words) {
    std::vector<std::string> out;
    for (const Word& w : words) out.push_back(w.text);
    return out;
}

TEST(WhisperWords, TimedWordsAndSegmentsBecomeSortedWords) {
    // Word timings: blanks trimmed, blank and special ones dropped.
    const std::vector<Segment> timed = {
        {0, 2, " hello there",
         std::vector<Timing>{{" hello", 0.5f, 0.9f, 0.8f},
                             {"   ", 0.9f, 1.0f, 0.1f},
                             {"<|0.00|>", 1.0f, 1.0f, 0.9f},
                             {"\tthere ", 1.0f, 1.5f, 0.6f}}},
        // A segment whose timing list is empty gives nothing.
        {2, 3, " ignored", std::vector<Timing>{}},
        // Without timings, the text is shared out evenly: 2.0 to 3.0 in three pieces.
        {2, 3, "one  two three", std::nullopt},
        // A later segment whose word starts earlier comes first; equal starts keep their order.
        {4, 5, "", std::vector<Timing>{{"early", 0.2f, 0.4f, 0.5f}, {"tie", 0.5f, 0.6f, 0.5f}}},
    };
    const auto words = WhisperTranscriber::wordsOf(timed);
    EXPECT_EQ(texts(words), (std::vector<std::string>{"early", "hello", "tie", "there", "one", "two", "three"}));
    EXPECT_DOUBLE_EQ(words[1].start, static_cast<double>(0.5f));
    EXPECT_DOUBLE_EQ(words[1].end, static_cast<double>(0.9f));
    EXPECT_DOUBLE_EQ(words[1].confidence, static_cast<double>(0.8f));
    EXPECT_DOUBLE_EQ(words[4].start, 2.0);
    EXPECT_NEAR(words[4].end, 2.0 + 1.0 / 3, 1e-12);
    EXPECT_NEAR(words[6].start, 2.0 + 2.0 / 3, 1e-12);
    EXPECT_DOUBLE_EQ(words[6].end, 3.0);
    EXPECT_DOUBLE_EQ(words[5].confidence, 0.5);
    EXPECT_NE(words[0].id, words[2].id);

    EXPECT_EQ(WhisperTranscriber::languageOf("ru-RU"), "ru");
    EXPECT_EQ(WhisperTranscriber::languageOf("en"), "en");
    EXPECT_EQ(WhisperTranscriber::languageOf("e"), "e");
}

TEST(ModelDownload, OnlyAVerifiedCompleteFileLandsInPlace) {
    const std::string body = test::tinyWhisperModel(7).substr(0, 3'000'000);
    const std::string sha1 = test::sha1Hex(body);
    LoopbackHttpServer server(body);
    TempDir dir;
    const auto file = dir / "models" / "model.bin";
    auto leftovers = [&] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
            n += e.path() != file && e.path().filename() != "model.bin.sha1";
        return n;
    };

    struct Case {
        const char* name;
        std::string url;
        std::string sha1;
        int64_t cut;
        bool notFound;
        bool ok;
    };
    // A stop requested (the editor is going away): the transfer ends, nothing is left behind.
    {
        std::stop_source stop;
        stop.request_stop();
        const auto stopped = downloadModel({server.url("model.bin"), sha1}, file, {}, stop.get_token());
        EXPECT_TRUE(stopped.has_value());
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_EQ(leftovers(), 0);
    }

    const std::vector<Case> cases = {
        {"bad checksum", server.url("model.bin"), std::string(40, '0'), -1, false, false},
        {"cut mid-way", server.url("model.bin"), sha1, 1'000'000, false, false},
        {"not found", server.url("model.bin"), sha1, -1, true, false},
        {"plain http off this machine", "http://192.0.2.1/model.bin", sha1, -1, false, false},
        {"good", server.url("model.bin"), sha1, -1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.cutAfter(c.cut);
        server.notFound(c.notFound);
        std::vector<double> progress;
        const auto failure = downloadModel({c.url, c.sha1}, file, [&](double f) { progress.push_back(f); });
        EXPECT_EQ(!failure.has_value(), c.ok) << failure.value_or("");
        EXPECT_EQ(isVerifiedModel(file, sha1), c.ok);
        EXPECT_EQ(std::filesystem::exists(file), c.ok) << "nothing unverified is left in place";
        if (std::filesystem::exists(file.parent_path())) {
            EXPECT_EQ(leftovers(), 0) << "the temporary folder is gone";
        }
        for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]);
        if (c.ok) {
            EXPECT_EQ(test::readFile(file), body);
            ASSERT_FALSE(progress.empty());
            EXPECT_EQ(progress.back(), 1.0);
        }
    }
    EXPECT_FALSE(isVerifiedModel(file, std::string(40, '1'))) << "verified against another checksum";
    forgetModel(file);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(isVerifiedModel(file, sha1));
}

// A few seconds of a warbling tone at 16 kHz.
std::filesystem::path audioFile(const TempDir& dir, double seconds) {
    MonoPcm pcm;
    pcm.samples.resize(static_cast<size_t>(seconds * pcm.sampleRate));
    for (size_t i = 0; i < pcm.samples.size(); ++i) {
        const double t = static_cast<double>(i) / pcm.sampleRate;
        pcm.samples[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * (300 + 200 * std::sin(3 * t)) * t));
    }
    const auto file = dir / "microphone.wav";
    writeWav(file, pcm);
    return file;
}

struct Report {
    double fraction;
    std::string text;
};

// The runner is made once per process, so the whole life of the model is one test: a model
// that does not load, the download, the first load and a second run on the loaded runner.
TEST(WhisperTranscriber, DownloadsLoadsOnceAndTranscribesWithTheGeneratedModel) {
    ASSERT_FALSE(WhisperTranscriber::isLoaded());
    TempDir dir;
    const auto audio = audioFile(dir, 6);
    const auto file = dir / "whisper" / "models" / "tiny.bin";

    // A verified file that is no model: the run fails and the file goes, to be fetched again.
    std::filesystem::create_directories(file.parent_path());
    const std::string garbage = "not a model at all";
    std::ofstream(file) << garbage;
    std::ofstream(file.string() + ".sha1") << test::sha1Hex(garbage) << "\n";
    WhisperTranscriber::setModel({file, {"http://127.0.0.1:9/unused", test::sha1Hex(garbage)}});
    std::vector<Report> reports;
    auto record = [&](double f, const std::string& text) { reports.push_back({f, text}); };
    // One thread: the tiny model is all synchronisation with more, and the test machine is busy.
    WhisperTranscriber transcriber;
    transcriber.threads = 1;
    auto failed = transcriber.transcribe(audio, "ru-RU", record);
    ASSERT_TRUE(std::holds_alternative<SpeechError>(failed));
    EXPECT_EQ(std::get<SpeechError>(failed).domain, "whisper.cpp");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].fraction, 0.1);
    EXPECT_EQ(reports[0].text, "Загружаем модель Whisper в память…");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(WhisperTranscriber::isLoaded());

    // Missing: downloaded (0 to 0.3), verified, loaded, decoded.
    const std::string model = test::tinyWhisperModel();
    LoopbackHttpServer server(model);
    WhisperTranscriber::setModel({file, {server.url("tiny.bin"), test::sha1Hex(model)}});
    reports.clear();
    auto first = transcriber.transcribe(audio, "en-US", record);
    ASSERT_TRUE(std::holds_alternative<std::vector<Word>>(first)) << std::get<SpeechError>(first).description;
    EXPECT_TRUE(WhisperTranscriber::isLoaded());
    EXPECT_EQ(server.requests().size(), 1u);
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports.front().fraction, 0);
    EXPECT_EQ(reports.front().text, "Скачиваем модель Whisper (~550 МБ, один раз)…");
    size_t i = 1;
    for (; i < reports.size() && reports[i].text.rfind("Скачиваем модель Whisper… ", 0) == 0; ++i) {
        EXPECT_LE(reports[i].fraction, 0.3);
        EXPECT_GE(reports[i].fraction, reports[i - 1].fraction);
    }
    EXPECT_GT(i, 1u) << "download progress was reported";
    EXPECT_EQ(reports[i - 1].fraction, 0.3);
    EXPECT_EQ(reports[i - 1].text, "Скачиваем модель Whisper… 100%");
    ASSERT_LT(i, reports.size());
    EXPECT_EQ(reports[i].fraction, 0.3) << "no loading report after a download";
    EXPECT_EQ(reports[i].text, "Распознаём речь (Whisper)…");
    for (size_t k = i + 1; k + 1 < reports.size(); ++k) {
        EXPECT_EQ(reports[k].text.rfind("Распознаём речь (Whisper)… ", 0), 0u) << reports[k].text;
        EXPECT_GE(reports[k].fraction, reports[k - 1].fraction);
        EXPECT_LE(reports[k].fraction, 1.0);
    }
    EXPECT_EQ(reports.back().fraction, 1.0);
    EXPECT_EQ(reports.back().text, "Готово");
    const auto& words = std::get<std::vector<Word>>(first);
    EXPECT_FALSE(words.empty()) << "the generated model always says something";
    for (size_t k = 1; k < words.size(); ++k) EXPECT_LE(words[k - 1].start, words[k].start);
    for (const Word& w : words) {
        EXPECT_FALSE(w.text.empty());
        EXPECT_EQ(w.text.find_first_of(" \t"), std::string::npos) << w.text;
        EXPECT_GE(w.start, 0.0);
        EXPECT_LE(w.end, 30.0);
    }
    EXPECT_TRUE(isVerifiedModel(file, test::sha1Hex(model)));

    // Loaded: no download, no loading, straight to recognition.
    reports.clear();
    auto second = transcriber.transcribe(audio, "ru-RU", record);
    ASSERT_TRUE(std::holds_alternative<std::vector<Word>>(second));
    EXPECT_EQ(server.requests().size(), 1u);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().fraction, 0.3);
    EXPECT_EQ(reports.front().text, "Распознаём речь (Whisper)…");
    EXPECT_EQ(reports.back().text, "Готово");

    // Stopped (the editor is going away): the decoding ends with a failure, the runner stays.
    std::stop_source stop;
    stop.request_stop();
    transcriber.stop = stop.get_token();
    reports.clear();
    auto stopped = transcriber.transcribe(audio, "ru-RU", record);
    EXPECT_TRUE(std::holds_alternative<SpeechError>(stopped));
    EXPECT_TRUE(WhisperTranscriber::isLoaded());
    EXPECT_TRUE(reports.empty() || reports.back().text != "Готово");
}

}  // namespace
}  // namespace qev
