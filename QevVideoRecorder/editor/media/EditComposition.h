#pragma once

#include "SourceTracks.h"
#include "editor/core/EditProject.h"

#include <QSizeF>

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace qev {

// One kept span of the source placed on the edited timeline. Times are whole ticks of 1/600 s,
// so the edited timeline is the sum of the rounded lengths.
struct CompositionSegment {
    int64_t sourceStart = 0;  // ticks
    int64_t length = 0;       // ticks
    int64_t editedStart = 0;  // ticks

    static constexpr int kTimescale = 600;
    double sourceStartSeconds() const { return double(sourceStart) / kTimescale; }
    double editedStartSeconds() const { return double(editedStart) / kTimescale; }
    double lengthSeconds() const { return double(length) / kTimescale; }
};

// The edit composition: the kept spans of a source movie laid end to end, every cut simply
// absent. It references the source and copies no media; readers and the exporter walk it.
struct EditComposition {
    std::filesystem::path source;
    SourceInfo info;
    std::vector<CompositionSegment> segments;
    QSizeF renderSize{1920, 1080};  // the source's displayed size; 1920x1080 without video

    // Length of the edited timeline in seconds.
    double duration() const;
    // Source second shown at edited second `edited`; the end of the last segment past it.
    double sourceTime(double edited) const;

    // Where edited samples [start, start + count) at `rate` come from: pieces that never cross
    // a cut, each with its offset in the request, its first source sample and its length.
    // Samples past the last segment are in no piece. `rate` must be a multiple of 600.
    struct SamplePiece {
        int64_t offset = 0;
        int64_t sourceSample = 0;
        int64_t count = 0;
    };
    std::vector<SamplePiece> samplePieces(int64_t start, int64_t count, int rate) const;
    // Edited samples at `rate` in the whole timeline.
    int64_t sampleCount(int rate) const;

    // Builds the composition of `source` for `keptRanges` (ascending, not overlapping).
    static std::variant<EditComposition, std::string> build(const std::filesystem::path& source,
                                                            const std::vector<SourceRange>& keptRanges);
};

}  // namespace qev
