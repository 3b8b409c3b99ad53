// Transcription speed on real English speech: the jfk sample that ships with whisper.cpp
// (public domain), repeated to about a minute, through the system recogniser (PocketSphinx, one
// thread) and through the speech-model runner on the generated tiny model.
#include "editor/media/SourceTracks.h"
#include "editor/speech/Transcriber.h"
#include "editor/speech/WavFile.h"
#include "editor/speech/WhisperTranscriber.h"
#include "editor/speech/TinyWhisperModel.h"

#include <QUuid>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

using namespace qev;

int main() {
    const std::filesystem::path sample = QEV_SPEECH_SAMPLE;
    std::string error;
    auto reader = AudioTrackReader::open(sample, 0, 16000, &error);
    auto info = readSourceInfo(sample, &error);
    if (!reader || !info) {
        std::fprintf(stderr, "cannot read %s: %s\n", sample.c_str(), error.c_str());
        return 1;
    }
    // Frames per channel come from the duration at 16 kHz, so an 11 s sample gives 176,000 frames,
    // and the buffer holds that many floats for each channel, interleaved.
    const auto frames = static_cast<int64_t>(info->duration * 16000);
    std::vector<float> decoded(static_cast<size_t>(frames * reader->channels()));
    if (!reader->read(0, frames, decoded.data(), &error)) {
        std::fprintf(stderr, "cannot decode: %s\n", error.c_str());
        return 1;
    }
    MonoPcm pcm;
    // Each pass appends the whole sample, so the length ends as a multiple of it at 60 s (960,000
    // samples) or more: an 11 s sample takes six passes and gives 66 s.
    while (pcm.samples.size() < 60u * 16000u)
        for (int64_t i = 0; i < frames; ++i)
            pcm.samples.push_back(static_cast<int16_t>(decoded[static_cast<size_t>(i * reader->channels())] * 32767));
    const double audioSeconds = static_cast<double>(pcm.samples.size()) / 16000;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("qev-bench-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
    std::filesystem::create_directories(dir);
    const auto wav = dir / "speech.wav";
    writeWav(wav, pcm);

    // Returns the wall-clock seconds elapsed on the steady clock since the given time point.
    auto seconds = [](auto since) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    };

    Transcriber sphinx;
    auto started = std::chrono::steady_clock::now();
    auto result = sphinx.transcribe(wav, "en-US", {});
    const double sphinxSeconds = seconds(started);
    // The result holds either the recognised words or a SpeechError whose description is printed.
    if (!std::holds_alternative<std::vector<Word>>(result)) {
        std::fprintf(stderr, "pocketsphinx failed: %s\n", std::get<SpeechError>(result).description.c_str());
        return 1;
    }
    const auto& words = std::get<std::vector<Word>>(result);
    std::printf("pocketsphinx: %zu words in %.2f s; the first ones:", words.size(), sphinxSeconds);
    // At most the first 24 words are printed, each with its start time.
    for (size_t i = 0; i < words.size() && i < 24; ++i) std::printf(" %s[%.1f]", words[i].text.c_str(), words[i].start);
    std::printf("\n");

    const std::string model = test::tinyWhisperModel();
    const auto modelFile = dir / "tiny.bin";
    std::ofstream(modelFile, std::ios::binary) << model;
    // The sidecar holds the SHA-1 of the model bytes, the same hash given to setModel next, so the
    // file and the registered model agree.
    std::ofstream(modelFile.string() + ".sha1") << test::sha1Hex(model) << "\n";
    WhisperTranscriber::setModel({modelFile, {"https://127.0.0.1/unused", test::sha1Hex(model)}});
    // One thread, like the system recogniser: the tiny model is too small to share out.
    WhisperTranscriber whisper;
    whisper.threads = 1;
    whisper.transcribe(wav, "en-US", {});  // loading is not what is measured
    started = std::chrono::steady_clock::now();
    auto tiny = whisper.transcribe(wav, "en-US", {});
    const double whisperSeconds = seconds(started);
    // The directory is removed before the whisper result is checked, so a whisper failure leaves
    // no files behind.
    std::filesystem::remove_all(dir);
    if (!std::holds_alternative<std::vector<Word>>(tiny)) {
        std::fprintf(stderr, "whisper failed: %s\n", std::get<SpeechError>(tiny).description.c_str());
        return 1;
    }
    std::printf("whisper.cpp (generated tiny model): %.2f s\n", whisperSeconds);
    // The realtime factor is audio seconds over wall seconds: 66 s of audio transcribed in 3 s
    // prints 22.00.
    std::printf("transcribe: audio_s=%.1f sphinx_realtime_x=%.2f whisper_tiny_realtime_x=%.2f cores=%u\n", audioSeconds,
                audioSeconds / sphinxSeconds, audioSeconds / whisperSeconds, std::thread::hardware_concurrency());
    return 0;
}
