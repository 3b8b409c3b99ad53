#pragma once

#include <string>

namespace qev {

// What the media libraries (FFmpeg and the encoders it drives) say goes to the diagnostic log
// instead of standard error, warnings and errors only: the encoders' statistics at every close
// (some seventy lines each) are dropped. Each message becomes one line "ffmpeg: [name] text",
// its control characters escaped. Installed once, at start.
namespace LibraryLog {
void install();
// The line written for a message of `level` from the component `name` (empty: none); empty
// when the level is below warning.
std::string lineFor(int level, const std::string& name, const std::string& text);
}  // namespace LibraryLog

}  // namespace qev
