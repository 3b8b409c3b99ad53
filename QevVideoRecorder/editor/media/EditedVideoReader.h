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
// span while the picture waits. This one keeps a second reader that a look-ahead thread of its
// own moves to the start of the span after the one read last, decoding its first frames while
// the current span plays; reading on into that span takes the prepared reader, so a cut costs
// no more than a frame. The look-ahead runs at the batch rank, so it never preempts the
// reading, and holds at most that reader's own couple of decoded frames.
//
// Reaching the next span while the look-ahead is still on its way there takes its reader
// over where it stands (it stops between two frames), so no work is done twice. Any other
// jump still seeks, and retargets the look-ahead. frameAt() and cancelLookahead() belong to
// one thread; the counts may be read from any.
class EditedVideoReader {
public:
    static std::unique_ptr<EditedVideoReader> open(const EditComposition& composition, std::string* error);
    ~EditedVideoReader();
    EditedVideoReader(const EditedVideoReader&) = delete;
    EditedVideoReader& operator=(const EditedVideoReader&) = delete;

    // The source frame on screen at edited second `edited` (see VideoTrackReader::frameAt).
    const AVFrame* frameAt(double edited, std::string* error);
    // For a seek: drops what the look-ahead is doing or has prepared; the next frameAt()
    // aims it anew from where the reading lands.
    void cancelLookahead();

    // The span the look-ahead stands ready at the start of; -1 when none.
    int preparedSpan() const;
    // The span edited second `edited` lies in (the last one past the end); -1 without spans.
    int spanAt(double edited) const;

    // Counts since opening: frames decoded within frameAt() and by the look-ahead; spans
    // entered through a prepared reader, through one the look-ahead was still moving (taken
    // over), or by a seek of their own; look-ahead work dropped before it was used.
    int64_t framesDecodedReading() const { return decodedReading_; }
    int64_t framesDecodedAhead() const;
    int preparedCrossings() const { return preparedCrossings_; }
    int takenOverCrossings() const { return takenOverCrossings_; }
    int unpreparedCrossings() const { return unpreparedCrossings_; }
    int lookaheadsCancelled() const;

private:
    EditedVideoReader() = default;
    // Asks the look-ahead for the span after `span` (none past the last).
    void aimLookahead(int span);

    struct Lookahead;
    EditComposition composition_;
    std::unique_ptr<VideoTrackReader> reader_;
    std::unique_ptr<Lookahead> ahead_;
    int span_ = -1;  // of the frame read last
    int64_t decodedReading_ = 0;
    int preparedCrossings_ = 0;
    int takenOverCrossings_ = 0;
    int unpreparedCrossings_ = 0;
};

}  // namespace qev
