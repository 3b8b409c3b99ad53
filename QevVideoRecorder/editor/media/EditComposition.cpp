#include "EditComposition.h"

#include <cmath>

namespace qev {

double EditComposition::duration() const {
    if (segments.empty()) return 0;
    const auto& last = segments.back();
    return double(last.editedStart + last.length) / CompositionSegment::kTimescale;
}

double EditComposition::sourceTime(double edited) const {
    for (const auto& s : segments) {
        const double end = double(s.editedStart + s.length) / CompositionSegment::kTimescale;
        if (edited < end) return s.sourceStartSeconds() + (edited - s.editedStartSeconds());
    }
    if (segments.empty()) return 0;
    return double(segments.back().sourceStart + segments.back().length) / CompositionSegment::kTimescale;
}

std::variant<EditComposition, std::string> EditComposition::build(const std::filesystem::path& source,
                                                                   const std::vector<SourceRange>& keptRanges) {
    std::string error;
    auto info = readSourceInfo(source, &error);
    if (!info) return error;
    EditComposition c;
    c.source = source;
    c.info = *info;
    if (info->hasVideo) {
        const QSizeF size = info->displaySize();
        if (size.width() > 0 && size.height() > 0) c.renderSize = size;
    }
    int64_t cursor = 0;
    for (const auto& range : keptRanges) {
        CompositionSegment s;
        s.sourceStart = std::llround(range.lower * CompositionSegment::kTimescale);
        s.length = std::llround(range.length() * CompositionSegment::kTimescale);
        s.editedStart = cursor;
        if (s.length <= 0) continue;
        c.segments.push_back(s);
        cursor += s.length;
    }
    return c;
}

}  // namespace qev
