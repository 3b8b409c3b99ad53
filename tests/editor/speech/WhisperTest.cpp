#include "TinyWhisperModel.h"
#include "editor/core/EditSession.h"
#include "editor/core/EngineLanguages.h"
#include "editor/speech/ModelDownload.h"
#include "editor/speech/Transcriber.h"
#include "editor/speech/WavFile.h"
#include "editor/speech/PocketSphinxRecognizer.h"
#include "editor/speech/SpeechEngines.h"
#include "editor/speech/WhisperDecoding.h"
#include "editor/speech/WhisperRecognizer.h"
#include "editor/speech/WhisperTranscriber.h"
#include "editor/media/SourceTracks.h"
#include "support/LoopbackHttpServer.h"
#include "support/NetLogLines.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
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

// Whether a text shown to the user has words of the transfer library's English in it (the
// model's name aside).
bool hasLatinLetters(std::string text) {
    for (size_t at; (at = text.find("Whisper")) != std::string::npos;) text.erase(at, 7);
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// An address on this machine where nothing listens.
std::string refusingUrl() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/model.bin";
}

bool logged(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

TEST(ModelDownload, FailuresAreToldInRussianWithTheDetailInTheLog) {
    test::NetLogFolder log;
    const std::string body = test::tinyWhisperModel(5).substr(0, 400'000);
    const std::string sha1 = test::sha1Hex(body);
    LoopbackHttpServer server(body);
    TempDir dir;
    const auto file = dir / "models" / "model.bin";
    struct Case {
        const char* name;
        std::string url;
        std::string sha1;
        int64_t cut;
        bool notFound;
        const char* text;
        const char* logged;
    };
    const Case cases[] = {
        {"nobody listens", refusingUrl(), sha1, -1, false, "Не удалось скачать модель: нет связи с сервером",
         "Couldn't connect to server"},
        {"not found", server.url("model.bin"), sha1, -1, true, "Не удалось скачать модель: сервер ответил ошибкой 404",
         "HTTP 404"},
        {"cut mid-way", server.url("model.bin"), sha1, 100'000, false, "Не удалось скачать модель: связь прервалась",
         "partial file"},
        {"bad checksum", server.url("model.bin"), std::string(40, '0'), -1, false,
         "Скачанная модель Whisper повреждена (контрольная сумма не сходится)", "expected 0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.cutAfter(c.cut);
        server.notFound(c.notFound);
        const auto failure = downloadModel({c.url, c.sha1}, file, {});
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(*failure, c.text);
        EXPECT_FALSE(hasLatinLetters(*failure)) << *failure;
        EXPECT_TRUE(logged(log.texts(), c.logged)) << "the technical text is in net.log";
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

TEST(ModelDownload, AStopOrASilentServerEndsTheTransferWhileBytesTrickle) {
    test::NetLogFolder log;
    const std::string body = test::tinyWhisperModel(6).substr(0, 2'000'000);
    const std::string sha1 = test::sha1Hex(body);
    LoopbackHttpServer server(body);
    TempDir dir;
    const auto file = dir / "models" / "model.bin";
    // The limit only catches a hang: a byte every 100 ms would hold the transfer for a minute
    // (curl's own limit for a crawling one), and the silent server for ever.
    auto finished = [&](std::future<std::optional<std::string>>& download) {
        if (download.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return true;
        server.release();
        return false;
    };

    // 1 KB, then a byte every 100 ms: the stop ends the transfer under way.
    server.trickleAfter(1024, std::chrono::milliseconds(100));
    std::stop_source stop;
    // Reported on the download's thread.
    std::atomic<int> reports = 0;
    auto stopped = std::async(std::launch::async, [&] {
        return downloadModel(
            {server.url("model.bin"), sha1}, file, [&](double) { ++reports; }, stop.get_token());
    });
    // Stopped once the trickle has begun and the download has said how far it is (its thread
    // may come to that only after the trickle began, on a busy machine).
    ASSERT_TRUE(test::waitUntil([&] { return server.trickled() >= 1 && reports > 0; }, std::chrono::seconds(30)));
    stop.request_stop();
    ASSERT_TRUE(finished(stopped));
    EXPECT_EQ(stopped.get(), std::optional<std::string>("Скачивание модели остановлено"));
    EXPECT_TRUE(test::waitUntil([&] { return server.closedByClient() == 1; })) << "the connection is closed";
    EXPECT_FALSE(std::filesystem::exists(file));

    // 1 KB, then nothing: the transfer ends when nothing came for the stall limit (30 s in the
    // program, 1 s here).
    EXPECT_EQ(kModelStallLimit, std::chrono::seconds(30));
    server.trickleAfter(1024, std::chrono::milliseconds(0));
    auto silent = std::async(std::launch::async, [&] {
        return downloadModel({server.url("model.bin"), sha1}, file, {}, {}, std::chrono::seconds(1));
    });
    ASSERT_TRUE(finished(silent));
    EXPECT_EQ(silent.get(), std::optional<std::string>("Не удалось скачать модель: сервер не отвечает"));
    EXPECT_TRUE(logged(log.texts(), "received nothing for 1000 ms"));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(server.trickled(), 2);
}

TEST(ModelDownload, AModelIsCheckedByItsOwnBytesNotByItsSideFile) {
    const std::string body = test::tinyWhisperModel(8).substr(0, 300'000);
    const std::string sha1 = test::sha1Hex(body);
    LoopbackHttpServer server(body);
    TempDir dir;
    const auto file = dir / "models" / "model.bin";
    ASSERT_EQ(downloadModel({server.url("model.bin"), sha1}, file, {}), std::nullopt);
    ASSERT_TRUE(isVerifiedModel(file, sha1));
    // No checksum file beside it: nothing reads one. One that earlier versions left is ignored.
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".sha1"));
    const std::string side = sha1 + "\n";
    test::writeFile(file.string() + ".sha1", side);

    // One byte flipped in place: same size, the side file untouched. Modification times can be
    // as coarse as a clock tick, so the change is dated a moment later, as a real one would be.
    auto rewrite = [&](const std::string& bytes) {
        const auto before = std::filesystem::last_write_time(file);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        std::filesystem::last_write_time(file, before + std::chrono::seconds(2));
    };
    std::string damaged = body;
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x10);
    rewrite(damaged);
    EXPECT_EQ(test::readFile(file.string() + ".sha1"), side);
    EXPECT_FALSE(isVerifiedModel(file, sha1));
    EXPECT_EQ(checkModel(file, sha1), ModelOnDisk::damaged);
    // Mended: good again.
    rewrite(body);
    EXPECT_TRUE(isVerifiedModel(file, sha1));
    EXPECT_EQ(checkModel(file, sha1), ModelOnDisk::verified);
    EXPECT_EQ(checkModel(dir / "models" / "other.bin", sha1), ModelOnDisk::missing);
    // A right side file beside a file that is not the model at all.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "short";
    EXPECT_FALSE(isVerifiedModel(file, sha1));
}

// The window asks which engine serves English with what is known, never reading the model; the
// check before a run reads it once and makes the answer known. One check of a file at a time.
TEST(ModelDownload, TheWindowsQuestionNeverReadsTheModel) {
    TempDir dir;
    const auto modelFile = dir / "whisper" / "models" / "base.bin";
    const std::string model = test::tinyWhisperModel(5);
    std::string damaged = model;
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x01);
    test::writeFile(modelFile, damaged);
    WhisperRecognizer::setModel({modelFile, {"http://127.0.0.1:9/unused", test::sha1Hex(model)}});
    const bool sphinx = std::filesystem::exists(pocketSphinxModelDir() / "en-us.lm.bin");
    ASSERT_TRUE(sphinx) << "tools/install-deps installs pocketsphinx-en-us";

    // The answer the window gets, as the application installs it.
    EditSession session(dir / "recordings");
    installEditJobs(session);

    const std::uint64_t hashed = modelFilesHashed();
    // Not checked yet: a model on disk counts as good, and nothing is read to say so.
    EXPECT_FALSE(WhisperRecognizer::knownHasModel().has_value());
    EXPECT_FALSE(fastEngineRunsPocketSphinx("en-US"));
    EXPECT_EQ(modelFilesHashed(), hashed);

    // The check before a run (on a thread of its own, as the session's job runs it), twice at once:
    // the file is read once.
    auto check = [] { return systemRecognizerIsPocketSphinx("en-US"); };
    auto first = std::async(std::launch::async, check);
    auto second = std::async(std::launch::async, check);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(modelFilesHashed(), hashed + 1);

    // Now the window knows, still without reading.
    EXPECT_EQ(WhisperRecognizer::knownHasModel(), std::optional<bool>(false));
    EXPECT_TRUE(fastEngineRunsPocketSphinx("en-US"));
    EXPECT_FALSE(fastEngineRunsPocketSphinx("ru-RU"));
    EXPECT_EQ(modelFilesHashed(), hashed + 1);

    // Without the file the answer is known at once.
    std::filesystem::remove(modelFile);
    EXPECT_EQ(WhisperRecognizer::knownHasModel(), std::optional<bool>(false));
    EXPECT_TRUE(fastEngineRunsPocketSphinx("en-US"));

    // A downloaded model is known good without a read.
    LoopbackHttpServer server(model);
    WhisperRecognizer::setModel({modelFile, {server.url("base.bin"), test::sha1Hex(model)}});
    ASSERT_EQ(downloadModel(WhisperRecognizer::model().source, modelFile, {}), std::nullopt);
    EXPECT_EQ(WhisperRecognizer::knownHasModel(), std::optional<bool>(true));
    EXPECT_FALSE(fastEngineRunsPocketSphinx("en-US"));
    EXPECT_TRUE(WhisperRecognizer::hasModel());
    EXPECT_EQ(modelFilesHashed(), hashed + 1);
    EXPECT_FALSE(std::filesystem::exists(modelFile.string() + ".sha1"));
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

    // A damaged file beside an intact side file: refused, said so, and fetched again; the
    // server has nothing here, so the run fails with the download's text and nothing loads.
    {
        const std::string good = test::tinyWhisperModel();
        std::string damaged = good;
        damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x01);
        test::writeFile(file, damaged);
        test::writeFile(file.string() + ".sha1", test::sha1Hex(good) + "\n");
        LoopbackHttpServer empty(good);
        empty.notFound(true);
        WhisperTranscriber::setModel({file, {empty.url("tiny.bin"), test::sha1Hex(good)}});
        reports.clear();
        auto refused = transcriber.transcribe(audio, "ru-RU", record);
        ASSERT_TRUE(std::holds_alternative<SpeechError>(refused));
        EXPECT_EQ(std::get<SpeechError>(refused).description, "Не удалось скачать модель: сервер ответил ошибкой 404");
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports[0].fraction, 0);
        EXPECT_EQ(reports[0].text, "Модель Whisper повреждена, скачиваем заново…");
        EXPECT_EQ(empty.requests().size(), 1u);
        EXPECT_FALSE(WhisperTranscriber::isLoaded());
        forgetModel(file);
    }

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

// `pcm` as FLAC written the way a pipe takes it: the stream header cannot be completed
// afterwards, so the file does not say how long it is.
void writeStreamedFlac(const std::filesystem::path& file, const MonoPcm& pcm) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_TRUE(out);
    constexpr int kBuffer = 4096;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kBuffer));
    AVIOContext* io = avio_alloc_context(
        buffer, kBuffer, 1, out, nullptr,
        [](void* opaque, uint8_t* data, int size) {
            return int(std::fwrite(data, 1, size_t(size), static_cast<std::FILE*>(opaque)));
        },
        nullptr);
    io->seekable = 0;
    AVFormatContext* format = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&format, nullptr, "flac", nullptr), 0);
    format->pb = io;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_FLAC);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->sample_rate = pcm.sampleRate;
    c->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&c->ch_layout, 1);
    c->time_base = AVRational{1, pcm.sampleRate};
    ASSERT_GE(avcodec_open2(c, codec, nullptr), 0);
    AVStream* stream = avformat_new_stream(format, nullptr);
    avcodec_parameters_from_context(stream->codecpar, c);
    stream->time_base = c->time_base;
    ASSERT_GE(avformat_write_header(format, nullptr), 0);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_packet(c, packet) >= 0) {
            av_packet_rescale_ts(packet, c->time_base, stream->time_base);
            packet->stream_index = 0;
            av_interleaved_write_frame(format, packet);
        }
    };
    for (size_t at = 0; at < pcm.samples.size(); at += size_t(c->frame_size)) {
        const int n = int(std::min(pcm.samples.size() - at, size_t(c->frame_size)));
        frame->nb_samples = n;
        frame->format = c->sample_fmt;
        av_channel_layout_copy(&frame->ch_layout, &c->ch_layout);
        av_frame_get_buffer(frame, 0);
        std::memcpy(frame->data[0], pcm.samples.data() + at, size_t(n) * 2);
        frame->pts = int64_t(at);
        avcodec_send_frame(c, frame);
        av_frame_unref(frame);
        drain();
    }
    avcodec_send_frame(c, nullptr);
    drain();
    av_write_trailer(format);
    avio_flush(io);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&c);
    avformat_free_context(format);
    av_freep(&io->buffer);
    avio_context_free(&io);
    std::fclose(out);
}

TEST(WhisperDecoding, WindowsEndAtTheQuietestMomentOfTheirLastThird) {
    struct Case {
        const char* name;
        double seconds;
        double quietFrom, quietTo;  // a pause in the tone; none when equal
        double cutFrom, cutTo;      // where the cut must fall
    };
    const Case cases[] = {
        {"short enough for one window", 12, 0, 0, 12, 12},
        {"exactly one window", 30, 0, 0, 30, 30},
        {"a pause at 24 s", 40, 24.0, 24.4, 24.0, 24.4},
        {"a pause at 29.6 s", 40, 29.6, 29.9, 29.6, 29.9},
        {"a pause before 20 s is too early", 40, 12.0, 13.0, 20.0, 30.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> mono(size_t(c.seconds * WhisperDecoding::kRate));
        for (size_t i = 0; i < mono.size(); ++i) {
            const double t = double(i) / WhisperDecoding::kRate;
            const bool quiet = t >= c.quietFrom && t < c.quietTo;
            mono[i] = quiet ? 0.0f : float(0.3 * std::sin(2 * M_PI * 220 * t) * (1 + 0.5 * std::sin(5 * t)));
        }
        const double cut = double(WhisperDecoding::voiceActivityCut(mono)) / WhisperDecoding::kRate;
        EXPECT_GE(cut, c.cutFrom);
        EXPECT_LE(cut, c.cutTo);
    }
}

// Recognises every chunk as one word.
class OneWordRecognizer : public SpeechRecognizer {
public:
    bool isAvailable() const override { return true; }
    bool supportsOnDeviceRecognition() const override { return true; }
    void recognize(const std::filesystem::path&, bool, const RecognitionControl&, Handler handler) override {
        RecognitionResult result;
        result.segments = {{"слово", 0.1, 0.3, 0.9f}};
        result.isFinal = true;
        handler(&result, nullptr);
    }
};

TEST(Transcriber, FailsRatherThanHearNothingWhenTheLengthCannotBeRead) {
    TempDir dir;
    MonoPcm pcm;
    pcm.samples.assign(size_t(3 * pcm.sampleRate), 1000);
    writeStreamedFlac(dir / "streamed.flac", pcm);
    ASSERT_FALSE(writeWav(dir / "plain.wav", pcm).has_value());
    Transcriber transcriber([](const std::string&) { return std::make_shared<OneWordRecognizer>(); });
    const auto plain = transcriber.transcribe(dir / "plain.wav", "ru-RU", {});
    ASSERT_TRUE(std::holds_alternative<std::vector<Word>>(plain));
    EXPECT_EQ(std::get<std::vector<Word>>(plain).size(), 1u);
    const auto streamed = transcriber.transcribe(dir / "streamed.flac", "ru-RU", {});
    ASSERT_TRUE(std::holds_alternative<SpeechError>(streamed));
    EXPECT_EQ(std::get<SpeechError>(streamed).description, "Не удалось узнать длительность записи");
}

// Runs after the test above has loaded the runner; on its own it loads the model from disk.
TEST(WhisperTranscriber, DecodesToTheEndOfAStreamWhoseLengthIsUnknown) {
    TempDir dir;
    const std::string model = test::tinyWhisperModel();
    const auto modelFile = dir / "whisper" / "models" / "tiny.bin";
    std::filesystem::create_directories(modelFile.parent_path());
    std::ofstream(modelFile, std::ios::binary) << model;
    std::ofstream(modelFile.string() + ".sha1") << test::sha1Hex(model) << "\n";
    WhisperTranscriber::setModel({modelFile, {"http://127.0.0.1:9/unused", test::sha1Hex(model)}});

    // 70 s of tone with pauses: three windows.
    MonoPcm pcm;
    pcm.samples.resize(size_t(70 * pcm.sampleRate));
    for (size_t i = 0; i < pcm.samples.size(); ++i) {
        const double t = double(i) / pcm.sampleRate;
        const bool pause = std::fmod(t, 9.0) > 8.4;
        pcm.samples[i] = pause ? 0 : int16_t(6000 * std::sin(2 * M_PI * (300 + 200 * std::sin(3 * t)) * t));
    }
    const auto audio = dir / "streamed.flac";
    writeStreamedFlac(audio, pcm);
    std::string error;
    const auto info = readSourceInfo(audio, &error);
    ASSERT_TRUE(info) << error;
    ASSERT_EQ(info->duration, 0.0) << "the container gives no length";

    std::vector<Report> reports;
    WhisperTranscriber transcriber;
    transcriber.threads = 1;
    auto result = transcriber.transcribe(audio, "ru-RU", [&](double f, const std::string& text) {
        reports.push_back({f, text});
    });
    ASSERT_TRUE(std::holds_alternative<std::vector<Word>>(result)) << std::get<SpeechError>(result).description;
    const auto& words = std::get<std::vector<Word>>(result);
    ASSERT_FALSE(words.empty());
    // Every window was decoded, the last one to the stream's end.
    EXPECT_GT(words.back().start, 40.0);
    EXPECT_LE(words.back().end, 70.5);
    for (size_t k = 1; k < words.size(); ++k) EXPECT_LE(words[k - 1].start, words[k].start);
    // Without a length there is no decoding progress, only its start and the end.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().text, "Готово");
    for (const auto& r : reports) EXPECT_EQ(r.text.find("Распознаём речь (Whisper)… "), std::string::npos) << r.text;
}

// The fast engine for the project's language: whisper.cpp with the small model, fetched once
// from (here) a loopback server and verified, chunk by chunk through the system transcriber.
TEST(WhisperRecognizer, TheFastEngineTranscribesRussianChunkByChunk) {
    TempDir dir;
    const auto modelFile = dir / "whisper" / "models" / "base.bin";
    const std::string model = test::tinyWhisperModel(3);
    LoopbackHttpServer server(model);
    // One thread: the tiny model is all synchronisation with more, and the test machine is busy.
    WhisperRecognizer::setThreads(1);

    // A verified file that is no model: the chunk fails with the loading error, the run with it.
    std::filesystem::create_directories(modelFile.parent_path());
    const std::string garbage = "not a model either";
    std::ofstream(modelFile) << garbage;
    std::ofstream(modelFile.string() + ".sha1") << test::sha1Hex(garbage) << "\n";
    WhisperRecognizer::setModel({modelFile, {server.url("base.bin"), test::sha1Hex(garbage)}});
    const auto audio = audioFile(dir, 45);
    {
        Transcriber transcriber;
        const auto failed = transcriber.transcribe(audio, "ru-RU", {});
        ASSERT_TRUE(std::holds_alternative<SpeechError>(failed));
        EXPECT_EQ(std::get<SpeechError>(failed).description, "Не удалось загрузить модель распознавания");
        const auto log = Transcriber::lastLog();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[1],
                  "chunk-0.m4a: ошибка whisper.cpp 2 — Не удалось загрузить модель распознавания; "
                  "частичных слов: 0");
        EXPECT_FALSE(std::filesystem::exists(modelFile)) << "to be fetched afresh";
        EXPECT_EQ(server.requests().size(), 0u);
    }

    // Which recogniser serves which language while the model is not on this machine.
    WhisperRecognizer::setModel({modelFile, {server.url("base.bin"), test::sha1Hex(model)}});
    ASSERT_FALSE(WhisperRecognizer::hasModel());
    struct Choice {
        const char* locale;
        const char* whisperLanguage;  // null: not the speech model
        bool any;
    };
    const bool sphinx = std::filesystem::exists(pocketSphinxModelDir() / "en-us.lm.bin");
    for (const Choice c : {Choice{"ru-RU", "ru", true}, Choice{"de-DE", "de", true}, Choice{"en-US", nullptr, sphinx},
                           Choice{"xx-YY", nullptr, false}, Choice{"", nullptr, false}}) {
        SCOPED_TRACE(c.locale);
        const auto recognizer = makeSystemRecognizer(c.locale);
        EXPECT_EQ(recognizer != nullptr, c.any);
        auto* whisper = dynamic_cast<WhisperRecognizer*>(recognizer.get());
        EXPECT_EQ(whisper != nullptr, c.whisperLanguage != nullptr);
        // What the window names as the engine that will run.
        EXPECT_EQ(systemRecognizerIsPocketSphinx(c.locale), recognizer && !whisper);
        if (whisper) {
            EXPECT_EQ(whisper->language(), c.whisperLanguage);
        }
        EXPECT_EQ(systemRecognizerKnowsLanguage(c.locale), std::string(c.locale) != "xx-YY" && *c.locale);
    }

    // Russian: the model is fetched once, then each 20 s chunk is recognised on its own.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        Transcriber transcriber;
        std::vector<double> progress;
        const auto result = transcriber.transcribe(audio, "ru-RU", [&](double p) { progress.push_back(p); });
        ASSERT_TRUE(std::holds_alternative<std::vector<Word>>(result)) << std::get<SpeechError>(result).description;
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(progress, (std::vector<double>{20.0 / 45, 40.0 / 45, 1.0}));
        const auto log = Transcriber::lastLog();
        ASSERT_EQ(log.size(), 4u);
        EXPECT_EQ(log[0], "распознаватель ru-RU, офлайн: true, куски по 20 с, файл microphone.wav");
        for (int i = 0; i < 3; ++i) {
            const std::string prefix = "chunk-" + std::to_string(i) + ".m4a: final, ";
            EXPECT_EQ(log[size_t(i) + 1].rfind(prefix, 0), 0u) << log[size_t(i) + 1];
        }
        const auto& words = std::get<std::vector<Word>>(result);
        EXPECT_FALSE(words.empty()) << "the generated model always says something";
        for (const Word& w : words) {
            EXPECT_GE(w.start, 0.0);
            EXPECT_LE(w.end, 45.5);
        }
    }
    EXPECT_TRUE(WhisperRecognizer::hasModel());
    // With the model here, English is the speech model's too.
    EXPECT_NE(dynamic_cast<WhisperRecognizer*>(makeSystemRecognizer("en-US").get()), nullptr);
    EXPECT_FALSE(systemRecognizerIsPocketSphinx("en-US"));

    // One chunk: the words of each decoded segment as a partial result, then the final one.
    MonoPcm pcm;
    pcm.samples.resize(size_t(20 * pcm.sampleRate));
    for (size_t i = 0; i < pcm.samples.size(); ++i) {
        const double t = double(i) / pcm.sampleRate;
        pcm.samples[i] = int16_t(6000 * std::sin(2 * M_PI * (300 + 200 * std::sin(3 * t)) * t));
    }
    ASSERT_FALSE(writeWav(dir / "chunk.wav", pcm).has_value());
    WhisperRecognizer recognizer("ru");
    std::vector<std::pair<size_t, bool>> calls;  // words, final
    recognizer.recognize(dir / "chunk.wav", true, {}, [&](const RecognitionResult* result, const SpeechError* error) {
        ASSERT_EQ(error, nullptr);
        ASSERT_NE(result, nullptr);
        calls.emplace_back(result->segments.size(), result->isFinal);
    });
    ASSERT_GE(calls.size(), 2u);
    EXPECT_TRUE(calls.back().second);
    for (size_t i = 0; i + 1 < calls.size(); ++i) {
        EXPECT_FALSE(calls[i].second);
        EXPECT_LE(calls[i].first, calls[i + 1].first);
    }
    EXPECT_EQ(calls[calls.size() - 2].first, calls.back().first);
}

// The fast engine's model fetched with the run's stop and status, and checked by its bytes: a
// damaged file beside an intact side file is refused, said so, and fetched again.
TEST(WhisperRecognizer, ADamagedModelIsFetchedAgainWithItsProgressShown) {
    TempDir dir;
    const auto modelFile = dir / "whisper" / "models" / "base.bin";
    const std::string model = test::tinyWhisperModel(4);
    LoopbackHttpServer server(model);
    WhisperRecognizer::setThreads(1);
    std::string damaged = model;
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x01);
    test::writeFile(modelFile, damaged);
    test::writeFile(modelFile.string() + ".sha1", test::sha1Hex(model) + "\n");
    WhisperRecognizer::setModel({modelFile, {server.url("base.bin"), test::sha1Hex(model)}});
    EXPECT_FALSE(WhisperRecognizer::hasModel());

    Transcriber transcriber;
    std::vector<std::optional<std::string>> statuses;
    transcriber.status = [&](const std::optional<std::string>& text) { statuses.push_back(text); };
    const auto result = transcriber.transcribe(audioFile(dir, 5), "ru-RU", {});
    ASSERT_TRUE(std::holds_alternative<std::vector<Word>>(result)) << std::get<SpeechError>(result).description;
    EXPECT_EQ(server.requests().size(), 1u) << "fetched again";
    EXPECT_EQ(test::readFile(modelFile), model);
    EXPECT_TRUE(WhisperRecognizer::hasModel());
    // Said first, then the download's percents, then back to the general text once it is ready.
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses.front(), std::optional<std::string>("Модель распознавания повреждена, скачиваем заново…"));
    for (size_t i = 1; i + 1 < statuses.size(); ++i) {
        ASSERT_TRUE(statuses[i].has_value());
        EXPECT_EQ(statuses[i]->rfind("Скачиваем модель… ", 0), 0u) << *statuses[i];
        EXPECT_TRUE(statuses[i]->ends_with(" %")) << *statuses[i];
    }
    EXPECT_EQ(statuses[statuses.size() - 2], std::optional<std::string>("Скачиваем модель… 100 %"));
    EXPECT_EQ(statuses.back(), std::nullopt);
}

// A stop asked for while the fast engine decodes a file ends the decoding under way: the
// recogniser's abort callback is asked between the model's steps.
TEST(WhisperRecognizer, AStopEndsTheDecodingUnderWay) {
    TempDir dir;
    const auto modelFile = dir / "whisper" / "models" / "base.bin";
    const std::string model = test::tinyWhisperModel(3);
    test::writeFile(modelFile, model);
    WhisperRecognizer::setModel({modelFile, {"http://127.0.0.1:9/unused", test::sha1Hex(model)}});
    WhisperRecognizer::setThreads(1);
    // A minute of tone: the model hears it 30 s at a time, so the first part's words come while
    // the rest is still to decode.
    const auto audio = audioFile(dir, 60);
    WhisperRecognizer recognizer("ru");
    struct Outcome {
        int partials = 0;
        int partialsAfterStop = 0;
        bool final = false;
        std::optional<SpeechError> error;
    };
    for (bool stopping : {false, true}) {
        SCOPED_TRACE(stopping);
        std::stop_source stop;
        Outcome outcome;
        RecognitionControl control;
        control.stop = stop.get_token();
        recognizer.recognize(audio, true, control, [&](const RecognitionResult* result, const SpeechError* error) {
            if (error) outcome.error = *error;
            if (!result) return;
            if (result->isFinal) {
                outcome.final = true;
                return;
            }
            ++outcome.partials;
            if (stop.stop_requested()) ++outcome.partialsAfterStop;
            if (stopping) stop.request_stop();
        });
        if (!stopping) {
            // Without a stop: words of more than one part, then the final result.
            EXPECT_TRUE(outcome.final);
            EXPECT_GE(outcome.partials, 2);
            EXPECT_FALSE(outcome.error.has_value());
            continue;
        }
        EXPECT_FALSE(outcome.final) << "the decoding did not run to its end";
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_EQ(outcome.error->domain, Transcriber::stoppedDomain);
        EXPECT_EQ(outcome.partials, 1);
        EXPECT_EQ(outcome.partialsAfterStop, 0);
    }
}

}  // namespace
}  // namespace qev
