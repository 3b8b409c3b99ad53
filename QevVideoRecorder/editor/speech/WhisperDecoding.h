#pragma once

#include "WhisperTranscriber.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct whisper_context;
struct whisper_full_params;

namespace qev {

class AudioTrackReader;

// What both engines that run whisper.cpp share: the decoding options, the cutting of a stream
// into windows at pauses, and reading the timed words of a decoded window.
namespace WhisperDecoding {

constexpr int kRate = 16000;  // whisper.cpp's sample rate
// The error domain of both engines' failures.
constexpr const char* kDomain = "whisper.cpp";
// The model hears 30 s at a time; a window is cut in its last third, at the quietest moment.
constexpr double kWindowSeconds = 30;
constexpr double kSearchFromSeconds = 20;
constexpr double kFrameSeconds = 0.1;

// The decoding options: transcription (no translation) in `language` (whisper.cpp's code),
// temperature 0 rising by 0.2 on fallback (five fallbacks), the language's tokens given
// (prefilled) rather than detected, timestamps and token timings on, no initial timestamp
// limit, no blank suppression, the compression (entropy) threshold 2.4, the log-probability
// threshold −1.0 and the no-speech threshold 0.6, no prompt and no past text as prompt.
// `threads` 0 leaves whisper.cpp's choice. `language` must outlive the options.
void setOptions(whisper_full_params& params, const std::string& language, int threads);

// Sets whisper.cpp's log to errors only, on the standard error stream: its progress chatter is
// of no use here.
void logOnlyErrors();

// Where to end a window that starts `mono` (16 kHz) when more audio follows: the middle of the
// quietest 0.1 s between 20 s and 30 s (voice-activity chunking: words are not cut in two);
// the whole buffer when it is no longer than a window.
size_t voiceActivityCut(const std::vector<float>& mono);

// Reads the whole first audio track of `reader` (at kRate) window by window, up to the end of
// the stream whatever the container says its length is, and hands each window with its start
// in seconds to `decode`, which returns false to stop. Only one window of samples is held at a
// time. The failure's text when reading fails.
std::optional<std::string> forEachWindow(AudioTrackReader& reader,
                                         const std::function<bool(const std::vector<float>&, double start)>& decode);

// The segments of the runner's last decoding, with word timings (tokens that begin with a
// blank begin a word), their times moved by `offset` seconds.
std::vector<WhisperTranscriber::Segment> segments(whisper_context* runner, double offset, int firstSegment = 0);

}  // namespace WhisperDecoding

}  // namespace qev
