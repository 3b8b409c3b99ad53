#pragma once

#include "EditComposition.h"
#include "SourceTracks.h"

#include <cstdint>
#include <memory>
#include <string>

struct AVFrame;

namespace qev {

// Reads the pictures of an edit composition by edited time, for playing it forward. Crossing a
// cut, one source reader would have to seek and decode from the key frame before the next
// span while the picture waits; this one keeps a second reader that prepareNextSpan() moves to
// the start of the next span, decoding its first frame, in time the caller has to spare while
// the current span plays. Reading on into that span then takes the prepared reader, so a cut
// costs no more than a frame. Any other jump still seeks. Not thread-safe: one thread.
class EditedVideoReader {
public:
    static std::unique_ptr<EditedVideoReader> open(const EditComposition& composition, std::string* error);

    // The source frame on screen at edited second `edited` (see VideoTrackReader::frameAt).
    const AVFrame* frameAt(double edited, std::string* error);
    // Prepares the span after the one read last; false when there was nothing to do (no next
    // span, already prepared, or a failure, which leaves the crossing to a seek).
    bool prepareNextSpan(std::string* error);

    // Counts since opening: frames decoded within frameAt() and within prepareNextSpan(), and
    // spans entered through a prepared reader or without one.
    int64_t framesDecodedReading() const { return decodedReading_; }
    int64_t framesDecodedAhead() const { return decodedAhead_; }
    int preparedCrossings() const { return preparedCrossings_; }
    int unpreparedCrossings() const { return unpreparedCrossings_; }

private:
    EditedVideoReader() = default;
    // The span edited second `edited` lies in (the last one past the end); -1 without spans.
    int spanAt(double edited) const;

    EditComposition composition_;
    std::unique_ptr<VideoTrackReader> reader_;
    std::unique_ptr<VideoTrackReader> spare_;
    int span_ = -1;          // of the frame read last
    int preparedSpan_ = -1;  // the span spare_ stands at the start of
    int64_t decodedReading_ = 0;
    int64_t decodedAhead_ = 0;
    int preparedCrossings_ = 0;
    int unpreparedCrossings_ = 0;
};

}  // namespace qev
