#include "EditedVideoReader.h"

#include <cmath>
#include <utility>

namespace qev {

std::unique_ptr<EditedVideoReader> EditedVideoReader::open(const EditComposition& composition, std::string* error) {
    auto reader = VideoTrackReader::open(composition.source, error);
    if (!reader) return nullptr;
    std::unique_ptr<EditedVideoReader> edited(new EditedVideoReader);
    edited->composition_ = composition;
    edited->reader_ = std::move(reader);
    return edited;
}

int EditedVideoReader::spanAt(double edited) const {
    const auto& spans = composition_.segments;
    for (size_t i = 0; i < spans.size(); ++i) {
        const double end = double(spans[i].editedStart + spans[i].length) / CompositionSegment::kTimescale;
        if (edited < end) return int(i);
    }
    return int(spans.size()) - 1;
}

const AVFrame* EditedVideoReader::frameAt(double edited, std::string* error) {
    const int span = spanAt(edited);
    if (span != span_) {
        if (span >= 0 && span == preparedSpan_) {
            std::swap(reader_, spare_);
            ++preparedCrossings_;
        } else if (span_ >= 0 && span == span_ + 1) {
            ++unpreparedCrossings_;
        }
        preparedSpan_ = -1;
        span_ = span;
    }
    const int64_t before = reader_->framesDecoded();
    const AVFrame* frame = reader_->frameAt(composition_.sourceTime(edited), error);
    decodedReading_ += reader_->framesDecoded() - before;
    return frame;
}

bool EditedVideoReader::prepareNextSpan(std::string* error) {
    const int next = span_ + 1;
    if (span_ < 0 || next >= int(composition_.segments.size()) || preparedSpan_ == next) return false;
    if (!spare_) {
        spare_ = VideoTrackReader::open(composition_.source, error);
        if (!spare_) return false;
    }
    // The first picture asked for in the span: the first frame time on the edited grid in it.
    const CompositionSegment& s = composition_.segments[size_t(next)];
    const double fps = composition_.info.frameRate > 0 ? composition_.info.frameRate : 30;
    const double first = std::ceil(s.editedStartSeconds() * fps - 1e-6) / fps;
    const int64_t before = spare_->framesDecoded();
    const AVFrame* frame = spare_->frameAt(composition_.sourceTime(first), error);
    decodedAhead_ += spare_->framesDecoded() - before;
    if (!frame) return false;
    preparedSpan_ = next;
    return true;
}

}  // namespace qev
