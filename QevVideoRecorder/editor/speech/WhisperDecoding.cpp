/*
 * Helpers around whisper.cpp for decoding a recording window by window. forEachWindow reads the
 * track, averages it to mono and hands the decode callback pieces of at most kWindowSeconds with
 * their start time, cutting each where voiceActivityCut finds the quietest frame. segments() turns
 * whisper's results for one piece into segments with per-word timings shifted by that start.
 * setOptions fills the decoding parameters and logOnlyErrors silences whisper's log below error
 * level.
 */
#include "WhisperDecoding.h"

#include "editor/media/SourceTracks.h"

#include <whisper.h>

#include <algorithm>
#include <cstdio>
#include <cmath>

namespace qev::WhisperDecoding {

// The samples handed to whisper are taken at kRate, so it must be whisper's own rate.
static_assert(kRate == WHISPER_SAMPLE_RATE);

void logOnlyErrors() {
    // The callback replaces whisper's global logger, for every context in the process.
    whisper_log_set(
        [](ggml_log_level level, const char* text, void*) {
            if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
        },
        nullptr);
}

void setOptions(whisper_full_params& params, const std::string& language, int threads) {
    params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    if (threads > 0) params.n_threads = threads;
    params.translate = false;
    // Only the pointer is kept: `language` must outlive every use of these parameters.
    params.language = language.c_str();
    params.detect_language = false;
    // Each window is decoded without the text of the one before.
    params.no_context = true;
    params.initial_prompt = nullptr;
    params.prompt_tokens = nullptr;
    params.prompt_n_tokens = 0;
    params.temperature = 0;
    params.temperature_inc = 0.2f;  // 0, 0.2 … 1.0: five fallbacks
    params.greedy.best_of = 5;
    params.no_timestamps = false;
    params.token_timestamps = true;
    params.max_initial_ts = 0;  // no limit on the first timestamp
    params.suppress_blank = false;
    params.entropy_thold = 2.4f;
    params.logprob_thold = -1.0f;
    params.no_speech_thold = 0.6f;
    params.offset_ms = 0;  // no clipping: the whole window
    params.duration_ms = 0;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_special = false;
    params.print_timestamps = false;
}

size_t voiceActivityCut(const std::vector<float>& mono) {
    const auto window = static_cast<size_t>(kWindowSeconds * kRate);
    // Audio that fits in one window is taken whole.
    if (mono.size() <= window) return mono.size();
    const auto frame = static_cast<size_t>(kFrameSeconds * kRate);
    const auto from = static_cast<size_t>(kSearchFromSeconds * kRate);
    size_t best = window;
    double quietest = INFINITY;
    // Frames are scanned from kSearchFromSeconds up to the window's end, and the cut falls in the
    // middle of the lowest-energy frame, the earliest one on ties. If no frame fits in that span
    // the cut is at the full window.
    for (size_t at = from; at + frame <= window; at += frame) {
        double energy = 0;
        for (size_t i = at; i < at + frame; ++i) energy += double(mono[i]) * double(mono[i]);
        if (energy < quietest) {
            quietest = energy;
            best = at + frame / 2;
        }
    }
    return best;
}

std::optional<std::string> forEachWindow(AudioTrackReader& reader,
                                         const std::function<bool(const std::vector<float>&, double)>& decode) {
    const int channels = std::max(1, reader.channels());
    // One window and the moment before the cut: a window ends at most 30 s in.
    const auto window = static_cast<size_t>(kWindowSeconds * kRate);
    // Reading one frame past the window means a piece longer than a window always goes through
    // voiceActivityCut, which never cuts past the window.
    const auto limit = window + static_cast<size_t>(kFrameSeconds * kRate);
    std::vector<float> pending, block(static_cast<size_t>(kRate) * static_cast<size_t>(channels));
    pending.reserve(limit);
    int64_t pendingStart = 0, readAt = 0;
    bool ended = false;
    std::string error;
    for (;;) {
        while (!ended && pending.size() < limit) {
            // At most one second is read per call, and never past the limit.
            const auto count = static_cast<int64_t>(std::min<size_t>(kRate, limit - pending.size()));
            if (!reader.read(readAt, count, block.data(), &error)) return error;
            int64_t got = count;
            // When the reader knows its end and it falls inside this read, only the samples before
            // it are kept and reading stops.
            if (auto end = reader.endSample(); end && *end <= readAt + count) {
                got = std::clamp<int64_t>(*end - readAt, 0, count);
                ended = true;
            }
            for (int64_t i = 0; i < got; ++i) {
                float sum = 0;
                for (int c = 0; c < channels; ++c) sum += block[static_cast<size_t>(i * channels + c)];
                pending.push_back(sum / static_cast<float>(channels));
            }
            readAt += got;
        }
        if (pending.empty()) return std::nullopt;
        // The last piece is taken whole once it fits in a window; otherwise the rest after the cut
        // stays pending and is topped up before the next cut.
        const size_t cut = ended && pending.size() <= window ? pending.size() : voiceActivityCut(pending);
        const std::vector<float> piece(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(cut));
        // A false from decode ends the walk without an error. The start time is the piece's first
        // sample over kRate: at 16000 Hz, sample 480000 starts at 30 s.
        if (!decode(piece, static_cast<double>(pendingStart) / kRate)) return std::nullopt;
        pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(cut));
        pendingStart += static_cast<int64_t>(cut);
        if (ended && pending.empty()) return std::nullopt;
    }
}

std::vector<WhisperTranscriber::Segment> segments(whisper_context* runner, double offset, int firstSegment) {
    using Segment = WhisperTranscriber::Segment;
    using WordTiming = WhisperTranscriber::WordTiming;
    std::vector<Segment> out;
    const int eot = whisper_token_eot(runner);
    // whisper reports times in hundredths of a second: 250 with offset 30 gives 32.5.
    const auto seconds = [offset](int64_t centiseconds) {
        return static_cast<float>(offset + static_cast<double>(centiseconds) / 100.0);
    };
    // Segments before firstSegment are left out.
    for (int i = firstSegment; i < whisper_full_n_segments(runner); ++i) {
        Segment segment;
        segment.start = seconds(whisper_full_get_segment_t0(runner, i));
        segment.end = seconds(whisper_full_get_segment_t1(runner, i));
        segment.text = whisper_full_get_segment_text(runner, i);
        // Tokens that begin with a blank begin a word; the others continue the word before.
        std::vector<WordTiming> timings;
        std::vector<int> tokensInWord;
        for (int j = 0; j < whisper_full_n_tokens(runner, i); ++j) {
            // Token ids from end-of-text upward are whisper's special tokens, timestamps among
            // them, and are left out of the words.
            if (whisper_full_get_token_id(runner, i, j) >= eot) continue;
            const whisper_token_data data = whisper_full_get_token_data(runner, i, j);
            const std::string text = whisper_full_get_token_text(runner, i, j);
            // The first kept token of a segment always starts a word, even without a leading
            // blank.
            if (timings.empty() || (!text.empty() && text.front() == ' ')) {
                timings.push_back({text, seconds(data.t0), seconds(data.t1), data.p});
                tokensInWord.push_back(1);
                continue;
            }
            WordTiming& word = timings.back();
            word.text += text;
            word.end = seconds(data.t1);
            const int n = ++tokensInWord.back();
            // The probability is the running mean of the word's tokens: 0.9 then 0.5 gives 0.9 +
            // (0.5 - 0.9) / 2 = 0.7.
            word.probability += (data.p - word.probability) / static_cast<float>(n);
        }
        segment.words = std::move(timings);
        out.push_back(std::move(segment));
    }
    return out;
}

}  // namespace qev::WhisperDecoding
